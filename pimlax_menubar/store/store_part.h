#pragma once

#include <QMetaObject>

#include <functional>

#include "store/store_changes.h"

class QObject;

namespace store {

// What every part of the store has: a part is the store as the screens of one concern see it,
// never copied and never owned through it, and it tells of the store's changes. The store
// (DailyModel) derives from every part but those of the concerns it builds objects of (the
// agents', the settings' and the shell's), and answers `onChanged` once for all of them. A part keeps its own
// destructor protected too, so that nothing deletes the store through it.
class StorePart {
 public:
  // Calls `react` in `context`'s thread after each change the store publishes (the second with the
  // properties that changed), until `context` goes.
  virtual QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) = 0;
  virtual QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) = 0;

 protected:
  StorePart() = default;
  ~StorePart() = default;
  StorePart(const StorePart&) = delete;
  StorePart& operator=(const StorePart&) = delete;
};

}  // namespace store
