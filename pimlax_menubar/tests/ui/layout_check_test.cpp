// The layout check of the page harness on small widgets it must flag and pass, and the kit's
// labels that cut outside text and rows whose controls keep their size, as the check sees them.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>
#include <set>

#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/eliding_combo.h"
#include "kit/flow_layout.h"
#include "kit/form_styles.h"
#include "kit/row_list.h"
#include "kit/text_drawing.h"
#include "layout_check.h"
#include "qt_test_registry.h"

namespace {

using Build = std::function<QWidget*()>;

const QString longName = QStringLiteral(
    "bartowski/Qwen2.5-Coder-32B-Instruct-GGUF/Qwen2.5-Coder-32B-Instruct-Q4_K_M-00001-of-00002.gguf");

// A page of fixed 400 by 300 whose children sit where they are put.
QWidget* placedPage() {
  auto* page = new QWidget;
  page->setFixedSize(400, 300);
  return page;
}

// A page with a button at `buttonTop` and the bottom panel laid over its lower part from `panelTop`,
// as the main window lays it over the dashboard.
QWidget* pageUnderPanel(int buttonTop, int panelTop) {
  QWidget* page = placedPage();
  auto* beneath = new QWidget(page);
  beneath->setGeometry(page->rect());
  (new QPushButton(QStringLiteral("Split"), beneath))->setGeometry(10, buttonTop, 100, 40);
  auto* panel = new kit::BottomPanel(page);
  panel->setGeometry(0, panelTop, page->width(), page->height() - panelTop);
  panel->raise();
  return page;
}

QWidget* rowPage(const std::function<void(QHBoxLayout*)>& fill) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  fill(row);
  column->addLayout(row);
  column->addStretch(1);
  return page;
}

// A column of twenty rows in a scroll area, each holding a button.
QWidget* scrolledColumn(Qt::ScrollBarPolicy horizontal, int contentWidth) {
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(horizontal);
  auto* content = new QWidget;
  content->setMinimumWidth(contentWidth);
  auto* column = new QVBoxLayout(content);
  for (int i = 0; i < 20; ++i) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(new QPushButton(QStringLiteral("Remove %1").arg(i)));
    column->addLayout(row);
  }
  area->setWidget(content);
  outer->addWidget(area);
  return page;
}

// A scroll area, its bar always shown, under a fixed band, in a column that asks for `least` px of
// height for the area: taller than its window, the page grows past the window's bottom edge.
QWidget* columnAsking(int least) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* band = new QWidget;
  band->setFixedHeight(40);
  column->addWidget(band);
  auto* area = new QScrollArea;
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget;
  content->setMinimumHeight(800);
  area->setWidget(content);
  area->setMinimumHeight(least);
  column->addWidget(area, 1);
  return page;
}

// A widget that paints what it is given, placed on a page.
class Painted : public QWidget {
 public:
  Painted(std::function<void(QPainter&, QWidget&)> paint, QWidget* parent)
      : QWidget(parent), paint_(std::move(paint)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paint_(painter, *this);
  }

 private:
  std::function<void(QPainter&, QWidget&)> paint_;
};

// Two columns side by side, each a scroll area of `width` as the configuration page has them: a
// heading in the first, and in the second a text that asks for `asks` px.
QWidget* twoColumns(int width, int asks) {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < 2; ++i) {
    auto* inner = new QWidget;
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    if (i == 0) {
      rows->addWidget(
          new kit::ElidedLabel(QStringLiteral("Load settings: context and generation, each of them")));
    } else {
      auto* log = new QLabel(QStringLiteral("Log"));
      log->setMinimumWidth(asks);
      rows->addWidget(log);
    }
    rows->addStretch(1);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(inner);
    area->setFixedWidth(width);
    row->addWidget(area);
  }
  return page;
}

// A form of two labelled fields: rows of a label at the top and the field after it, or the kit's
// labelled rows.
QWidget* formPage(bool kitRows) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  for (const QString& label : {QStringLiteral("Name"), QStringLiteral("Address of the node")}) {
    auto* field = new QLineEdit(QStringLiteral("192.168.1.20"));
    if (kitRows) {
      column->addWidget(new kit::LeadingLabeledContent(label, field));
      continue;
    }
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel(label), 0, Qt::AlignTop);
    line->addWidget(field, 1);
    column->addWidget(row);
  }
  column->addStretch(1);
  return page;
}

// Names in the scripts a window shows beside its own: underscores and tails, CJK, Arabic, emoji.
const QString mixedName =
    QStringLiteral("pimlax_sd Qwen-Image 日本語のgpu_name مرحبا بالعالم 🦙🚀");

