// The kit's long list: a change of rows becomes the fewest model signals by key, only the rows in
// sight carry real buttons, and clicks, Return and the buttons reach their owner with the row's key.
#include <QPaintEvent>
#include <QPainter>
#include <QPicture>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "contrast_check.h"
#include "kit/dark_palette.h"
#include "kit/font_roles.h"
#include "kit/row_list.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"
#include "kit/text_runs.h"
#include "layout_check.h"
#include "qt_test_registry.h"
#include "text_ink.h"

namespace {

kit::ListRow keyedRow(const QString& key, const QString& title = {}) {
  kit::ListRow row;
  row.key = key;
  row.title = title.isEmpty() ? QStringLiteral("Model ") + key : title;
  return row;
}

std::vector<kit::ListRow> keyedRows(const QStringList& keys) {
  std::vector<kit::ListRow> rows;
  for (const QString& key : keys) rows.push_back(keyedRow(key));
  return rows;
}

QStringList keysOf(const kit::RowListModel& model) {
  QStringList keys;
  for (const auto& row : model.rows()) keys << row.key;
  return keys;
}

// Rows of one button each, `count` of them, in a list of 400 by 300 on screen.
std::unique_ptr<kit::RowListView> buttonList(int count) {
  auto view = std::make_unique<kit::RowListView>();
  std::vector<kit::ListRow> rows;
  for (int i = 0; i < count; ++i) {
    kit::ListRow row = keyedRow(QStringLiteral("m%1").arg(i));
    row.subtitle = QStringLiteral("32B Q4_K_M");
    row.buttons.push_back(kit::pushButton(QStringLiteral("details"), QStringLiteral("Details")));
    rows.push_back(row);
  }
  view->setRows(std::move(rows));
  view->resize(400, 300);
  view->show();
  return view;
}

QStringList buttonRows(const kit::RowListView& view) {
  QStringList keys;
  for (auto* button : view.viewport()->findChildren<QPushButton*>())
    if (button->isVisible()) keys << button->parentWidget()->objectName();
  return keys;
}

// The region painted on a widget since it was made.
class PaintedRegion : public QObject {
 public:
  explicit PaintedRegion(QWidget* widget) { widget->installEventFilter(this); }
  QRegion painted;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

// Entries named by `keys`, each a row of its own; counts the keys it is asked for.
class CountedRows : public kit::LazyRows {
 public:
  CountedRows(QStringList keys, bool unique) : keys_(std::move(keys)), unique_(unique) {}
  int count() const override { return int(keys_.size()); }
  QString key(int at) const override {
    ++asked;
    return keys_[at];
  }
  kit::ListRow row(int at) const override { return keyedRow(keys_[at]); }
  bool same(int at, const kit::LazyRows& other, int otherAt) const override {
    const auto* kin = dynamic_cast<const CountedRows*>(&other);
    return kin != nullptr && keys_[at] == kin->keys_[otherAt];
  }
  bool keysUnique() const override { return unique_; }
  mutable int asked = 0;

 private:
  QStringList keys_;
  bool unique_;
};

}  // namespace

class RowListTest : public QObject {
  Q_OBJECT

