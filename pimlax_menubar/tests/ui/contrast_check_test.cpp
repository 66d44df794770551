// The contrast check of the page harness on small pages it must flag and pass.
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include "contrast_check.h"
#include "dashboard/gpu_card.h"
#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/dark_palette.h"
#include "kit/row_list.h"
#include "pages/dashboard_diagram.h"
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

// A button of the application's own, drawn by the style: its text is judged.
class OwnButton : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;
};

// A widget of the application's kind that paints its own text: `text` in `ink` and `font` on a
// fill of `panel`.
class PaintedText : public QWidget {
  Q_OBJECT
 public:
  PaintedText(QString text, QColor ink, QColor panel, QFont font, double opacity = 1)
      : text_(std::move(text)), ink_(ink), panel_(panel), font_(std::move(font)), opacity_(opacity) {
    resize(320, 80);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), panel_);
    p.setOpacity(opacity_);
    p.setPen(ink_);
    p.setFont(font_);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
  QColor ink_, panel_;
  QFont font_;
  double opacity_;
};

// A list of the application's kind whose rows draw their words in `ink`, or in `pale` in the one
// state `when` names (a selected row, a row under the pointer).
class StateDelegate : public QStyledItemDelegate {
 public:
  // `only`: the one row that draws pale (its name in a thinner script), or -1 for every row.
  StateDelegate(QColor ink, QColor pale, QStyle::StateFlag when, int only = -1)
      : ink_(ink), pale_(pale), when_(when), only_(only) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (option.state & QStyle::State_Selected) p->fillRect(option.rect, QColor(0xd5, 0xe5, 0xf0));
    const bool pale = (option.state & when_) && (only_ < 0 || index.row() == only_);
    p->setPen(pale ? pale_ : ink_);
    p->drawText(option.rect.adjusted(8, 0, 0, 0), Qt::AlignVCenter, index.data().toString());
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, 28}; }

 private:
  QColor ink_, pale_;
  QStyle::StateFlag when_;
  int only_;
};

class RowList : public QListView {
  Q_OBJECT
 public:
  using QListView::QListView;
};