// One name in each script people write, as the set-up's fonts draw them.
const QStringList worldNames = {QStringLiteral("한국어 대형 언어 모델"),
                                QStringLiteral("Mô hình Tiếng Việt ỮỶ Nghiễm Quyết"),
                                QStringLiteral("የአማርኛ ቋንቋ ሞዴል"),
                                QStringLiteral("தமிழ் மொழி மாதிரி"),
                                QStringLiteral("គំរូភាសាខ្មែរ ធំ"),
                                QStringLiteral("ქართული ენის მოდელი"),
                                QStringLiteral("Հայերեն լեզվի մոդել"),
                                QStringLiteral("Llama 3.1 عربي 70B"),
                                QStringLiteral("โมเดลภาษาไทย"),
                                QStringLiteral("हिन्दी भाषा मॉडल"),
                                QStringLiteral("מודל שפה עברי"),
                                QStringLiteral("Ελληνικό μοντέλο"),
                                QStringLiteral("Русская модель"),
                                QStringLiteral("中文大模型 日本語モデル"),
                                QStringLiteral("👩🏽‍💻 Model 🇯🇵🇻🇳 👍🏿 team")};

// A name whose last word does not fit the first line, painted in two lines of a width that ends
// inside that word: as Qt wraps anywhere, or by the kit's rule. The painting widget tells the whole
// name in its tooltip.
const QString twoWordsName = QStringLiteral("Mô hình Tiếng Việt Nghiễm Quyết");
void paintWrapped(QPainter& p, bool kit) {
  const QRectF area(0, 0, p.fontMetrics().horizontalAdvance(QStringLiteral("Mô hình Tiếng Việt Nghi")), 60);
  if (kit)
    kit::drawWrappedText(&p, area, twoWordsName);
  else
    p.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, twoWordsName);
}

// A configuration's load failure as a service writes it: a long file and then why.
const QString loadFailure = QStringLiteral(
    "Load failed: /home/user/.local/share/pimlax/configurations/Llama-3.1-70B-Instruct-long-name/"
    "settings.json: unexpected character at line 3, column 1; the file was left unchanged");

// A page holding one configuration's card, whose subtitle tells its load failure.
QWidget* failedRow(kit::ListRow::Kind kind) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* list = new kit::RowListView;
  list->setCardLayout(kind == kit::ListRow::Kind::card);
  kit::ListRow row;
  row.key = QStringLiteral("c");
  row.kind = kind;
  row.title = QStringLiteral("Llama 3.1 70B");
  row.subtitle = loadFailure;
  row.subtitleRole = kit::ColourRole::error;
  row.detail = QStringLiteral("R9700");
  list->setRows({row});
  column->addWidget(list);
  return page;
}
QWidget* failedCard() { return failedRow(kit::ListRow::Kind::card); }
// The same configuration as a line of the list view.
QWidget* failedLine() { return failedRow(kit::ListRow::Kind::line); }

std::unique_ptr<QWidget> laidOut(QWidget* page, QSize window) {
  std::unique_ptr<QWidget> top(page);
  top->resize(window);
  top->show();
  // What a page puts off to the next turns (a label placed on its field's baseline) runs first.
  for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  return top;
}

QStringList kinds(const QStringList& problems) {
  QStringList out;
  for (const QString& line : problems) {
    QString kind = line.section(QLatin1Char(' '), 0, 0);
    if (!out.contains(kind)) out << kind;
  }
  out.sort();
  return out;
}

}  // namespace

Q_DECLARE_METATYPE(Build)

