#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

// The app's Qt Test classes, registered by name so that one binary runs any of them.
namespace qt_test_registry {

using Factory = std::function<std::unique_ptr<QObject>()>;

inline std::map<QString, Factory>& classes() {
  static std::map<QString, Factory> registered;
  return registered;
}

struct Registration {
  Registration(const char* name, Factory make) {
    classes().emplace(QString::fromLatin1(name), std::move(make));
  }
};

}  // namespace qt_test_registry

// How long a test waits for what another thread or process does: only a failing run waits it out,
// and a loaded machine may take seconds where a quiet one takes milliseconds.
inline constexpr int kSlowWaitMs = 60'000;

// At the start of a line, once per class: the build makes a CTest entry ui.<ClassName> from it.
#define ZUNOR_QT_TEST(ClassName)                                        \
  static const qt_test_registry::Registration ClassName##_registration( \
      #ClassName, [] { return std::unique_ptr<QObject>(new ClassName); })
