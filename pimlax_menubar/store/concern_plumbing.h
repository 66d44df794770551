#pragma once

#include <QMetaObject>

#include <functional>
#include <memory>
#include <utility>

#include "store/action_values.h"
#include "store/store_changes.h"

class QObject;

namespace store {

// What every concern's object does the same way: it writes its published fields on the thread it
// was built on, tells the store of each real change, and passes the screens' subscriptions on to
// the store's one signal. `owner` names the object in the thread check's message.
class ConcernPlumbing {
 public:
  using React = std::function<void(Changes)>;
  using Subscribe = std::function<QMetaObject::Connection(QObject* context, React react)>;

  ConcernPlumbing(const char* owner, std::function<void(Property)> changed, Subscribe onChanged = {})
      : owner_(owner), changed_(std::move(changed)), onChanged_(std::move(onChanged)) {}
  ConcernPlumbing(const ConcernPlumbing&) = delete;
  ConcernPlumbing& operator=(const ConcernPlumbing&) = delete;

  void checkThread() const { thread_.check(owner_); }

  // Writes `value` into `field` and tells of the change; false, and nothing told, when it is the
  // value the field holds.
  template <class T>
  bool publish(Property property, T& field, T value) {
    checkThread();
    if (field == value) return false;
    field = std::move(value);
    changed_(property);
    return true;
  }

  // A new list in place of the old, which stays as it was for whoever still holds it.
  template <class T>
  bool publish(Property property, std::shared_ptr<const T>& field, T value) {
    checkThread();
    if (*field == value) return false;
    field = std::make_shared<const T>(std::move(value));
    changed_(property);
    return true;
  }

  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) const {
    return onChanged_(context, [react = std::move(react)](Changes) { react(); });
  }
  QMetaObject::Connection onChanged(QObject* context, React react) const {
    return onChanged_(context, std::move(react));
  }

 private:
  const char* owner_;
  std::function<void(Property)> changed_;
  Subscribe onChanged_;
  OwningThread thread_;
};

}  // namespace store
