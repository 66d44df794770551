// The main and settings windows open within the screen's available area whatever its size and
// scale factor. The screens of interest are made by running this test again as a child process on
// an offscreen screen of a given size, with Qt's scale factor set.
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "app/settings_window.h"
#include "kit/screen_fit.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "shell/main_window.h"
#include "ui_fixtures.h"

namespace {

// The child run's expectations: "WIDTHxHEIGHT" of the available area, and whether the windows keep
// their own sizes there.
const char* const expectScreen = "ZUNOR_EXPECT_SCREEN";
const char* const expectDefaults = "ZUNOR_EXPECT_DEFAULT_SIZES";

}  // namespace

class ScreenFitTest : public QObject {
  Q_OBJECT
 private slots:
  void windowsOpenWithinTheScreen() {
    TestStore store;
    RecordingPorts ports;
    MainWindow main(*store, ports);
    app::SettingsWindow settings(*store, ports, [](const QString&) {});
    const QRect available = main.screen()->availableGeometry();
    if (!qEnvironmentVariable(expectScreen).isEmpty())
      QCOMPARE(QStringLiteral("%1x%2").arg(available.width()).arg(available.height()),
               qEnvironmentVariable(expectScreen));
    for (QWidget* window : {static_cast<QWidget*>(&main), static_cast<QWidget*>(&settings)}) {
      window->show();
      QVERIFY(QTest::qWaitForWindowExposed(window));
      QVERIFY2(available.contains(window->frameGeometry()),
               qPrintable(QStringLiteral("%1: %2,%3 %4x%5 on %6x%7")
                              .arg(window->objectName())
                              .arg(window->frameGeometry().x())
                              .arg(window->frameGeometry().y())
                              .arg(window->frameGeometry().width())
                              .arg(window->frameGeometry().height())
                              .arg(available.width())
                              .arg(available.height())));
      // The user can make it no larger than the screen either way.
      QVERIFY(window->minimumWidth() <= available.width() && window->minimumHeight() <= available.height());
    }
    if (qEnvironmentVariableIsSet(expectDefaults)) {
      QCOMPARE(main.size(), QSize(1440, 920));
      QCOMPARE(main.minimumSize(), QSize(900, 640));
      QCOMPARE(settings.size(), QSize(680, 560));
      // The least window holds the menu bar and the view under it, in every language (the bar is
      // taller in Japanese and Chinese): nothing of the view lies past the window's bottom edge.
      for (const char* language : {"ja", "en", "zh"}) {
        l10n::publishLanguagePreferences({language, {language}});
        main.rebuild();
        main.resize(900, 640);
        QWidget* view = main.centralWidget();
        // The new menu bar is shown at the next turn of the event loop.
        QTRY_VERIFY(main.menuBar()->isVisible() && main.menuBar()->height() > 0);
        QTRY_COMPARE(main.size(), QSize(900, 640));
        QTRY_VERIFY2(
            main.rect().contains(view->geometry()) && view->geometry().top() >= main.menuBar()->height(),
            qPrintable(QStringLiteral("%1: menu bar %2 high, view %3,%4 %5x%6")
                           .arg(QLatin1String(language))
                           .arg(main.menuBar()->height())
                           .arg(view->x())
                           .arg(view->y())
                           .arg(view->width())
                           .arg(view->height())));
        QCOMPARE(view->minimumSize(), QSize(900, 640 - main.menuBar()->height()));
      }
      l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
    }
  }

  void onScreensOfEverySize_data() {
    QTest::addColumn<QString>("scale");
    QTest::addColumn<QString>("available");
    QTest::addColumn<bool>("defaults");
    QTest::newRow("1600x1000 at 1") << QStringLiteral("1") << QStringLiteral("1600x1000") << true;
    QTest::newRow("1600x1000 at 2") << QStringLiteral("2") << QStringLiteral("800x500") << false;
    QTest::newRow("1600x1000 at 1.5") << QStringLiteral("1.5") << QString() << false;
  }
  void onScreensOfEverySize() {
    QFETCH(QString, scale);
    QFETCH(QString, available);
    QFETCH(bool, defaults);
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QSKIP("the child's run");
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("screen.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({"screens": [{"name": "big", "x": 0, "y": 0, "width": 1600, "height": 1000}]})");
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + config.fileName());
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    environment.insert(QStringLiteral("QT_SCALE_FACTOR_ROUNDING_POLICY"), QStringLiteral("PassThrough"));
    environment.insert(QLatin1String(expectScreen), available);
    if (defaults) environment.insert(QLatin1String(expectDefaults), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("ScreenFitTest"), QStringLiteral("windowsOpenWithinTheScreen")});
    QVERIFY(child.waitForFinished(60000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAll().constData());
  }
};

ZUNOR_QT_TEST(ScreenFitTest);
#include "screen_fit_test.moc"
