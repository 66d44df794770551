// The contrast check of the page harness on small pages it must flag and pass.
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

#include "contrast_check.h"
#include "kit/colour_roles.h"
#include "qt_test_registry.h"

namespace contrast_check_test {

// A page of one label of `text` drawn in `ink`, in `role` when given, on a panel of `panel`.
QWidget* labelPage(QColor ink, QColor panel, const QString& role, bool enabled = true) {
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  QPalette background = page->palette();
  background.setColor(QPalette::Window, panel);
  page->setPalette(background);
  auto* column = new QVBoxLayout(page);
  auto* label = new QLabel(QStringLiteral("未インストール Unregistered"), page);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ink);
  label->setPalette(palette);
  if (!role.isEmpty()) label->setProperty("role", role);
  label->setEnabled(enabled);
  column->addWidget(label);
  page->resize(320, 60);
  return page;
}

}  // namespace contrast_check_test

class ContrastCheckTest : public QObject {
  Q_OBJECT
 private slots:
  void ratio() {
    QCOMPARE(qRound(contrast_check::ratio(Qt::black, Qt::white) * 100), 2100);
    QCOMPARE(contrast_check::ratio(QColor(119, 119, 119), QColor(119, 119, 119)), 1.0);
    // #767676 is the lightest grey that reaches 4.5:1 on white.
    QVERIFY(contrast_check::ratio(QColor(0x76, 0x76, 0x76), Qt::white) >= 4.5);
    QVERIFY(contrast_check::ratio(QColor(0x77, 0x77, 0x77), Qt::white) < 4.5);
  }

  void check_data() {
    QTest::addColumn<QColor>("ink");
    QTest::addColumn<QColor>("panel");
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("flagged");
    QTest::newRow("body text, black on white")
        << QColor(Qt::black) << QColor(Qt::white) << QString() << true << false;
    QTest::newRow("body text, mid grey on white")
        << QColor(150, 150, 150) << QColor(Qt::white) << QString() << true << true;
    QTest::newRow("secondary, mid grey on white passes 3:1")
        << QColor(130, 130, 130) << QColor(Qt::white) << QStringLiteral("secondary") << true << false;
    QTest::newRow("secondary, faded to near white")
        << QColor(232, 232, 232) << QColor(Qt::white) << QStringLiteral("secondary") << true << true;
    QTest::newRow("secondary on a dark panel")
        << QColor(90, 90, 90) << QColor(30, 30, 30) << QStringLiteral("secondary") << true << true;
    QTest::newRow("a coloured state word at 3:1")
        << QColor(0xd9, 0x73, 0x0d) << QColor(Qt::white) << QStringLiteral("warning") << true << false;
    QTest::newRow("a placeholder is not judged")
        << QColor(232, 232, 232) << QColor(Qt::white) << QStringLiteral("tertiary") << true << false;
    QTest::newRow("a disabled text is not judged")
        << QColor(232, 232, 232) << QColor(Qt::white) << QString() << false << false;
  }

  void check() {
    QFETCH(QColor, ink);
    QFETCH(QColor, panel);
    QFETCH(QString, role);
    QFETCH(bool, enabled);
    QFETCH(bool, flagged);
    std::unique_ptr<QWidget> page(contrast_check_test::labelPage(ink, panel, role, enabled));
    page->show();
    const QStringList found = contrast_check::check(page.get());
    QVERIFY2(found.isEmpty() != flagged, qPrintable(found.join(QLatin1Char('\n'))));
  }

  // The measure reads the colours as drawn: the background is the area's usual colour.
  void measure() {
    QImage area(40, 20, QImage::Format_RGB32);
    area.fill(QColor(50, 50, 50));
    QVERIFY(!contrast_check::measure(area));
    for (int x = 10; x < 14; ++x) area.setPixelColor(x, 8, QColor(230, 230, 230));
    area.setPixelColor(20, 8, QColor(120, 120, 120));
    const auto reading = contrast_check::measure(area);
    QVERIFY(reading);
    QCOMPARE(reading->background, QColor(50, 50, 50));
    QCOMPARE(reading->ink, QColor(230, 230, 230));
  }
};

ZUNOR_QT_TEST(ContrastCheckTest);
#include "contrast_check_test.moc"
