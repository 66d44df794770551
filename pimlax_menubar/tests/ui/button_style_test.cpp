#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <utility>
#include <vector>

#include "kit/button_style.h"
#include "qt_test_registry.h"

namespace {

// The runs of columns holding dark ink inside the frame, as [first, last] pairs.
std::vector<std::pair<int, int>> inkRuns(const QImage& image) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 3; x < image.width() - 3; ++x) {
    bool ink = false;
    for (int y = 3; y < image.height() - 3 && !ink; ++y) ink = qGray(image.pixel(x, y)) < 110;
    if (!ink) continue;
    if (!runs.empty() && runs.back().second == x - 1)
      runs.back().second = x;
    else
      runs.emplace_back(x, x);
  }
  return runs;
}

}  // namespace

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

  // A button that opens a menu draws its arrow clear of its text, with the text's own margin
  // kept on the other side.
  void menuArrowClearOfText_data() {
    QTest::addColumn<QString>("label");
    QTest::newRow("Add") << QStringLiteral("Add");
    QTest::newRow("Japanese") << QStringLiteral("追加");
  }
  void menuArrowClearOfText() {
    QFETCH(QString, label);
    auto style = std::make_unique<kit::ButtonStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
    QToolButton button;
    button.setStyle(style.get());
    button.setText(label);
    button.setPopupMode(QToolButton::InstantPopup);
    QMenu menu;
    menu.addAction(QStringLiteral("codex"));
    button.setMenu(&menu);
    button.resize(button.sizeHint());
    const QImage image = button.grab().toImage();
    const auto runs = inkRuns(image);
    QVERIFY2(runs.size() >= 2, qPrintable(QString::number(runs.size())));
    const int arrowStart = runs.back().first;
    const int textEnd = runs[runs.size() - 2].second;
    const int textStart = runs.front().first;
    QVERIFY2(arrowStart - textEnd > 4, qPrintable(QStringLiteral("%1 %2").arg(textEnd).arg(arrowStart)));
    QVERIFY2(textStart >= 4, qPrintable(QString::number(textStart)));
  }
};

ZUNOR_QT_TEST(ButtonStyleTest);
#include "button_style_test.moc"
