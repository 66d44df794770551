#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>

#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "shell/main_menu_bar.h"
#include "shell/main_view.h"
#include "shell/main_window.h"
#include "shell/tray_menu.h"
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
      // The least window holds the menu bar and the view under it.
      QCOMPARE(window.mainView()->minimumSize(), QSize(900, 640 - window.menuBar()->height()));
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
  // Alt with a menu's letter opens it, in every language.
  void altOpensTheMenus_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("menu");
    for (const char* language : {"ja", "en", "zh"}) {
      QTest::addRow("%s, F", language) << language << int(Qt::Key_F) << "fileMenu";
      QTest::addRow("%s, V", language) << language << int(Qt::Key_V) << "viewMenu";
      QTest::addRow("%s, M", language) << language << int(Qt::Key_M) << "modelMenu";
    }
  }
  void altOpensTheMenus() {
    QFETCH(QString, language);
    QFETCH(int, key);
    QFETCH(QString, menu);
    l10n::publishLanguagePreferences({language.toStdString(), {language.toStdString()}});
    TestStore store;
    RecordingPorts ports;
    MainWindow window(*store, ports);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key(key), Qt::AltModifier);
    auto* opened = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
    QVERIFY(opened != nullptr);
    QCOMPARE(opened->objectName(), menu);
    opened->hide();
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
  // Ctrl+Q in the open tray menu quits, though no window holds that menu.
  void ctrlQInTheOpenTrayMenuQuits() {
    TestStore store;
    RecordingPorts ports;
    int quits = 0;
    TrayMenu tray(*store, ports, [&quits] { ++quits; });
    tray.menu()->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(tray.menu()));
    QTest::keyClick(tray.menu(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quits, 1);
    QVERIFY(!tray.menu()->isVisible());
    // A key that is no item's does nothing.
    tray.menu()->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(tray.menu()));
    QTest::keyClick(tray.menu(), Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(quits, 1);
    tray.menu()->hide();
  }
  // Ctrl+Q quits also while the Load submenu is open over the tray's menu or the window's own.
  void ctrlQInTheOpenLoadSubmenuQuits_data() {
    QTest::addColumn<bool>("window");
    QTest::newRow("tray menu") << false;
    QTest::newRow("the window's menu") << true;
  }
  void ctrlQInTheOpenLoadSubmenuQuits() {
    QFETCH(bool, window);
    TestStore store;
    RecordingPorts ports;
    int quits = 0;
    TrayMenu tray(*store, ports, [&quits] { ++quits; });
    MainWindow main(*store, ports);
    main.carryMenuContent([&quits] { ++quits; });
    QMenu* top = window ? main.contentMenu() : tray.menu();
    if (window) {
      main.show();
      QApplication::setActiveWindow(&main);
      QVERIFY(QTest::qWaitForWindowActive(&main));
    }
    top->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(top));
    auto* load = top->findChild<QMenu*>(QStringLiteral("Load"));
    QVERIFY(load);
    load->popup(QPoint(200, 40));
    QVERIFY(QTest::qWaitForWindowExposed(load));
    QTest::keyClick(load, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quits, 1);
    QVERIFY(!load->isVisible());
    QVERIFY(!top->isVisible());
  }
  // A plain click on the icon opens the menu; the context click's menu is the platform's.
  void clickOnTheIcon_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("opens");
    QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("context click") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
  }
  void clickOnTheIcon() {
    QFETCH(int, reason);
    QFETCH(bool, opens);
    TestStore store;
    RecordingPorts ports;
    TrayMenu tray(*store, ports, {});
    auto* icon = tray.findChild<QSystemTrayIcon*>();
    QVERIFY(icon);
    QCOMPARE(icon->contextMenu(), tray.menu());
    emit icon->activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    QCOMPARE(tray.menu()->isVisible(), opens);
    tray.menu()->hide();
  }
};

ZUNOR_QT_TEST(MainWindowTest);
#include "main_window_test.moc"
