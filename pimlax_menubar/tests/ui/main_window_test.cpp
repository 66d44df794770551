#include <QAction>
#include <QMenu>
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
    QCOMPARE(window.size(), QSize(1440, 920));
    QCOMPARE(window.centralWidget(), window.mainView());
    QCOMPARE(window.mainView()->minimumSize(), QSize(900, 640));
  }
  void trayMenuHoldsQuit() {
    TrayMenu tray;
    QList<QAction*> actions = tray.menu()->actions();
    QVERIFY(!actions.isEmpty());
    QCOMPARE(actions.last()->text(), QStringLiteral("Quit"));
  }
};

ZUNOR_QT_TEST(MainWindowTest);
#include "main_window_test.moc"
