#include <QApplication>
#include <QStringList>
#include <QtTest>
#include <cstdio>

#include "l10n/language_preferences.h"
#include "qt_test_registry.h"

// Runs the registered Qt Test class named by the first argument (the rest go to Qt Test), or every
// class when there is none.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Screens are checked in Japanese, where every text is its own key, whatever the machine's locale.
  l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
  const auto& classes = qt_test_registry::classes();
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  if (args.size() > 1 && !args[1].startsWith(QLatin1Char('-'))) {
    const QString name = args.takeAt(1);
    const auto found = classes.find(name);
    if (found == classes.end()) {
      std::fprintf(stderr, "no Qt Test class named %s\n", qPrintable(name));
      return 2;
    }
    auto test = found->second();
    return QTest::qExec(test.get(), args);
  }
  int failed = 0;
  for (const auto& [name, make] : classes) {
    auto test = make();
    failed += QTest::qExec(test.get(), args);
  }
  return failed == 0 ? 0 : 1;
}