 private slots:
  void changesByKey_data() {
    QTest::addColumn<QStringList>("from");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QString>("retitled");      // a key whose title changes too
    QTest::addColumn<QList<int>>("announced");  // inserted, removed, moved, changed
    QTest::newRow("nothing changed") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"} << QString()
                                     << QList<int>{0, 0, 0, 0};
    QTest::newRow("one came below") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c", "d"}
                                    << QString() << QList<int>{1, 0, 0, 0};
    QTest::newRow("a run went") << QStringList{"a", "b", "c", "d"} << QStringList{"a", "d"} << QString()
                                << QList<int>{0, 1, 0, 0};
    QTest::newRow("a search widened")
        << QStringList{"b"} << QStringList{"a", "b", "c", "d"} << QString() << QList<int>{2, 0, 0, 0};
    // Rows of one size reordered take their new order place by place, announced as runs of the
    // places whose row changed.
    QTest::newRow("the last moved to the top")
        << QStringList{"a", "b", "c", "d"} << QStringList{"d", "a", "b", "c"} << QString()
        << QList<int>{0, 0, 0, 1};
    QStringList forty;
    for (int i = 0; i < 40; ++i) forty << QStringLiteral("k%1").arg(i);
    QStringList lastFirst = forty;
    lastFirst.move(39, 0);
    QTest::newRow("the last of forty moved to the top")
        << forty << lastFirst << QString() << QList<int>{0, 0, 0, 1};
    // Two far apart traded places: the rows between keep theirs and are not announced.
    QStringList traded = forty;
    traded.swapItemsAt(2, 38);
    QTest::newRow("two of forty far apart traded places")
        << forty << traded << QString() << QList<int>{0, 0, 0, 2};
    // The recent ones first: one more comes to the top, the oldest goes back to its sorted place.
    QStringList recent = forty;
    recent.move(30, 0);
    recent.move(3, 25);
    QTest::newRow("a recent one in front, the oldest back among the others")
        << forty << recent << QString() << QList<int>{0, 0, 0, 2};
    QTest::newRow("one changed its title") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
                                           << QStringLiteral("b") << QList<int>{0, 0, 0, 1};
    QTest::newRow("all at once") << QStringList{"a", "b", "c", "d"} << QStringList{"c", "e", "a", "f"}
                                 << QStringLiteral("a") << QList<int>{2, 2, 0, 3};
  }
  void changesByKey() {
    QFETCH(QStringList, from);
    QFETCH(QStringList, to);
    QFETCH(QString, retitled);
    QFETCH(QList<int>, announced);
    kit::RowListModel model;
    model.setRows(keyedRows(from));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    auto wanted = keyedRows(to);
    for (auto& row : wanted)
      if (row.key == retitled) row.title = QStringLiteral("renamed");
    model.setRows(wanted);
    QCOMPARE(keysOf(model), to);
    QCOMPARE(
        (QList<int>{int(inserted.count()), int(removed.count()), int(moved.count()), int(changed.count())}),
        announced);
    QCOMPARE(reset.count(), 0);
    if (!retitled.isEmpty()) QCOMPARE(model.row(model.rowOf(retitled)).title, QStringLiteral("renamed"));
  }

  // A row is as high as its texts draw in every font they fall back to: a name of Latin with
  // underscores and Japanese draws its Japanese in a taller font than the window's own, and the row
  // grows by as much rather than cut it or run into the next line.
  void rowsGrowWithTheirDrawnText_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("inSubtitle");
    QTest::addColumn<int>("font");  // the role the text is drawn in
    QTest::newRow("header") << int(kit::ListRow::Kind::header) << false << int(kit::FontRole::headline);
    QTest::newRow("item title") << int(kit::ListRow::Kind::item) << false << int(kit::FontRole::body);
    QTest::newRow("item subtitle") << int(kit::ListRow::Kind::item) << true << int(kit::FontRole::caption);
  }
  void rowsGrowWithTheirDrawnText() {
    QFETCH(int, kind);
    QFETCH(bool, inSubtitle);
    QFETCH(int, font);
    const QString plain = QStringLiteral("Model a");
    const QString mixed = QStringLiteral("gpu_name \u65e5\u672c\u8a9e\u306e\u30e2\u30c7\u30eb");
    const QFont drawn = kit::font(kit::FontRole(font));
    const int taller = kit::lineHeight(drawn, mixed) - kit::lineHeight(drawn, plain);
    if (taller <= 0) QSKIP("the fonts here draw the mixed name no taller than plain Latin");
    kit::RowDelegate delegate;
    auto height = [&](const QString& text) {
      kit::ListRow row = keyedRow(QStringLiteral("a"), plain);
      row.kind = kit::ListRow::Kind(kind);
      row.subtitle = plain;
      (inSubtitle ? row.subtitle : row.title) = text;
      kit::RowListModel model;
      model.setRows({row});
      return delegate.sizeHint(QStyleOptionViewItem(), model.index(0)).height();
    };
    QVERIFY2(height(mixed) - height(plain) >= taller,
             qPrintable(QStringLiteral("%1 against %2, the text %3 taller")
                            .arg(height(mixed))
                            .arg(height(plain))
                            .arg(taller)));
  }

