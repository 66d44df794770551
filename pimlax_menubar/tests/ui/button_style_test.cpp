#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kit/button_style.h"
#include "kit/colour_roles.h"
#include "kit/dark_palette.h"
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
    // As high as the style makes a Latin label's button (the font's own line).
    QPushButton latin(QStringLiteral("OK"));
    latin.setStyle(style->baseStyle());
    QCOMPARE(roomy.sizeHint().height(), latin.sizeHint().height());
  }

  // Buttons of one row stand equally high whatever script their labels are in: a label whose
  // fallback font has a taller line does not make its button taller than "Load" beside it.
  void labelsOfEveryScriptOneHeight_data() {
    QTest::addColumn<QString>("label");
    QTest::newRow("Japanese") << QStringLiteral("読み込み中");
    QTest::newRow("Chinese") << QStringLiteral("加载中");
    QTest::newRow("Korean") << QStringLiteral("불러오는 중");
    QTest::newRow("Thai") << QStringLiteral("กำลังโหลด");
    QTest::newRow("Devanagari") << QStringLiteral("लोड हो रहा है");
    QTest::newRow("Arabic") << QStringLiteral("جارٍ التحميل");
    QTest::newRow("Latin") << QStringLiteral("Loading");
  }
  void labelsOfEveryScriptOneHeight() {
    QFETCH(QString, label);
    auto style = std::make_unique<kit::ButtonStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
    QPushButton load(QStringLiteral("Load"));
    load.setStyle(style.get());
    QPushButton other(label);
    other.setStyle(style.get());
    QCOMPARE(other.sizeHint().height(), load.sizeHint().height());
  }

  // The chosen side of a switch (checkable tool buttons of one exclusive group, as the
  // configurations' cards and list) stands off its neighbour at 3:1 somewhere under its label, in
  // either appearance: a fill a shade apart is not seen.
  void switchTellsItsChosenSide_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void switchTellsItsChosenSide() {
    QFETCH(bool, dark);
    auto style = std::make_unique<kit::ButtonStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette standard = style->standardPalette();
    QWidget row;
    row.setPalette(dark ? kit::darkPalette(standard) : standard);
    auto* line = new QHBoxLayout(&row);
    QButtonGroup group;
    QToolButton* sides[2];
    for (auto*& side : sides) {
      side = new QToolButton;
      side->setStyle(style.get());
      side->setCheckable(true);
      side->setFixedWidth(45);
      group.addButton(side);
      line->addWidget(side);
    }
    sides[0]->setChecked(true);
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    const QImage shot = row.grab().toImage();
    // The band under the label, clear of the frame.
    const auto band = [&](const QToolButton* side) {
      const QRect box = side->geometry();
      return QRect(box.left() + 3, box.bottom() - 6, box.width() - 6, 4);
    };
    std::map<QRgb, int> counts;
    const QRect other = band(sides[1]);
    for (int y = other.top(); y <= other.bottom(); ++y)
      for (int x = other.left(); x <= other.right(); ++x) ++counts[shot.pixel(x, y)];
    const QColor fill = QColor::fromRgb(std::max_element(counts.begin(), counts.end(), [](auto a, auto b) {
                                          return a.second < b.second;
                                        })->first);
    double best = 1;
    const QRect chosen = band(sides[0]);
    for (int y = chosen.top(); y <= chosen.bottom(); ++y)
      for (int x = chosen.left(); x <= chosen.right(); ++x)
        best = std::max(best, kit::contrastRatio(shot.pixelColor(x, y), fill));
    QVERIFY2(best >= 3.0, qPrintable(QStringLiteral("%1:1 against %2").arg(best).arg(fill.name())));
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

  // The menu bar's overflow arrow, read when first drawn, is the platform style's own: in either
  // direction, at either scale, drawn or taken as a picture, and on a menu bar too narrow for its
  // menus.
  void overflowArrowAsThePlatformDrawsIt_data() {
    QTest::addColumn<int>("pixmap");
    QTest::addColumn<int>("direction");
    QTest::addColumn<qreal>("scale");
    for (const auto& [pixmap, name] : {std::pair{QStyle::SP_ToolBarHorizontalExtensionButton, "across"},
                                       std::pair{QStyle::SP_ToolBarVerticalExtensionButton, "down"}})
      for (const qreal scale : {1.0, 2.0}) {
        QTest::addRow("%s, left to right, x%g", name, scale) << int(pixmap) << int(Qt::LeftToRight) << scale;
        QTest::addRow("%s, right to left, x%g", name, scale) << int(pixmap) << int(Qt::RightToLeft) << scale;
      }
  }
  void overflowArrowAsThePlatformDrawsIt() {
    QFETCH(int, pixmap);
    QFETCH(int, direction);
    QFETCH(qreal, scale);
    auto style = std::make_unique<kit::ButtonStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
    QStyleOption option;
    option.direction = Qt::LayoutDirection(direction);
    const auto sp = QStyle::StandardPixmap(pixmap);
    const QIcon deferred = style->standardIcon(sp, &option);
    const QIcon own = style->baseStyle()->standardIcon(sp, &option);
    QVERIFY(!own.isNull());
    QCOMPARE(deferred.availableSizes(), own.availableSizes());
    for (const QSize size : {QSize(8, 8), QSize(16, 16), QSize(12, 12)}) {
      QCOMPARE(deferred.actualSize(size), own.actualSize(size));
      QCOMPARE(deferred.pixmap(size, scale).toImage(), own.pixmap(size, scale).toImage());
      auto painted = [&](const QIcon& icon) {
        QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::white);
        QPainter painter(&image);
        icon.paint(&painter, QRect(QPoint(0, 0), size));
        return image;
      };
      QCOMPARE(painted(deferred), painted(own));
    }

    // A menu bar reads its arrow from the application's style as it is made.
    auto narrowBar = [&](bool deferring) {
      QApplication::setStyle(deferring ? new kit::ButtonStyle(QStyleFactory::create(QStringLiteral("Fusion")))
                                       : QStyleFactory::create(QStringLiteral("Fusion")));
      QMenuBar bar;
      bar.setLayoutDirection(Qt::LayoutDirection(direction));
      for (const char* title : {"File", "Edit", "View", "Models", "Configurations", "Window", "Help"})
        bar.addMenu(QString::fromLatin1(title));
      bar.resize(160, bar.sizeHint().height());
      const QImage image = bar.grab().toImage();
      const auto* arrow = bar.findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
      if (arrow == nullptr || !arrow->isVisibleTo(&bar)) return QImage();
      QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
      return image;
    };
    const QImage drawn = narrowBar(true);
    QVERIFY(!drawn.isNull());
    QCOMPARE(drawn, narrowBar(false));
  }
};

ZUNOR_QT_TEST(ButtonStyleTest);
#include "button_style_test.moc"