class LayoutCheckTest : public QObject {
  Q_OBJECT
 private slots:
  void check_data() {
    QTest::addColumn<Build>("build");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QStringList>("expected");  // the kinds of problem found, sorted

    QTest::newRow("a row of text and buttons that fits") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        row->addWidget(new QLabel(QStringLiteral("Model folders")));
        row->addStretch(1);
        row->addWidget(new QPushButton(QStringLiteral("Add")));
      });
    }) << QSize(400, 200) << QStringList{};
    QTest::newRow("a button past the window's right edge") << Build([] {
      QWidget* page = placedPage();
      auto* button = new QPushButton(QStringLiteral("Delete"), page);
      button->setGeometry(380, 10, 80, 30);
      return page;
    }) << QSize(400, 300) << QStringList{"unreachable"};
    // Forms: a label stands on its field's baseline, and the fields of one form start at one edge.
    QTest::newRow("labels at the top of their fields, fields where their labels end")
        << Build([] { return formPage(false); }) << QSize(500, 200) << QStringList{"baseline", "misaligned"};
    QTest::newRow("the same form in the kit's labelled rows")
        << Build([] { return formPage(true); }) << QSize(500, 200) << QStringList{};
    QTest::newRow("a hidden button past the edge") << Build([] {
      QWidget* page = placedPage();
      auto* button = new QPushButton(QStringLiteral("Delete"), page);
      button->setGeometry(500, 10, 80, 30);
      button->hide();
      return page;
    }) << QSize(400, 300) << QStringList{};
    QTest::newRow("buttons below the fold of a vertical scroll area")
        << Build([] { return scrolledColumn(Qt::ScrollBarAsNeeded, 0); }) << QSize(300, 200) << QStringList{};
    QTest::newRow("a column wider than its view, no horizontal scroll")
        << Build([] { return scrolledColumn(Qt::ScrollBarAlwaysOff, 600); }) << QSize(300, 200)
        << QStringList{"too-wide", "unreachable"};
    QTest::newRow("the same column, scrolling sideways")
        << Build([] { return scrolledColumn(Qt::ScrollBarAsNeeded, 600); }) << QSize(300, 200)
        << QStringList{};
    // A column that asks for more height than the window has: its scroll bar's arrow is cut off.
    QTest::newRow("a scroll bar past the window's bottom edge")
        << Build([] { return columnAsking(180); }) << QSize(300, 200) << QStringList{"outside"};
    QTest::newRow("the same column within its window")
        << Build([] { return columnAsking(100); }) << QSize(300, 200) << QStringList{};
    QTest::newRow("a page whose row is wider than its window") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        row->addWidget(new QLabel(longName));
        row->addWidget(new QPushButton(QStringLiteral("Copy ID")));
      });
    }) << QSize(300, 200) << QStringList{"too-wide", "unreachable"};
    QTest::newRow("a label that gives way without an ellipsis") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        auto* label = new QLabel(longName);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(label, 1);
        row->addWidget(new QPushButton(QStringLiteral("Copy ID")));
      });
    }) << QSize(300, 200) << QStringList{"clipped", "cut"};
    QTest::newRow("an eliding label in the same row") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        row->addWidget(new kit::ElidedLabel(longName), 1);
        row->addWidget(new QPushButton(QStringLiteral("Copy ID")));
      });
    }) << QSize(300, 200) << QStringList{};
    // Cut while the room it needs lies unused: a stretch of its row, or a column beside it.
    QTest::newRow("a name held short of the stretch after it") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        auto* name = new kit::ElidedLabel(longName);
        name->setMaximumWidth(160);
        row->addWidget(name);
        row->addStretch(1);
        row->addWidget(new QPushButton(QStringLiteral("Save")));
      });
    }) << QSize(600, 200) << QStringList{"cut-room"};
    QTest::newRow("a heading cut beside a column with room")
        << Build([] { return twoColumns(200, 60); }) << QSize(400, 300) << QStringList{"cut-room"};
    QTest::newRow("a heading cut beside a column that needs its width")
        << Build([] { return twoColumns(200, 195); }) << QSize(400, 300) << QStringList{};
    QTest::newRow("wrapped text held to one line's height") << Build([] {
      QWidget* page = placedPage();
      auto* label =
          new QLabel(QStringLiteral("three words here and many more words that wrap onto lines"), page);
      label->setWordWrap(true);
      label->setGeometry(0, 0, 80, label->fontMetrics().height());
      return page;
    }) << QSize(400, 300) << QStringList{"clipped", "cut"};
    QTest::newRow("a painted line in a box lower than its font") << Build([] {
      QWidget* page = placedPage();
      auto* box = new Painted(
          [](QPainter& p, QWidget& w) {
            p.drawText(w.rect(), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("pimlax_sd ComfyUI"));
          },
          page);
      box->setGeometry(10, 10, 300, box->fontMetrics().height() / 2);
      return page;
    }) << QSize(400, 300) << QStringList{"clipped"};
    QTest::newRow("two painted figures at one place") << Build([] {
      QWidget* page = placedPage();
      auto* card = new Painted(
          [](QPainter& p, QWidget& w) {
            p.drawText(w.rect(), Qt::AlignCenter, QStringLiteral("12.5 GB"));
            p.drawText(w.rect(), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("3.1 / 32 GB"));
          },
          page);
      card->setGeometry(10, 10, 120, 60);
      return page;
    }) << QSize(400, 300) << QStringList{"overlap-text"};
    QTest::newRow("a painted figure under a badge it holds") << Build([] {
      QWidget* page = placedPage();
      auto* card = new Painted(
          [](QPainter& p, QWidget& w) {
            p.drawText(QRect(0, 0, w.width() - 4, 30), Qt::AlignRight | Qt::AlignBottom,
                       QStringLiteral("3.1 / 32 GB"));
          },
          page);
      card->setGeometry(10, 10, 160, 100);
      auto* badge = new QLabel(QStringLiteral("TB4"), card);
      badge->setGeometry(120, 6, 36, 24);
      return page;
    }) << QSize(400, 300) << QStringList{"overlap-text"};
    QTest::newRow("the kit's labels with names in many scripts") << Build([] {
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      column->setSpacing(0);
      column->addWidget(new kit::ElidedLabel(mixedName));
      auto* middle = new kit::ElidedLabel(mixedName + mixedName + mixedName);
      middle->setElideMode(Qt::ElideMiddle);
      column->addWidget(middle);
      column->addWidget(new kit::LinesLabel(mixedName + QStringLiteral(" ") + mixedName + mixedName, 2));
      column->addStretch(1);
      return page;
    }) << QSize(300, 200) << QStringList{};
    QTest::newRow("two lines that fit") << Build([] {
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      column->addWidget(new kit::LinesLabel(longName + QStringLiteral(" ") + longName, 2));
      column->addStretch(1);
      return page;
    }) << QSize(300, 200) << QStringList{};
    // Letters no font has are drawn as empty boxes; every script people write has a font.
    QTest::newRow("a name in letters no font draws") << Build([] {
      return rowPage([](QHBoxLayout* row) {
        row->addWidget(new QLabel(QStringLiteral("Model ") + QString::fromUcs4(U"\U000F0041\U000F0042")));
      });
    }) << QSize(300, 200) << QStringList{"missing-glyph"};
    QTest::newRow("names in every script people write") << Build([] {
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      for (const QString& name : worldNames) column->addWidget(new QLabel(name));
      column->addStretch(1);
      return page;
    }) << QSize(300, 640) << QStringList{};
    // A wrapped name breaks at a space where the word after it fits the next line.
    QTest::newRow("two lines broken inside a word where a space would do") << Build([] {
      QWidget* page = placedPage();
      auto* name = new Painted([](QPainter& p, QWidget&) { paintWrapped(p, false); }, page);
      name->setGeometry(10, 10, 300, 60);
      name->setToolTip(twoWordsName);  // the whole name, as the check reads it
      return page;
    }) << QSize(400, 300) << QStringList{"broken-word"};
    QTest::newRow("the same lines wrapped by the kit") << Build([] {
      QWidget* page = placedPage();
      auto* name = new Painted([](QPainter& p, QWidget&) { paintWrapped(p, true); }, page);
      name->setGeometry(10, 10, 300, 60);
      name->setToolTip(twoWordsName);  // the whole name, as the check reads it
      return page;
    }) << QSize(400, 300) << QStringList{};
    QTest::newRow("a button narrower than its text") << Build([] {
      QWidget* page = placedPage();
      auto* button = new QPushButton(QStringLiteral("Register and load"), page);
      button->setGeometry(10, 10, 30, 30);
      return page;
    }) << QSize(400, 300) << QStringList{"clipped", "squeezed"};
    QTest::newRow("a switch drawn over a button") << Build([] {
      QWidget* page = placedPage();
      (new QPushButton(QStringLiteral("Remove"), page))->setGeometry(10, 10, 100, 30);
      (new QCheckBox(QStringLiteral("On"), page))->setGeometry(60, 20, 100, 30);
      return page;
    }) << QSize(400, 300) << QStringList{"overlap"};
    // The bottom panel is a sheet over the page beneath it: what it covers is wholly beneath it.
    QTest::newRow("a button half under the bottom panel's edge")
        << Build([] { return pageUnderPanel(150, 170); }) << QSize(400, 300) << QStringList{"under-panel"};
    QTest::newRow("a button wholly beneath the bottom panel")
        << Build([] { return pageUnderPanel(220, 170); }) << QSize(400, 300) << QStringList{};
    QTest::newRow("a button above the bottom panel")
        << Build([] { return pageUnderPanel(100, 170); }) << QSize(400, 300) << QStringList{};
    QTest::newRow("rows of controls drawn over each other") << Build([] {
      QWidget* page = placedPage();
      for (int i = 0; i < 2; ++i) {
        auto* row = new QWidget(page);
        auto* layout = new QHBoxLayout(row);
        layout->addWidget(new QLineEdit);
        row->setGeometry(0, 10 + i * 10, 300, 40);
      }
      return page;
    }) << QSize(400, 300) << QStringList{"overlap"};
    // Buttons of one row stand at one height, whatever script labels them.
    QTest::newRow("buttons of one row at two heights") << Build([] {
      QWidget* page = placedPage();
      auto* load = new QPushButton(QStringLiteral("Load"), page);
      auto* loading = new QPushButton(QStringLiteral("読み込み中"), page);
      const int height = std::max(load->sizeHint().height(), loading->sizeHint().height());
      load->setGeometry(10, 14, 120, height);
      loading->setGeometry(150, 10, 120, height + 4);
      return page;
    }) << QSize(400, 300) << QStringList{"uneven-buttons"};
    QTest::newRow("a flat button beside a raised one") << Build([] {
      QWidget* page = placedPage();
      auto* eject = new QPushButton(QStringLiteral("Eject"), page);
      auto* fill = new QPushButton(QStringLiteral("Assign from the front to fit memory"), page);
      fill->setFlat(true);
      eject->setGeometry(10, 10, 120, eject->sizeHint().height() + 4);
      fill->setGeometry(150, 12, fill->sizeHint().width(), fill->sizeHint().height());
      return page;
    }) << QSize(400, 300) << QStringList{};
    QTest::newRow("the same buttons at one height") << Build([] {
      QWidget* page = placedPage();
      auto* load = new QPushButton(QStringLiteral("Load"), page);
      auto* loading = new QPushButton(QStringLiteral("読み込み中"), page);
      const int height = std::max(load->sizeHint().height(), loading->sizeHint().height());
      load->setGeometry(10, 10, 120, height);
      loading->setGeometry(150, 10, 120, height);
      // A button of another row may stand higher.
      (new QPushButton(QStringLiteral("Register"), page))->setGeometry(10, 100, 120, height + 8);
      return page;
    }) << QSize(400, 300) << QStringList{};
    // A failure keeps what it says first: cut in its middle, it loses the file and the reason.
    QTest::newRow("a failure cut in its middle") << Build([] {
      QWidget* page = placedPage();
      auto* text = new Painted(
          [](QPainter& p, QWidget& w) {
            p.setPen(kit::colour(kit::ColourRole::error, &w));
            p.drawText(w.rect(), Qt::AlignLeft | Qt::AlignTop,
                       p.fontMetrics().elidedText(loadFailure, Qt::ElideMiddle, w.width()));
          },
          page);
      text->setGeometry(10, 10, 300, 30);
      return page;
    }) << QSize(400, 300) << QStringList{"cut-failure"};
    QTest::newRow("the same failure cut at its end") << Build([] {
      QWidget* page = placedPage();
      auto* text = new Painted(
          [](QPainter& p, QWidget& w) {
            p.setPen(kit::colour(kit::ColourRole::error, &w));
            p.drawText(w.rect(), Qt::AlignLeft | Qt::AlignTop,
                       p.fontMetrics().elidedText(loadFailure, Qt::ElideRight, w.width()));
          },
          page);
      text->setGeometry(10, 10, 300, 30);
      return page;
    }) << QSize(400, 300) << QStringList{};
    QTest::newRow("a configuration card's long load failure")
        << Build(failedCard) << QSize(900, 300) << QStringList{};
    QTest::newRow("a configuration line's long load failure")
        << Build(failedLine) << QSize(900, 300) << QStringList{};
    // A failure whose whole the widget tells (its tooltip): cut, it keeps why it failed.
    const auto toldFailure = [](std::function<QString(const QFontMetrics&, int)> shown) {
      return Build([=] {
        QWidget* page = placedPage();
        auto* text = new Painted(
            [=](QPainter& p, QWidget& w) {
              p.setPen(kit::colour(kit::ColourRole::error, &w));
              p.drawText(w.rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         shown(p.fontMetrics(), w.width()));
            },
            page);
        text->setToolTip(loadFailure);
        text->setGeometry(10, 10, 300, 80);
        return page;
      });
    };
    QTest::newRow("a told failure cut at its end") << toldFailure([](const QFontMetrics& m, int width) {
      return m.elidedText(loadFailure, Qt::ElideRight, width);
    }) << QSize(400, 300) << QStringList{"cut-reason"};
    QTest::newRow("a told failure cut in its middle, past its file")
        << toldFailure([](const QFontMetrics& m, int width) {
             return m.elidedText(loadFailure, Qt::ElideMiddle, width);
           })
        << QSize(400, 300) << QStringList{"cut-failure"};
    QTest::newRow("a told failure whose file is cut, its reason whole")
        << toldFailure([](const QFontMetrics&, int) {
             QString shown = loadFailure;
             return shown.replace(
                 QStringLiteral("/.local/share/pimlax/configurations/Llama-3.1-70B-Instruct-long-name"),
                 QStringLiteral("/.local/sh\u2026long-name"));
           })
        << QSize(400, 300) << QStringList{};
    // Texts below the least size their script is read at.
    const auto caption = [](const QString& text, int pixels, bool bold) {
      return Build([=] {
        QWidget* page = placedPage();
        auto* label = new QLabel(text, page);
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setBold(bold);
        label->setFont(font);
        label->setGeometry(10, 10, 300, 40);
        return page;
      });
    };
    QTest::newRow("a Japanese state shrunk to 8 px bold")
        << caption(QStringLiteral("稼働中"), 8, true) << QSize(400, 300) << QStringList{"small-text"};
    QTest::newRow("a Thai name shrunk to 8 px")
        << caption(QStringLiteral("โมเดลภาษาไทย"), 8, false) << QSize(400, 300) << QStringList{"small-text"};
    QTest::newRow("a Japanese state at a caption's 9 px")
        << caption(QStringLiteral("稼働中"), 9, true) << QSize(400, 300) << QStringList{};
    QTest::newRow("a Latin figure at 8 px")
        << caption(QStringLiteral("Running 12.5 GB"), 8, true) << QSize(400, 300) << QStringList{};
  }

  void checkLongLists_data() {
    QTest::addColumn<QStringList>("buttons");  // of each row
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("long names cut, buttons in sight")
        << QStringList{"Details", "Make a configuration"} << QSize(400, 200) << QStringList{};
    QTest::newRow("buttons wider than the list")
        << QStringList{"Details", "Make a configuration", "Copy the identifier"} << QSize(200, 200)
        << QStringList{"unreachable"};
  }
  // A long list's rows are read too: their buttons are real widgets in its view.
  void checkLongLists() {
    QFETCH(QStringList, buttons);
    QFETCH(QSize, window);
    QFETCH(QStringList, expected);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* list = new kit::RowListView;
    std::vector<kit::ListRow> rows;
    for (int i = 0; i < 200; ++i) {
      kit::ListRow row;
      row.key = QStringLiteral("m%1").arg(i);
      row.title = longName;
      for (const QString& text : buttons) row.buttons.push_back(kit::pushButton(text, text));
      rows.push_back(row);
    }
    list->setRows(std::move(rows));
    column->addWidget(list);
    auto top = laidOut(page, window);
    QTRY_VERIFY(list->viewport()->findChild<QPushButton*>());
    QCOMPARE(kinds(layout_check::check(top.get(), window)), expected);
  }

  // A card's subtitle in two lines breaks at a space, at every card width: the check finds no word
  // broken where a space would do, and some widths do take two lines.
  void cardSubtitleBreaksAtSpaces() {
    kit::ListRow row;
    row.key = QStringLiteral("a");
    row.kind = kit::ListRow::Kind::card;
    row.title = QStringLiteral("a");
    row.subtitle = QStringLiteral("Mô hình Tiếng Việt ỮỶ Nghiễm Quyết 13");
    int twoLines = 0;
    for (int width = 200; width <= 420; width += 3) {
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      auto* list = new kit::RowListView;
      list->setCardLayout(true);
      list->setRows({row});
      column->addWidget(list);
      const QSize window(width, 300);
      auto top = laidOut(page, window);
      const QStringList problems = layout_check::check(top.get(), window);
      for (const QString& line : problems)
        QVERIFY2(!line.startsWith(QLatin1String("broken-word")), qPrintable(QString::number(width) + line));
      std::set<double> baselines;
      for (const text_ink::Run& run : text_ink::drawnTexts(top.get()))
        if (run.widget == list->viewport() && row.subtitle.contains(run.text.trimmed()))
          baselines.insert(run.baseline);
      if (baselines.size() == 2) ++twoLines;
    }
    QVERIFY(twoLines > 3);
  }

  void check() {
    QFETCH(Build, build);
    QFETCH(QSize, window);
    QFETCH(QStringList, expected);
    auto top = laidOut(build(), window);
    const QStringList problems = layout_check::check(top.get(), window);
    QVERIFY2(kinds(problems) == expected, qPrintable(problems.join(QLatin1Char('\n'))));
    for (const QString& line : problems) QVERIFY2(line.contains(QLatin1Char(':')), qPrintable(line));
  }

  // The whole text is the accessible name, and the tooltip exactly while cut.
  void elidedLabel_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("cut");
    const QString cjk = QString(60, QChar(0x6A21));
    const QString emoji = QString::fromUtf8("\xF0\x9F\xA6\x99").repeated(40);
    QTest::newRow("short, whole") << QStringLiteral("demo-7b") << 300 << int(Qt::ElideRight) << false;
    QTest::newRow("ID, end cut") << longName << 200 << int(Qt::ElideRight) << true;
    QTest::newRow("ID, middle cut") << longName << 200 << int(Qt::ElideMiddle) << true;
    QTest::newRow("CJK, end cut") << cjk << 150 << int(Qt::ElideRight) << true;
    QTest::newRow("emoji, end cut") << emoji << 150 << int(Qt::ElideRight) << true;
    QTest::newRow("line breaks read as spaces")
        << QStringLiteral("a\nb") << 300 << int(Qt::ElideRight) << false;
  }

  void elidedLabel() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(int, mode);
    QFETCH(bool, cut);
    auto* label = new kit::ElidedLabel(text);
    label->setElideMode(Qt::TextElideMode(mode));
    auto top = laidOut(rowPage([&](QHBoxLayout* row) {
                         row->setContentsMargins(0, 0, 0, 0);
                         row->addWidget(label, 1);
                         row->addWidget(new QPushButton(QStringLiteral("Load")));
                       }),
                       QSize(width, 100));
    QCOMPARE(label->isElided(), cut);
    QCOMPARE(label->accessibleName(), text);
    QCOMPARE(label->toolTip(), cut ? text : QString());
    QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width());
    if (cut) {
      const qsizetype at = label->text().indexOf(QChar(0x2026));
      QVERIFY2(at >= 0, qPrintable(label->text()));
      if (mode == Qt::ElideMiddle) {
        QVERIFY(at > 0 && at < label->text().size() - 1);
        QVERIFY(text.endsWith(label->text().mid(at + 1)));
      } else {
        QCOMPARE(at, label->text().size() - 1);
      }
      QVERIFY(text.startsWith(label->text().left(at)));
    } else {
      QCOMPARE(label->text(), QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    }
    // A longer window shows it whole again, and the tooltip goes.
    top->resize(4000, 100);
    QCoreApplication::processEvents();
    QVERIFY(!label->isElided());
    QCOMPARE(label->toolTip(), QString());
  }

  void linesLabel_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("shownLines");
    QTest::addColumn<bool>("cut");
    const QString words =
        QStringLiteral("qwen2.5 coder 32b instruct abliterated uncensored q4 k m imatrix gguf");
    QTest::newRow("one short line") << QStringLiteral("Demo 7B") << 2 << 300 << 1 << false;
    QTest::newRow("words on two of two") << words << 2 << 260 << 2 << false;
    QTest::newRow("words past two lines") << words.repeated(3) << 2 << 260 << 2 << true;
    QTest::newRow("a file name without spaces") << longName.repeated(2) << 2 << 200 << 2 << true;
    QTest::newRow("CJK past three lines") << QString(200, QChar(0x6A21)) << 3 << 200 << 3 << true;
    QTest::newRow("line breaks count") << QStringLiteral("a\nb\nc") << 2 << 300 << 2 << true;
    QTest::newRow("line breaks past the last line")
        << QStringLiteral("a\nb\n") + longName << 2 << 200 << 2 << true;
  }

  void linesLabel() {
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(int, width);
    QFETCH(int, shownLines);
    QFETCH(bool, cut);
    auto* label = new kit::LinesLabel(text, lines);
    auto top = laidOut(rowPage([&](QHBoxLayout* row) {
                         row->setContentsMargins(0, 0, 0, 0);
                         row->addWidget(label, 1);
                       }),
                       QSize(width, 300));
    const QStringList shown = label->text().split(QLatin1Char('\n'));
    QCOMPARE(shown.size(), shownLines);
    QCOMPARE(label->isElided(), cut);
    QCOMPARE(shown.last().endsWith(QChar(0x2026)), cut);
    QCOMPARE(label->accessibleName(), text);
    QCOMPARE(label->toolTip(), cut ? text : QString());
    for (const QString& line : shown)
      QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->contentsRect().width(),
               qPrintable(line));
    QVERIFY(layout_check::check(top.get(), top->size()).isEmpty());
  }

  // In a narrow row the text yields and each control keeps the width it asks for.
  void controlRow_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("ample") << 1200;
    QTest::newRow("narrow") << 440;
  }

  void controlRow() {
    QFETCH(int, width);
    auto* page = new QWidget;
    auto* row = new kit::ControlRow(page);
    auto* name = new kit::ElidedLabel(longName);
    auto* field = new QLineEdit(QStringLiteral("http://192.0.2.2:8188"));
    auto* on = new QCheckBox(QStringLiteral("Enabled"));
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    row->addText(name);
    row->addControl(field);
    row->addControl(on);
    row->addControl(remove);
    auto top = laidOut(page, QSize(width, 60));
    QCOMPARE(top->width(), width);
    for (QWidget* control :
         {static_cast<QWidget*>(field), static_cast<QWidget*>(on), static_cast<QWidget*>(remove)})
      QVERIFY2(control->width() >= control->sizeHint().width(), control->metaObject()->className());
    if (width < 600) QVERIFY(name->isElided());
    QVERIFY(layout_check::check(top.get(), top->size()).isEmpty());
  }

  // A count after a name is never cut: at any width the label ends with it, the name yielding.
  void keptEnd_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("least") << 0;
    QTest::newRow("narrow") << 600;
    QTest::newRow("ample") << 4000;
  }

  void keptEnd() {
    QFETCH(int, width);
    const QString count = QStringLiteral(" 30 layers");
    auto* chips = new QWidget;
    auto* line = new QHBoxLayout(chips);
    line->setContentsMargins(0, 0, 0, 0);
    std::vector<kit::ElidedLabel*> labels;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) line->addStretch(1);
      auto* label = new kit::ElidedLabel(longName + count);
      label->setKeptEnd(int(count.size()));
      line->addWidget(label);
      labels.push_back(label);
    }
    auto top = laidOut(chips, QSize(std::max(width, chips->minimumSizeHint().width()), 40));
    for (auto* label : labels) {
      QVERIFY2(label->text().endsWith(count), qPrintable(label->text()));
      QCOMPARE(label->isElided(), width < 4000);
      if (label->isElided()) QVERIFY(label->text().startsWith(QStringLiteral("bartowski")) || width == 0);
      QCOMPARE(label->accessibleName(), longName + count);
    }
    QVERIFY(layout_check::check(top.get(), top->size()).isEmpty());
  }

  // A toggle row whose label fits on one line is as tall as one with a short label, however long
  // the text (a long one left to its own preferred shape would wrap to two or three lines); a
  // narrow row gives the label the lines it needs.
  void trailingSwitchRows_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneLine");
    QTest::newRow("wide") << 860 << true;
    QTest::newRow("narrow") << 300 << false;
  }

  void trailingSwitchRows() {
    QFETCH(int, width);
    QFETCH(bool, oneLine);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* shortRow = new kit::TrailingSwitch(QStringLiteral("Run calibration"));
    auto* longRow = new kit::TrailingSwitch(
        QStringLiteral("Loading and ejecting models (onto the GPU with the saved settings or a saved "
                       "configuration)"));
    column->addWidget(shortRow);
    column->addWidget(longRow);
    column->addStretch(1);
    auto top = laidOut(page, QSize(width, 600));
    const int oneLineHeight = longRow->label()->fontMetrics().height();
    if (oneLine)
      QCOMPARE(longRow->height(), shortRow->height());
    else
      QVERIFY2(longRow->label()->height() >= 2 * oneLineHeight,
               qPrintable(QString::number(longRow->height())));
    QVERIFY(layout_check::check(top.get(), top->size()).isEmpty());
  }

  // Buttons that a narrow row cannot hold go to the next lines, each at its own width; a text
  // beside its buttons lets them go below it rather than shrink to nothing.
  void flowingControls_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneLine");
    QTest::newRow("wide") << 900 << true;
    QTest::newRow("narrow") << 260 << false;
  }

  void flowingControls() {
    QFETCH(int, width);
    QFETCH(bool, oneLine);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* buttons = new QWidget;
    auto* flow = new kit::FlowLayout(buttons);
    std::vector<QPushButton*> pushed;
    for (const char* text : {"Open in browser", "Start", "Restart", "Refresh"}) {
      pushed.push_back(new QPushButton(QString::fromLatin1(text)));
      flow->addWidget(pushed.back());
    }
    auto* texts = new QLabel(QStringLiteral("Standard nodes (PyTorch): computes ordinary ComfyUI workflows"));
    texts->setWordWrap(true);
    auto* controls = new QWidget;
    auto* pair = new QHBoxLayout(controls);
    pair->setContentsMargins(0, 0, 0, 0);
    auto* stop = new QPushButton(QStringLiteral("Stop"));
    auto* load = new QPushButton(QStringLiteral("Use on the Radeon"));
    pair->addWidget(stop);
    pair->addWidget(load);
    auto* head = new QWidget;
    auto* reflow = new kit::ReflowRow(texts, controls, 200, head);
    column->addWidget(head);
    column->addWidget(buttons);
    column->addStretch(1);
    auto top = laidOut(page, QSize(width, 400));
    QCOMPARE(top->width(), width);
    std::set<int> lines;
    for (auto* button : pushed) {
      QVERIFY(button->width() >= button->sizeHint().width());
      lines.insert(button->y());
    }
    QCOMPARE(lines.size() == 1, oneLine);
    QCOMPARE(reflow->stacksAt(head->width()), !oneLine);
    QCOMPARE(controls->y() > texts->y(), !oneLine);
    QVERIFY(load->width() >= load->sizeHint().width());
    QVERIFY(layout_check::check(top.get(), top->size()).isEmpty());
  }

  // A picker showing a long name cuts it with "…" and carries the whole in its tooltip while cut.
  void elidingPicker() {
    auto* combo = new kit::ElidingComboBox;
    combo->setMinimumContentsLength(8);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo->addItem(longName);
    auto top = laidOut(rowPage([&](QHBoxLayout* row) { row->addWidget(combo, 1); }), QSize(240, 60));
    combo->grab();
    QCOMPARE(combo->toolTip(), longName);
    top->resize(4000, 60);
    QCoreApplication::processEvents();
    combo->grab();
    QCOMPARE(combo->toolTip(), QString());
  }
};

ZUNOR_QT_TEST(LayoutCheckTest);

#include "layout_check_test.moc"