  // A row's title is drawn on one line, its first, and cut as it is drawn: a tab or a lone "\r"
  // shows as a space, and is measured as one (a tab measured at its tab stop cut a title that fits).
  void titleCutAsDrawn_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a tab") << QStringLiteral("qwen3\tcoder 30B") << QStringLiteral("qwen3 coder 30B");
    QTest::newRow("a lone return") << QStringLiteral("qwen3\rcoder 30B") << QStringLiteral("qwen3 coder 30B");
    QTest::newRow("the first line") << QStringLiteral("qwen3 coder\n30B") << QStringLiteral("qwen3 coder");
    QTest::newRow("the first of CR LF lines")
        << QStringLiteral("qwen3 coder\r\n30B") << QStringLiteral("qwen3 coder ");
  }
  void titleCutAsDrawn() {
    QFETCH(QString, title);
    QFETCH(QString, shown);
    const QFont body = kit::font(kit::FontRole::body);
    kit::ListRow row = keyedRow(QStringLiteral("a"), title);
    kit::RowListModel model;
    model.setRows({row});
    kit::RowDelegate delegate;
    QStyleOptionViewItem option;
    // Room for the shown text and a pixel (an item's title has the row less its insets).
    option.rect = QRect(0, 0, int(std::ceil(kit::keptWidth(body, shown))) + 12 + 1, 40);
    QImage like(1, 1, QImage::Format_ARGB32_Premultiplied);
    QString drawn;
    for (const kit::TextRun& run :
         kit::recordTextRuns(&like, [&](QPainter* p) { delegate.paint(p, option, model.index(0)); }))
      drawn += run.text;
    QCOMPARE(drawn, shown);
  }

  // A card draws its subtitle in at most two lines, cut in the middle when longer, and its detail
  // below them. A subtitle with emoji is measured from its graphemes' advances, not wrapped by Qt:
  // at every length from one grapheme to four lines' worth, its ink keeps within two lines (and
  // reaches the second when the text is longer than two), and the detail's ink starts below it.
  void cardSubtitleKeepsToTwoLines_data() {
    QTest::addColumn<QString>("unit");
    QTest::newRow("emoji and han") << QStringLiteral("🦙🚀模型🔥✨🧠");
    QTest::newRow("emoji and spaces") << QStringLiteral("🦙 🚀  model ✨ ");
    QTest::newRow("latin beside emoji") << QStringLiteral("qwen2.5_coder🔥AV ");
  }
  void cardSubtitleKeepsToTwoLines() {
    QFETCH(QString, unit);
    const QFont caption = kit::font(kit::FontRole::caption);
    const QStringList graphemes = kit::graphemes(unit.repeated(20));
    const int line = kit::lineSpacing(caption, unit);
    const int inner = kit::RowDelegate::leastCardSize().width() - 24;
    kit::RowDelegate delegate;
    auto render = [&](const QString& subtitle, const QString& detail) {
      kit::ListRow row = keyedRow(QStringLiteral("a"));
      row.kind = kit::ListRow::Kind::card;
      row.title.clear();
      row.subtitle = subtitle;
      row.detail = detail;
      kit::RowListModel model;
      model.setRows({row});
      QImage image(kit::RowDelegate::leastCardSize(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::white);
      QPainter painter(&image);
      QStyleOptionViewItem option;
      option.rect = image.rect();
      delegate.paint(&painter, option, model.index(0));
      return image;
    };
    // The rows where two pictures differ: the first and the last, or none.
    auto inkRows = [](const QImage& a, const QImage& b) -> std::pair<int, int> {
      int first = -1;
      int last = -1;
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
          if (a.pixel(x, y) != b.pixel(x, y)) {
            if (first < 0) first = y;
            last = y;
            break;
          }
      return {first, last};
    };
    const QImage empty = render({}, {});
    const QString detail = QStringLiteral("detail");
    QString text;
    for (const QString& grapheme : graphemes) {
      text += grapheme;
      const double natural = QFontMetricsF(caption).horizontalAdvance(text);
      if (natural > 4 * inner) break;
      const QImage subtitle = render(text, {});
      const auto [top, bottom] = inkRows(empty, subtitle);
      if (top < 0) continue;  // only white space so far
      const QString at = QStringLiteral("%1 graphemes, %2 px wide, ink rows %3-%4, lines of %5")
                             .arg(text.size())
                             .arg(natural)
                             .arg(top)
                             .arg(bottom)
                             .arg(line);
      QVERIFY2(bottom - top < 2 * line + line / 2, qPrintable(at));
      if (natural > 3 * inner) QVERIFY2(bottom - top > line, qPrintable(at));
      const auto [detailTop, detailBottom] = inkRows(subtitle, render(text, detail));
      QVERIFY2(detailTop > bottom, qPrintable(at + QStringLiteral(", the detail from %1").arg(detailTop)));
    }
  }

  // A card's translucent fill is drawn from a picture kept per size and colour where the painter
  // draws pictures as they are: over any ground, at any place, at two widths and in both
  // appearances one after the other, the very pixels of the card recorded on a device that takes
  // no picture and played back on the same ground.
  void aCardIsDrawnAlikeOverAnyGround() {
    kit::RowDelegate delegate;
    kit::ListRow row = keyedRow(QStringLiteral("a"));
    row.kind = kit::ListRow::Kind::card;
    row.title.clear();
    kit::RowListModel model;
    model.setRows({row});
    QImage ground(420, 170, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < ground.height(); ++y)
      for (int x = 0; x < ground.width(); ++x)
        ground.setPixel(x, y, qRgb(x * 7 % 256, y * 5 % 256, x * y % 256));
    for (const QPalette& palette :
         {QGuiApplication::palette(), kit::darkPalette(QGuiApplication::palette())}) {
      for (const int width : {168, 231}) {
        for (const QPoint at : {QPoint(0, 0), QPoint(13, 7)}) {
          delegate.setCardWidth(width);
          QStyleOptionViewItem option;
          option.rect = QRect(at, delegate.cardSize());
          option.palette = palette;
          QImage drawn = ground;
          {
            QPainter painter(&drawn);
            delegate.paint(&painter, option, model.index(0));
          }
          QPicture recorded;
          {
            QPainter painter(&recorded);
            delegate.paint(&painter, option, model.index(0));
          }
          QImage played = ground;
          {
            QPainter painter(&played);
            recorded.play(&painter);
          }
          QVERIFY2(drawn == played,
                   qPrintable(QStringLiteral("width %1 at %2,%3").arg(width).arg(at.x()).arg(at.y())));
          QVERIFY(drawn != ground);
        }
      }
    }
  }

  // A first list of rows whose keys are unique opens without making one key; each is made when
  // asked for, and the list then changes by key as before: a rename in place, a row that came, rows
  // that swapped places.
  // Keys that may repeat are all made at once and told apart.
  void keysMadeWhenAsked_data() {
    QTest::addColumn<bool>("unique");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("next");
    QTest::addColumn<int>("askedAtOpen");
    QTest::addColumn<QStringList>("after");
    const QStringList abc{"a", "b", "c"};
    QTest::newRow("unique, one renamed")
        << true << abc << QStringList{"a", "x", "c"} << 0 << QStringList{"a", "x", "c"};
    QTest::newRow("unique, one came")
        << true << abc << QStringList{"a", "b", "n", "c"} << 0 << QStringList{"a", "b", "n", "c"};
    QTest::newRow("unique, two swapped")
        << true << abc << QStringList{"a", "c", "b"} << 0 << QStringList{"a", "c", "b"};
    QTest::newRow("may repeat") << false << QStringList{"a", "a", "b"} << QStringList{"a", "a", "x"} << 3
                                << QStringList{"a", QStringLiteral("a") + QChar(0x1f) + "1", "x"};
  }
  void keysMadeWhenAsked() {
    QFETCH(bool, unique);
    QFETCH(QStringList, first);
    QFETCH(QStringList, next);
    QFETCH(int, askedAtOpen);
    QFETCH(QStringList, after);
    kit::RowListModel model;
    auto opened = std::make_shared<const CountedRows>(first, unique);
    model.setLazyRows(opened);
    QCOMPARE(model.rowCount(), int(first.size()));
    QCOMPARE(opened->asked, askedAtOpen);
    QCOMPARE(model.rowOf(first.last()), int(first.size()) - 1);
    // A row kept under its key is followed there (a selection, an open button).
    const QPersistentModelIndex b(model.index(int(first.indexOf(QStringLiteral("b")))));
    model.setLazyRows(std::make_shared<const CountedRows>(next, unique));
    QCOMPARE(keysOf(model), after);
    if (after.contains(QStringLiteral("b"))) QCOMPARE(b.row(), int(after.indexOf(QStringLiteral("b"))));
    for (int at = 0; at < int(after.size()); ++at) QCOMPARE(model.key(at), after[at]);
  }

  void aRepeatedKeyIsToldApart() {
    kit::RowListModel model;
    model.setRows(keyedRows({"lab/qwen", "lab/qwen", "x"}));
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.rowOf(QStringLiteral("lab/qwen")), 0);
    QVERIFY(model.row(1).key != model.row(0).key);
  }

  void onlyRowsInSightHaveButtons() {
    auto view = buttonList(500);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QTRY_VERIFY(!buttonRows(*view).isEmpty());
    QStringList shown = buttonRows(*view);
    QVERIFY2(shown.size() < 30, qPrintable(QString::number(shown.size())));
    QVERIFY(shown.contains(QStringLiteral("m0")));
    view->scrollToBottom();
    QCoreApplication::processEvents();
    shown = buttonRows(*view);
    QVERIFY(shown.size() < 30);
    QVERIFY(shown.contains(QStringLiteral("m499")));
    QVERIFY(!shown.contains(QStringLiteral("m0")));
  }

  // A row whose button changes its words is painted again where it is, the other rows are left as
  // they were; a row that changes its height moves the rows under it.
  void aChangedRowIsRedrawnInPlace() {
    auto view = buttonList(40);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("m1")));
    QTest::qWait(50);
    auto rows = view->rowModel()->rows();
    const QRect second = view->visualRect(view->rowModel()->index(1));
    const QRect third = view->visualRect(view->rowModel()->index(2));
    PaintedRegion painted(view->viewport());
    rows[1].buttons[0].text = QStringLiteral("Details…");
    view->setRows(rows);
    QTRY_VERIFY(!painted.painted.isEmpty());
    QCoreApplication::processEvents();
    QVERIFY2(second.contains(painted.painted.boundingRect()),
             qPrintable(QStringLiteral("%1 %2")
                            .arg(painted.painted.boundingRect().y())
                            .arg(painted.painted.boundingRect().height())));
    auto* button = view->viewport()->findChild<QWidget*>(QStringLiteral("m1"))->findChild<QPushButton*>();
    QCOMPARE(button->text(), QStringLiteral("Details…"));

    rows[1].subtitle.clear();
    view->setRows(rows);
    QTRY_VERIFY(view->visualRect(view->rowModel()->index(2)).top() < third.top());
  }

  // A card with a long load failure beside plain ones: the cards of a line are one height, the
  // tallest's, and their Load buttons stand on one bottom edge; however the failure came, went or
  // wrapped anew.
  void cardsOfALineAreOneHeight_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("set with the list") << QString();
    QTest::newRow("a card fails") << QStringLiteral("fail");
    QTest::newRow("the tallest recovers") << QStringLiteral("recover");
    QTest::newRow("the list's width changes") << QStringLiteral("narrow");
  }
  void cardsOfALineAreOneHeight() {
    QFETCH(QString, change);
    auto card = [](const QString& key, const QString& failure) {
      kit::ListRow row = keyedRow(key);
      row.kind = kit::ListRow::Kind::card;
      row.subtitle = failure.isEmpty() ? QStringLiteral("32B Q4_K_M") : failure;
      row.subtitleRole = failure.isEmpty() ? kit::ColourRole::secondary : kit::ColourRole::error;
      row.detail = QStringLiteral("R9700 + Apple M2 Max");
      row.buttons.push_back(kit::pushButton(QStringLiteral("load"), QStringLiteral("Load")));
      return row;
    };
    const QString longFailure = QStringLiteral(
        "Load failed: /home/user/.local/share/pimlax/configurations/a-long-name/settings.json: "
        "unexpected character at line 3, column 1; the file was left unchanged");
    // Three lines, where the long one takes four.
    const QString shortFailure =
        QStringLiteral("Load failed: the model file was not found at /mnt/models/qwen.gguf");
    std::vector<kit::ListRow> rows{card(QStringLiteral("a"), {}), card(QStringLiteral("b"), longFailure),
                                   card(QStringLiteral("c"), {}), card(QStringLiteral("d"), shortFailure)};
    if (change == QStringLiteral("fail")) rows[1] = card(QStringLiteral("b"), {});
    kit::RowListView view;
    view.setCardLayout(true);
    view.setRows(rows);
    view.resize(change == QStringLiteral("narrow") ? 900 : 400, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_VERIFY(view.viewport()->findChild<QWidget*>(QStringLiteral("d")));
    if (change == QStringLiteral("fail")) {
      rows[1] = card(QStringLiteral("b"), longFailure);
      view.setRow(1, rows[1]);
    } else if (change == QStringLiteral("recover")) {
      rows[1] = card(QStringLiteral("b"), {});
      view.setRow(1, rows[1]);
    } else if (change == QStringLiteral("narrow")) {
      view.resize(400, 600);
    }
    QCoreApplication::processEvents();
    QTest::qWait(0);
    QCoreApplication::processEvents();
    const auto* delegate = qobject_cast<const kit::RowDelegate*>(view.itemDelegate());
    QVERIFY(delegate);
    int tallest = 0;
    for (const auto& row : rows) tallest = std::max(tallest, delegate->cardSize(row).height());
    // The fixture shows the fault only where a failure makes its card taller than a plain one.
    QVERIFY2(tallest > kit::RowDelegate::leastCardSize().height(), qPrintable(QString::number(tallest)));
    QCOMPARE(view.cardColumns(), 2);
    std::vector<int> buttonBottoms;
    for (int at = 0; at < int(rows.size()); ++at) {
      const QRect cell = view.visualRect(view.rowModel()->index(at));
      QVERIFY2(
          cell.height() == tallest,
          qPrintable(
              QStringLiteral("card %1: %2 high, the tallest %3").arg(at).arg(cell.height()).arg(tallest)));
      QTRY_VERIFY(view.viewport()->findChild<QWidget*>(rows[size_t(at)].key));
      const QWidget* buttons = view.viewport()->findChild<QWidget*>(rows[size_t(at)].key);
      QVERIFY(cell.contains(buttons->geometry()));
      buttonBottoms.push_back(cell.bottom() - buttons->geometry().bottom());
    }
    QVERIFY(std::ranges::all_of(buttonBottoms, [&](int gap) { return gap == buttonBottoms.front(); }));
  }

  // A line of the list view with a load failure keeps what failed, why and whether the file was
  // changed: the line grows by the lines the failure takes, only the file it names cut in its
  // middle, in the failure's own ink on whatever lies under it; its name, its detail and its Load
  // button stay on its first line, as on the lines beside it. A line without a failure keeps its
  // one line's height. Judged by the layout check's failure cuts over what the list drew.
  void aLineKeepsWhatItsFailureSays_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("narrowed");
    const QString latin = QStringLiteral(
        "Load failed: /home/user/.local/share/pimlax/configurations/Llama-3.1-70B-Instruct-long-name/"
        "settings.json: unexpected character at line 3, column 1; the file was left unchanged");
    QTest::newRow("Latin path") << latin << false << false;
    QTest::newRow("Japanese path")
        << QStringLiteral(
               "Load できません：/home/ユーザー/.local/share/pimlax/構成/東京の会話モデル/"
               "settings.json: 3 行 1 列に予期しない文字があります。ファイルは変更していません")
        << false << false;
    QTest::newRow("Arabic path")
        << QStringLiteral(
               "Load failed: /mnt/models/قاعدة/عربي/Llama-3.1-عربي-70B-Q4_K_M-00001-of-"
               "00002.gguf: model file not found; the file was left unchanged")
        << false << false;
    QTest::newRow("selected") << latin << true << false;
    QTest::newRow("the list narrowed") << latin << false << true;
    QTest::newRow("no failure") << QString() << false << false;
    QTest::newRow("no failure, selected") << QString() << true << false;
  }
  void aLineKeepsWhatItsFailureSays() {
    QFETCH(QString, failure);
    QFETCH(bool, selected);
    QFETCH(bool, narrowed);
    auto line = [](const QString& key, const QString& failed) {
      kit::ListRow row = keyedRow(key, QStringLiteral("Llama 3.1 70B ") + key);
      row.kind = kit::ListRow::Kind::line;
      row.symbol = QStringLiteral("text.bubble");
      row.subtitle = failed.isEmpty() ? QStringLiteral("Llama 3.1 70B Instruct Q4_K_M") : failed;
      row.subtitleRole = failed.isEmpty() ? kit::ColourRole::secondary : kit::ColourRole::error;
      row.detail = QStringLiteral("R9700 + Apple M2 Max");
      row.star = key == QStringLiteral("a");
      row.badge = QStringLiteral("Last");
      row.badgeShown = key == QStringLiteral("a");
      row.buttons.push_back(kit::pushButton(QStringLiteral("load"), QStringLiteral("Load")));
      return row;
    };
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new kit::RowListView;
    column->addWidget(view);
    view->setRows(
        {line(QStringLiteral("a"), {}), line(QStringLiteral("b"), failure), line(QStringLiteral("c"), {})});
    const QSize window(760, 400);
    page.resize(narrowed ? QSize(1300, 400) : window);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    if (narrowed) {
      QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("c")));
      page.resize(window);
    }
    if (selected) view->setCurrentIndex(view->rowModel()->index(1));
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("c")));
    QCoreApplication::processEvents();

    const std::vector<text_ink::Run> texts = text_ink::drawnTexts(&page);
    const QStringList problems = layout_check::check(&page, window, texts);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QStringList low;
    for (const QString& reading : contrast_check::check(&page, false, texts))
      if (reading.startsWith(QLatin1String("low-contrast"))) low << reading;
    QVERIFY2(low.isEmpty(), qPrintable(low.join(QLatin1Char('\n'))));

    const QRect plain = view->visualRect(view->rowModel()->index(0));
    const QRect shown = view->visualRect(view->rowModel()->index(1));
    QCOMPARE(view->visualRect(view->rowModel()->index(2)).height(), plain.height());
    if (failure.isEmpty())
      QCOMPARE(shown.height(), plain.height());
    else
      QVERIFY2(shown.height() > plain.height(),
               qPrintable(QStringLiteral("%1 high beside %2").arg(shown.height()).arg(plain.height())));
    // The Load button stands on the first line, as the plain line's does.
    const QWidget* plainButtons = view->viewport()->findChild<QWidget*>(QStringLiteral("a"));
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("b")));
    const QWidget* buttons = view->viewport()->findChild<QWidget*>(QStringLiteral("b"));
    QCOMPARE(buttons->geometry().top() - shown.top(), plainButtons->geometry().top() - plain.top());

    double title = -1;
    double firstFailure = -1;
    for (const text_ink::Run& run : texts) {
      if (run.widget != view->viewport()) continue;
      // Each text within its own line: none cut off by the line's edge.
      const QRectF box = run.box.adjusted(0, 1, 0, -1);
      QVERIFY2(std::ranges::any_of(std::array{plain, shown, view->visualRect(view->rowModel()->index(2))},
                                   [&](const QRect& rect) { return QRectF(rect).contains(box); }),
               qPrintable(run.text));
      if (!shown.contains(run.box.center().toPoint())) continue;
      if (run.text.contains(QStringLiteral("70B b")))
        title = run.baseline;
      else if (!run.text.contains(QStringLiteral("R9700")) &&
               (firstFailure < 0 || run.baseline < firstFailure))
        firstFailure = run.baseline;
    }
    // What failed reads beside the configuration's name.
    if (!failure.isEmpty())
      QVERIFY2(std::abs(title - firstFailure) <= 1, qPrintable(QString::number(firstFailure)));
  }

  // Rows that shift a few places are drawn again where their places changed, no other row; the
  // selection, the current row and each row's buttons stay with their row, and a button clicked at
  // the new place reports its own row.
  void aShortMoveRedrawsTheShiftedPlacesOnly() {
    auto view = buttonList(40);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("m3")));
    QTest::qWait(50);
    kit::RowListModel* model = view->rowModel();
    view->setCurrentIndex(model->index(3));
    QCOMPARE(view->selectionModel()->selectedRows(), QModelIndexList{model->index(3)});
    const QPersistentModelIndex second = model->index(1);
    QRect shifted;
    for (int at = 0; at <= 3; ++at) shifted |= view->visualRect(model->index(at));
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    PaintedRegion painted(view->viewport());
    auto rows = model->rows();
    std::rotate(rows.begin(), rows.begin() + 3, rows.begin() + 4);
    view->setRows(rows);
    QTRY_VERIFY(!painted.painted.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(keysOf(*model).mid(0, 5), (QStringList{"m3", "m0", "m1", "m2", "m4"}));
    QCOMPARE(moved.count(), 0);
    QVERIFY2(shifted.contains(painted.painted.boundingRect()),
             qPrintable(QStringLiteral("%1 %2")
                            .arg(painted.painted.boundingRect().y())
                            .arg(painted.painted.boundingRect().height())));
    QCOMPARE(view->currentIndex(), model->index(0));
    QCOMPARE(view->selectionModel()->selectedRows(), QModelIndexList{model->index(0)});
    QCOMPARE(second.row(), 2);
    QSignalSpy buttons(view.get(), &kit::RowListView::buttonClicked);
    for (int at = 0; at <= 4; ++at) {
      const QString key = model->row(at).key;
      auto* strip = view->viewport()->findChild<QWidget*>(key);
      QVERIFY2(strip, qPrintable(key));
      QVERIFY2(view->visualRect(model->index(at)).contains(strip->geometry()), qPrintable(key));
      auto* button = strip->findChild<QPushButton*>();
      QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
      QCOMPARE(buttons.takeFirst(), (QList<QVariant>{key, QStringLiteral("details")}));
    }
  }

  // Rows far apart that trade places are drawn again at those places alone: the rows between, in
  // sight, are not, and the selection and each row's buttons stay with their row.
  void aLongReorderRedrawsTheChangedPlacesOnly() {
    auto view = buttonList(40);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("m2")));
    QTest::qWait(50);
    kit::RowListModel* model = view->rowModel();
    view->setCurrentIndex(model->index(2));
    const QRect place = view->visualRect(model->index(2));
    QVERIFY(view->visualRect(model->index(3)).intersects(view->viewport()->rect()));
    QVERIFY(!view->visualRect(model->index(38)).intersects(view->viewport()->rect()));
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    PaintedRegion painted(view->viewport());
    auto rows = model->rows();
    std::swap(rows[2], rows[38]);
    view->setRows(rows);
    QTRY_VERIFY(!painted.painted.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(keysOf(*model).mid(1, 3), (QStringList{"m1", "m38", "m3"}));
    QCOMPARE(moved.count(), 0);
    QVERIFY2(place.contains(painted.painted.boundingRect()),
             qPrintable(QStringLiteral("%1 %2")
                            .arg(painted.painted.boundingRect().y())
                            .arg(painted.painted.boundingRect().height())));
    QCOMPARE(view->selectionModel()->selectedRows(), QModelIndexList{model->index(38)});
    QSignalSpy buttons(view.get(), &kit::RowListView::buttonClicked);
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("m38")));
    auto* strip = view->viewport()->findChild<QWidget*>(QStringLiteral("m38"));
    QVERIFY(place.contains(strip->geometry()));
    auto* button = strip->findChild<QPushButton*>();
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    QCOMPARE(buttons.takeFirst(), (QList<QVariant>{QStringLiteral("m38"), QStringLiteral("details")}));
  }

  void clicksReachTheOwnerWithTheKey() {
    auto view = buttonList(3);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QSignalSpy buttons(view.get(), &kit::RowListView::buttonClicked);
    QSignalSpy picked(view.get(), &kit::RowListView::picked);
    QTRY_VERIFY(view->viewport()->findChild<QWidget*>(QStringLiteral("m1")));
    view->viewport()->findChild<QWidget*>(QStringLiteral("m1"))->findChild<QPushButton*>()->click();
    QCOMPARE(buttons.count(), 1);
    QCOMPARE(buttons.at(0), (QList<QVariant>{QStringLiteral("m1"), QStringLiteral("details")}));
    // Rows that are not one button are not picked by a click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->rowModel()->index(0)).center());
    QCOMPARE(picked.count(), 0);

    // A row that is one button: a click or Return picks it; a disabled one neither.
    std::vector<kit::ListRow> files{keyedRow(QStringLiteral("file:/a.gguf")),
                                    keyedRow(QStringLiteral("file:/b.gguf"))};
    for (auto& row : files) row.pickable = true;
    files[1].enabled = false;
    view->setRows(files);
    QCoreApplication::processEvents();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->rowModel()->index(0)).center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->rowModel()->index(1)).center());
    view->setFocus();
    view->setCurrentIndex(view->rowModel()->index(0));
    QTest::keyClick(view.get(), Qt::Key_Return);
    QCOMPARE(picked.count(), 2);
    QCOMPARE(picked.at(0).at(0).toString(), QStringLiteral("file:/a.gguf"));
    QCOMPARE(picked.at(1).at(0).toString(), QStringLiteral("file:/a.gguf"));
  }
};

ZUNOR_QT_TEST(RowListTest);
#include "row_list_test.moc"