QFont sized(double points, bool bold) {
  QFont font = QApplication::font();
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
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
    // A state word is text a user must read: 3.28:1 is not enough.
    QTest::newRow("a coloured state word is held as body text")
        << QColor(0xd9, 0x73, 0x0d) << QColor(Qt::white) << QStringLiteral("warning") << true << true;
    QTest::newRow("a link below body text")
        << QColor(94, 160, 255) << QColor(0x3e, 0x3e, 0x3e) << QStringLiteral("link") << true << true;
    QTest::newRow("a placeholder is not judged")
        << QColor(232, 232, 232) << QColor(Qt::white) << QStringLiteral("tertiary") << true << false;
    // A disabled text is still read, as a faded one is: 3:1, not the body's 4.5:1.
    QTest::newRow("a disabled text in Qt's light grey")
        << QColor(0xbe, 0xbe, 0xbe) << QColor(0xef, 0xef, 0xef) << QString() << false << true;
    QTest::newRow("a disabled text at 3.9:1")
        << QColor(0x80, 0x80, 0x80) << QColor(Qt::white) << QString() << false << false;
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

  // Faded texts are measured as composited, through an opacity effect on a widget around them or a
  // painter's opacity, and keep 3:1, disabled or not.
  void faded_data() {
    QTest::addColumn<QColor>("ink");
    QTest::addColumn<QString>("role");
    QTest::addColumn<double>("opacity");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("painted");
    QTest::addColumn<bool>("flagged");
    const QColor grey(110, 110, 110);  // secondary ink: 5.1:1 on white
    QTest::newRow("a secondary text under a fade to 0.45")
        << grey << QStringLiteral("secondary") << 0.45 << true << false << true;
    QTest::newRow("the same, disabled: an inactive row is still read")
        << grey << QStringLiteral("secondary") << 0.45 << false << false << true;
    QTest::newRow("body text faded to 0.7 keeps 3:1")
        << QColor(Qt::black) << QString() << 0.7 << true << false << false;
    QTest::newRow("a painted text at a painter's opacity of 0.4")
        << grey << QString() << 0.4 << true << true << true;
    QTest::newRow("a painted text at full opacity") << grey << QString() << 1.0 << true << true << false;
  }

  void faded() {
    QFETCH(QColor, ink);
    QFETCH(QString, role);
    QFETCH(double, opacity);
    QFETCH(bool, enabled);
    QFETCH(bool, painted);
    QFETCH(bool, flagged);
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette white = page.palette();
    white.setColor(QPalette::Window, Qt::white);
    page.setPalette(white);
    page.resize(320, 80);
    if (painted) {
      auto* text = new contrast_check_test::PaintedText(QStringLiteral("Radeon R9700"), ink, Qt::white,
                                                        contrast_check_test::sized(11, false), opacity);
      text->setParent(&page);
    } else {
      QWidget* inner = contrast_check_test::labelPage(ink, Qt::white, role, enabled);
      inner->setParent(&page);
      auto* effect = new QGraphicsOpacityEffect(inner);
      effect->setOpacity(opacity);
      inner->setGraphicsEffect(effect);
    }
    page.show();
    const QStringList found = contrast_check::check(&page);
    QVERIFY2(found.isEmpty() != flagged, qPrintable(found.join(QLatin1Char('\n'))));
    if (flagged) QVERIFY(found.first().contains(QLatin1String("faded to")));
  }

  // A list's rows are read as drawn, and again selected and under the pointer; the list is put
  // back as it was.
  void rowStates_data() {
    QTest::addColumn<int>("when");
    QTest::addColumn<QColor>("pale");
    QTest::addColumn<QString>("flagged");
    QTest::addColumn<int>("only");
    const QColor light(0x3b, 0x92, 0xc9);  // a link colour at 2.5:1 on a selected row
    QTest::newRow("readable in every state")
        << int(QStyle::State_Selected) << QColor(Qt::black) << QString() << -1;
    QTest::newRow("pale once selected")
        << int(QStyle::State_Selected) << light << QStringLiteral("selected row") << -1;
    QTest::newRow("pale under the pointer")
        << int(QStyle::State_MouseOver) << light << QStringLiteral("hovered row") << -1;
    // Every row is seen selected, whichever place in the list it has.
    QTest::newRow("pale once selected, the second row alone")
        << int(QStyle::State_Selected) << light << QStringLiteral("\"Register two\" (body, selected row")
        << 1;
  }

  void rowStates() {
    QFETCH(int, when);
    QFETCH(QColor, pale);
    QFETCH(QString, flagged);
    QFETCH(int, only);
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette white = page.palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    page.setPalette(white);
    page.resize(240, 200);
    auto* list = new contrast_check_test::RowList(&page);
    list->setGeometry(0, 0, 240, 200);
    QStandardItemModel model;
    for (const char* word : {"Register one", "Register two", "Register three", "Register four"})
      model.appendRow(new QStandardItem(QString::fromLatin1(word)));
    list->setModel(&model);
    contrast_check_test::StateDelegate delegate(Qt::black, pale, QStyle::StateFlag(when), only);
    list->setItemDelegate(&delegate);
    list->selectionModel()->select(model.index(3, 0), QItemSelectionModel::ClearAndSelect);
    page.show();
    const QStringList found = contrast_check::check(&page);
    if (flagged.isEmpty()) {
      QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    } else {
      QVERIFY(!found.isEmpty());
      QVERIFY2(std::any_of(found.begin(), found.end(),
                           [&](const QString& line) { return line.contains(flagged); }),
               qPrintable(found.join(QLatin1Char('\n'))));
    }
    // The selection the page had is back.
    QCOMPARE(list->selectionModel()->selectedIndexes(), QModelIndexList{model.index(3, 0)});
  }

  // Texts a widget paints itself are measured where their run is drawn, with the goal their pen and
  // size give.
  void painted_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("ink");
    QTest::addColumn<QColor>("panel");
    QTest::addColumn<QFont>("font");
    QTest::addColumn<bool>("flagged");
    const QFont small = contrast_check_test::sized(9, false);
    const QColor greyCard(0x8e, 0x8e, 0x93);  // white on it: 3.26:1
    QTest::newRow("white on a dark card")
        << QStringLiteral("Radeon R9700") << QColor(Qt::white) << QColor(0x0a, 0x63, 0xd1) << small << false;
    QTest::newRow("small white on a grey card")
        << QStringLiteral("Radeon R9700") << QColor(Qt::white) << greyCard << small << true;
    QTest::newRow("a large bold figure on the same card")
        << QStringLiteral("48.0") << QColor(Qt::white) << greyCard << contrast_check_test::sized(24, true)
        << false;
    QTest::newRow("a large figure faint even for 3:1")
        << QStringLiteral("48.0") << QColor(Qt::white) << QColor(0xb0, 0xb0, 0xb4)
        << contrast_check_test::sized(24, true) << true;
    QTest::newRow("a mark alone is not read")
        << QStringLiteral("…") << QColor(Qt::white) << greyCard << small << false;
  }

  void painted() {
    QFETCH(QString, text);
    QFETCH(QColor, ink);
    QFETCH(QColor, panel);
    QFETCH(QFont, font);
    QFETCH(bool, flagged);
    contrast_check_test::PaintedText page(text, ink, panel, font);
    page.show();
    const QStringList found = contrast_check::check(&page);
    QVERIFY2(found.isEmpty() != flagged, qPrintable(found.join(QLatin1Char('\n'))));
    if (flagged) QVERIFY(found.first().contains(QLatin1String("painted")));
  }

  // A GPU card's texts can be read in both appearances, whatever its colour and fill: white on
  // the fill, the window's text colour on the pale rest.
  // A selected card's quiet texts keep the margin their thin strokes need on what the card is
  // drawn over, as the application shows the list: on the window, and on the lifted fill of the
  // bottom panel that holds the configurations, where the tint and the card's fill lie on a lighter
  // ground than the window's (a Thai name's secondary line read 2.91:1 there in dark).
  void aSelectedCardsQuietTextsStandOnWhatIsBeneath_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("inPanel");
    for (const bool dark : {false, true})
      for (const bool inPanel : {false, true})
        QTest::addRow("%s, %s", dark ? "dark" : "light", inPanel ? "in the bottom panel" : "on the window")
            << dark << inPanel;
  }

  void aSelectedCardsQuietTextsStandOnWhatIsBeneath() {
    QFETCH(bool, dark);
    QFETCH(bool, inPanel);
    const QPalette light = kit::withReadableDisabledText(QApplication::style()->standardPalette());
    QWidget page;
    page.setPalette(dark ? kit::darkPalette(light) : light);
    page.setAutoFillBackground(true);
    page.resize(520, 360);
    auto* list = new kit::RowListView;
    list->setCardLayout(true);
    kit::ListRow card;
    card.key = QStringLiteral("c");
    card.kind = kit::ListRow::Kind::card;
    card.title = QStringLiteral("การตั้งค่าภาษาไทย");
    card.subtitle = QStringLiteral("โมเดลภาษาไทยขนาดใหญ่");
    card.detail = QStringLiteral("ความยาวบริบท 32768 · ชั้น 32");
    list->setRows({card});
    if (inPanel) {
      auto* panel = new kit::BottomPanel(&page);
      panel->setContent(list);
      panel->setGeometry(page.rect());
    } else {
      list->setParent(&page);
      list->setGeometry(page.rect());
    }
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    list->selectionModel()->select(list->rowModel()->index(0), QItemSelectionModel::ClearAndSelect);
    QCoreApplication::processEvents();
    const std::vector<text_ink::Run> runs = text_ink::drawnTexts(&page);
    const QImage drawn = page.grab().toImage();
    int judged = 0;
    for (const text_ink::Run& run : runs) {
      // Either line, whole or in the pieces it is drawn in.
      if (run.text.trimmed().isEmpty() ||
          !(card.subtitle.contains(run.text) || card.detail.contains(run.text)))
        continue;
      const QRect box = run.box.toAlignedRect().translated(run.widget->mapTo(&page, QPoint(0, 0)));
      const auto reading = contrast_check::measure(drawn.copy(box));
      QVERIFY(reading.has_value());
      // The secondary goal, 3:1, and the margin over it that the row promises its thin strokes.
      const double ratio = contrast_check::ratio(run.ink, reading->background);
      QVERIFY2(ratio >= 4.45, qPrintable(QStringLiteral("\"%1\": %2 on %3, %4:1")
                                             .arg(run.text, run.ink.name(), reading->background.name())
                                             .arg(ratio, 0, 'f', 2)));
      ++judged;
    }
    QVERIFY2(judged >= 2, qPrintable(QString::number(judged)));
    const QStringList found = contrast_check::check(&page);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
  }

  void gpuCard_data() {
    QTest::addColumn<QString>("backend");
    QTest::addColumn<double>("filled");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("compact");
    for (const bool dark : {false, true}) {
      const char* theme = dark ? "dark" : "light";
      for (const char* backend : {"metal", "rpc-metal", "intel", "hip"}) {
        QTest::addRow("%s, %s, empty", backend, theme)
            << QString::fromLatin1(backend) << 0.0 << dark << true << false;
        QTest::addRow("%s, %s, half", backend, theme)
            << QString::fromLatin1(backend) << 0.5 << dark << true << false;
        QTest::addRow("%s, %s, full", backend, theme)
            << QString::fromLatin1(backend) << 1.0 << dark << true << false;
      }
      QTest::addRow("over budget, %s", theme) << QStringLiteral("hip") << 1.2 << dark << true << false;
      // A GPU that is gone is drawn faded; its texts are still read.
      QTest::addRow("gone, %s, half", theme) << QStringLiteral("rpc-hip") << 0.5 << dark << false << false;
      QTest::addRow("gone, %s, compact", theme) << QStringLiteral("rpc-hip") << 0.0 << dark << false << true;
    }
  }

  void gpuCard() {
    QFETCH(QString, backend);
    QFETCH(double, filled);
    QFETCH(bool, dark);
    QFETCH(bool, connected);
    QFETCH(bool, compact);
    constexpr double gib = 1073741824.0;
    pages::GPUCard card;
    card.device.device_id = "gpu:0";
    card.device.backend = backend.toStdString();
    card.device.name = "R9700";
    card.device.memory_bytes = 32 * gib;
    card.connected = connected;
    card.compact = compact;
    card.occupied = true;
    card.filled = filled;
    card.lane = pages::DashboardLane{};
    card.lane->usedBytes = filled * 32 * gib;
    QWidget page;
    page.setAutoFillBackground(true);
    const QPalette light = QApplication::style()->standardPalette();
    page.setPalette(dark ? kit::darkPalette(light) : light);
    page.resize(220, 260);
    auto* button = new dashboard::GPUCardButton(card, &page);
    button->setGeometry(10, 10, 200, 240);
    page.show();
    const QStringList found = contrast_check::check(&page);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
  }

  // A state word in a colour is text a user must read: the body goal on every background texts
  // stand on, in both appearances; secondary text keeps 3:1.
  void textColoursReachTheirGoal_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<double>("goal");
    using kit::ColourRole;
    for (const bool dark : {false, true}) {
      for (const ColourRole role : {ColourRole::ready, ColourRole::busy, ColourRole::warning,
                                    ColourRole::error, ColourRole::destructive, ColourRole::unverified,
                                    ColourRole::llm, ColourRole::image, ColourRole::i2p, ColourRole::primary})
        QTest::addRow("%s, %s", qPrintable(kit::roleName(role)), dark ? "dark" : "light")
            << int(role) << dark << 4.5;
      QTest::addRow("secondary, %s", dark ? "dark" : "light") << int(ColourRole::secondary) << dark << 3.0;
    }
  }

  void textColoursReachTheirGoal() {
    QFETCH(int, role);
    QFETCH(bool, dark);
    QFETCH(double, goal);
    const QPalette light = QApplication::style()->standardPalette();
    const QPalette palette = dark ? kit::darkPalette(light) : light;
    const QColor ink = kit::textColour(kit::ColourRole(role), palette);
    for (const QColor& background : {palette.color(QPalette::Window), palette.color(QPalette::Base),
                                     kit::colour(kit::ColourRole::panelBackground, palette)}) {
      QColor shown = ink;
      if (ink.alpha() < 255)  // a secondary text's ink is the text colour at an opacity
        shown = QColor::fromRgbF(ink.redF() * ink.alphaF() + background.redF() * (1 - ink.alphaF()),
                                 ink.greenF() * ink.alphaF() + background.greenF() * (1 - ink.alphaF()),
                                 ink.blueF() * ink.alphaF() + background.blueF() * (1 - ink.alphaF()));
      QVERIFY2(kit::contrastRatio(shown, background) >= goal,
               qPrintable(QStringLiteral("%1 on %2: %3")
                              .arg(shown.name(), background.name())
                              .arg(kit::contrastRatio(shown, background))));
    }
  }

  // The application's palette draws disabled texts readable on every surface they stand on (the
  // window, a panel, a field, a button's face), in both appearances, and still fainter than the
  // active texts: a page that computes reads as inactive, its rows as a whole.
  void disabledTextsOfThePalette_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }

  void disabledTextsOfThePalette() {
    QFETCH(bool, dark);
    const QPalette light = kit::withReadableDisabledText(QApplication::style()->standardPalette());
    const QPalette palette = dark ? kit::darkPalette(light) : light;
    QWidget page;
    page.setPalette(palette);
    page.setAutoFillBackground(true);
    page.resize(360, 200);
    auto* column = new QVBoxLayout(&page);
    auto* panel = new QWidget(&page);
    QPalette lifted = palette;
    lifted.setColor(QPalette::Window, kit::colour(kit::ColourRole::panelBackground, palette));
    panel->setPalette(lifted);
    panel->setAutoFillBackground(true);
    auto* inPanel = new QVBoxLayout(panel);
    inPanel->addWidget(new QLabel(QStringLiteral("Context window"), panel));
    column->addWidget(new QLabel(QStringLiteral("Load settings"), &page));
    column->addWidget(panel);
    column->addWidget(new contrast_check_test::OwnButton(QStringLiteral("Load"), &page));
    page.setEnabled(false);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    const QStringList found = contrast_check::check(&page);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      const QColor window = palette.color(QPalette::Window);
      QVERIFY(kit::contrastRatio(palette.color(QPalette::Disabled, role), window) <
              kit::contrastRatio(palette.color(QPalette::Active, role), window) - 2);
    }
  }

  // A full work bar is its kind's colour made dark (or light) enough for its ink. In the dark
  // appearance every kind's bar stays a dark surface under light ink: image work is no bright block
  // beside the language models' bars.
  void workBarsFollowTheDarkPalette() {
    const QPalette dark = kit::darkPalette(QApplication::style()->standardPalette());
    using Kind = pages::DashboardWorkload::Kind;
    const auto fill = [&](Kind kind) {
      return kit::surfaceUnder(kit::colour(pages::kindColour(kind), dark), dark,
                               kit::colour(pages::ink(kind), dark));
    };
    const double brightest = std::max(kit::contrastRatio(fill(Kind::llm), Qt::black),
                                      kit::contrastRatio(fill(Kind::i2p), Qt::black));
    for (const Kind kind : {Kind::llm, Kind::image, Kind::i2p}) {
      const QColor bar = fill(kind);
      const QColor ink = kit::colour(pages::ink(kind), dark);
      QVERIFY2(kit::contrastRatio(bar, Qt::black) <= brightest + 0.01,
               qPrintable(QStringLiteral("%1 bar %2 is brighter than the others")
                              .arg(QString::fromLatin1(pages::wireName(kind).data()), bar.name())));
      QVERIFY2(kit::contrastRatio(ink, bar) >= 4.5,
               qPrintable(QStringLiteral("%1 on %2").arg(ink.name(), bar.name())));
      QVERIFY(ink.lightness() > bar.lightness());
    }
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

    // Of two colours as frequent, the one met first is the background.
    struct Tie {
      QColor first, second;
    };
    for (const Tie& tie :
         {Tie{QColor(255, 255, 255), QColor(0, 0, 0)}, Tie{QColor(0, 0, 0), QColor(255, 255, 255)}}) {
      QImage halves(8, 2, QImage::Format_RGB32);
      for (int x = 0; x < 8; ++x) {
        halves.setPixelColor(x, 0, x < 4 ? tie.first : tie.second);
        halves.setPixelColor(x, 1, x < 4 ? tie.second : tie.first);
      }
      const auto split = contrast_check::measure(halves);
      QVERIFY(split);
      QCOMPARE(split->background, tie.first);
      QCOMPARE(split->ink, tie.second);
    }
  }
};

ZUNOR_QT_TEST(ContrastCheckTest);
#include "contrast_check_test.moc"
