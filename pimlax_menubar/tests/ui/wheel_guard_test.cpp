#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>

#include "kit/wheel_guard.h"
#include "qt_test_registry.h"

namespace {

// A scrolling column, taller than its window, with a setting of each kind in it.
struct Column {
  QScrollArea area;
  QWidget* content = new QWidget;
  QSlider* slider = new QSlider(Qt::Horizontal);
  QComboBox* combo = new QComboBox;
  QSpinBox* spin = new QSpinBox;

  Column() {
    auto* column = new QVBoxLayout(content);
    column->addSpacing(300);
    slider->setRange(0, 100);
    slider->setValue(50);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    combo->setCurrentIndex(1);
    spin->setRange(0, 100);
    spin->setValue(50);
    column->addWidget(slider);
    column->addWidget(combo);
    column->addWidget(spin);
    column->addSpacing(2000);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.resize(400, 400);
    area.show();
    area.verticalScrollBar()->setValue(100);
  }

  QWidget* setting(const QString& kind) {
    if (kind == QLatin1String("slider")) return slider;
    if (kind == QLatin1String("combo")) return combo;
    return spin;
  }
  int value(const QString& kind) const {
    if (kind == QLatin1String("slider")) return slider->value();
    if (kind == QLatin1String("combo")) return combo->currentIndex();
    return spin->value();
  }
};

// One notch of the wheel towards the user, over the middle of `widget`.
void wheelDown(QWidget* widget) {
  const QPointF at = QRectF(widget->rect()).center();
  QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &wheel);
}

}  // namespace

class WheelGuardTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { kit::guardWheel(); }

  void wheel_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("slider") << QStringLiteral("slider");
    QTest::newRow("combo box") << QStringLiteral("combo");
    QTest::newRow("spin box") << QStringLiteral("spin");
  }
  void wheel() {
    QFETCH(QString, kind);
    Column column;
    QVERIFY(QTest::qWaitForWindowExposed(&column.area));
    QWidget* setting = column.setting(kind);
    const int before = column.value(kind);

    // Not chosen (the slider, first in the column, may hold the focus the window hands out): the
    // column scrolls, the setting keeps its value, and the wheel gives it no focus.
    column.area.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&column.area));
    QCOMPARE(setting->focusPolicy(), Qt::StrongFocus);
    const bool hadFocus = setting->hasFocus();
    wheelDown(setting);
    QCOMPARE(column.value(kind), before);
    QVERIFY(column.area.verticalScrollBar()->value() > 100);
    QCOMPARE(setting->hasFocus(), hadFocus);

    // Chosen by Tab, or by a click (on a spin box's field): the wheel is the setting's.
    if (kind == QLatin1String("spin")) {
      auto* field = column.spin->findChild<QLineEdit*>();
      QVERIFY(field != nullptr);
      QTest::mouseClick(field, Qt::LeftButton);
    } else {
      setting->clearFocus();
      setting->setFocus(Qt::TabFocusReason);
    }
    QVERIFY(setting->hasFocus());
    const int scrolled = column.area.verticalScrollBar()->value();
    wheelDown(setting);
    QVERIFY(column.value(kind) != before);
    QCOMPARE(column.area.verticalScrollBar()->value(), scrolled);
  }

  void outsideAColumnTheWheelStaysTheSettings() {
    QWidget window;
    auto* slider = new QSlider(Qt::Horizontal, &window);
    slider->setRange(0, 100);
    slider->setValue(50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    wheelDown(slider);
    QVERIFY(slider->value() != 50);
  }
};

ZUNOR_QT_TEST(WheelGuardTest);
#include "wheel_guard_test.moc"
