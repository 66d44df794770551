#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QtTest>

#include "main_window.h"
#include "qt_test_registry.h"
#include "shell/main_view.h"
#include "tray_menu.h"
#include "ui_fixtures.h"

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void opensWithTitleAndDefaultSize() {
    TestStore store;
    RecordingPorts ports;
    MainWindow window(*store, ports);
    window.show();
    QCOMPARE(window.objectName(), QStringLiteral("main"));
    QCOMPARE(window.windowTitle(), QStringLiteral("zuNOR"));
    QCOMPARE(window.centralWidget(), window.mainView());
    // Its own size where the screen has room for it (ScreenFitTest runs both cases); the test's
    // offscreen screen is smaller.
    const QRect available = window.screen()->availableGeometry();
    if (available.width() >= 1440 + 16 && available.height() >= 920 + 40) {
      QCOMPARE(window.size(), QSize(1440, 920));
      QCOMPARE(window.mainView()->minimumSize(), QSize(900, 640));
      QCOMPARE(window.minimumSize(), QSize(900, 640));
    } else {
      QVERIFY(available.contains(window.frameGeometry()));
    }
  }
  // The settings window's own item, reached by its shortcut as by the menu.
  void fileMenuOpensTheSettings() {
    TestStore store;
    RecordingPorts ports;
    MainWindow window(*store, ports);
    auto* settings = window.findChild<QAction*>(QStringLiteral("settings"));
    QVERIFY(settings);
    QCOMPARE(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QVERIFY(window.menuBar()->actions().first()->menu()->actions().contains(settings));
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    QCOMPARE(ports.calls, QStringList{QStringLiteral("SETTINGS ")});
  }
  void trayMenuHoldsQuit() {
    TestStore store;
    RecordingPorts ports;
    int quits = 0;
    TrayMenu tray(*store, ports, [&quits] { ++quits; });
    QList<QAction*> actions = tray.menu()->actions();
    QVERIFY(!actions.isEmpty());
    QCOMPARE(actions.last()->text(), QStringLiteral("終了（モデルは維持）"));
    actions.last()->trigger();
    QCOMPARE(quits, 1);
    // Offscreen there is no tray; the menu is there all the same.
    QVERIFY(!tray.inTray());
  }
};

ZUNOR_QT_TEST(MainWindowTest);
#include "main_window_test.moc"
