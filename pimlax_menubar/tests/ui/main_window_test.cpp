#include <QAction>
#include <QMenu>
#include <QtTest>

#include "main_window.h"
#include "qt_test_registry.h"
#include "tray_menu.h"

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void opensWithTitleAndDefaultSize() {
    MainWindow window;
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("zuNOR"));
    QCOMPARE(window.size(), QSize(1440, 920));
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
