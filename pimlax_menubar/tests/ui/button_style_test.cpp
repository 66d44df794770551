#include <QPushButton>
#include <QStyleFactory>
#include <QtTest>

#include <memory>

#include "kit/button_style.h"
#include "qt_test_registry.h"

// A long label keeps room between its text and the frame; a short one keeps the style's floor.
class ButtonStyleTest : public QObject {
  Q_OBJECT
 private slots:
  void labelsKeepTheirMargin_data() {
    QTest::addColumn<QString>("label");
    QTest::newRow("long Japanese") << QStringLiteral("保存して Load");
    QTest::newRow("long Chinese") << QStringLiteral("安装推荐的软件包");
    QTest::newRow("short") << QStringLiteral("OK");
  }
  void labelsKeepTheirMargin() {
    QFETCH(QString, label);
    auto style = std::make_unique<kit::ButtonStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
    QPushButton plain(label);
    plain.setStyle(style->baseStyle());
    QPushButton roomy(label);
    roomy.setStyle(style.get());
    const int text = roomy.fontMetrics().horizontalAdvance(label);
    QVERIFY(roomy.sizeHint().width() >= text + 24);
    QVERIFY(roomy.sizeHint().width() >= plain.sizeHint().width());
    QCOMPARE(roomy.sizeHint().height(), plain.sizeHint().height());
  }
};

ZUNOR_QT_TEST(ButtonStyleTest);
#include "button_style_test.moc"
