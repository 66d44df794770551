#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <QAbstractListModel>
#include <QLineEdit>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <vector>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/middle_cut.h"

// Long lists (hundreds of models, files or configurations) as one item view over a list model: only
// the rows in sight are drawn, and only they carry real buttons; a store change moves, inserts,
// removes or redraws single rows by their key, so the view keeps its scroll position, selection and
// focus.
namespace kit {

// A button of a row: a real button while its row is in sight.
struct RowButton {
  enum class Look {
    push,    // a push button with its text
    link,    // drawn as a link
    toggle,  // a switch showing `checked`: it keeps the row's state, a press only asks for the other
    symbol,  // one of the kit's symbols (`text` names it) in `role`, `size` high, without a frame
  };
  QString name;  // object name, so that a step presses "KEY/TEXT" or the name
  QString text;
  bool enabled = true;
  QString tooltip;
  Look look = Look::push;
  QString accessibleName;  // what a screen reader says of a switch or a symbol
  bool checked = false;
  ColourRole role = ColourRole::primary;
  int size = 16;
  bool operator==(const RowButton&) const = default;
};

inline RowButton pushButton(const QString& name, const QString& text, bool enabled = true,
                            const QString& tooltip = {}) {
  RowButton button;
  button.name = name;
  button.text = text;
  button.enabled = enabled;
  button.tooltip = tooltip;
  return button;
}
inline RowButton linkButton(const QString& name, const QString& text) {
  RowButton button = pushButton(name, text);
  button.look = RowButton::Look::link;
  return button;
}
inline RowButton toggleButton(const QString& name, bool checked, const QString& accessibleName,
                              bool enabled = true) {
  RowButton button = pushButton(name, {}, enabled);
  button.look = RowButton::Look::toggle;
  button.accessibleName = accessibleName;
  button.checked = checked;
  return button;
}
inline RowButton symbolButton(const QString& name, const QString& symbol, ColourRole role, int size,
                              const QString& accessibleName, bool enabled = true,
                              const QString& tooltip = {}) {
  RowButton button = pushButton(name, symbol, enabled, tooltip);
  button.look = RowButton::Look::symbol;
  button.accessibleName = accessibleName;
  button.role = role;
  button.size = size;
  return button;
}

struct ListRow {
  enum class Kind {
    item,    // symbol, title over subtitle, a mark, the buttons
    line,    // symbol, a name in a fixed frame, star, the subtitle on the same line, detail, badge, buttons
    card,    // a fixed card: symbol and name with the star, subtitle on two lines, detail, badge, buttons
    header,  // a section's title
  };
  QString key;  // stable identity: a model id, a file path, a configuration name
  Kind kind = Kind::item;
  QString symbol;
  ColourRole symbolRole = ColourRole::secondary;
  FontRole symbolFont = FontRole::caption;
  QString title;
  Qt::TextElideMode titleElide = Qt::ElideMiddle;
  // The list's other titles, shared by its rows: a title cut in its middle is cut as theirs are.
  std::shared_ptr<const SiblingNames> titleSiblings;
  QString subtitle;
  ColourRole subtitleRole = ColourRole::secondary;
  Qt::TextElideMode subtitleElide = Qt::ElideRight;  // an item's; a path keeps its ends
  QString mark;  // a short word before the buttons ("未検証", "登録…")
  ColourRole markRole = ColourRole::secondary;
  FontRole markFont = FontRole::caption;
  QString detail;  // a line of its own on a card, before the badge on a line
  bool star = false;
  QString starTooltip;
  QString badge;  // the badge keeps its place while hidden
  bool badgeShown = false;
  std::vector<RowButton> buttons;
  bool buttonsLeading = false;  // a row of buttons alone starts at the left
  bool divided = false;         // an item with a divider above it, unless it is the first
  bool enabled = true;          // false: half opacity, not picked
  bool pickable = false;        // the whole row is one button
  // An item's title is text to select and copy: a press on it opens it in a read-only field, and
  // the drawn title, cut to its room, comes back when the field loses the focus.
  bool titleSelectable = false;
  bool operator==(const ListRow&) const = default;
};

// The entries behind a long list whose rows are made only when the view needs one (drawn, given
// buttons, asked for): a list of thousands opens and changes without making every row's record.
// Not for cards.
class LazyRows {
 public:
  virtual ~LazyRows() = default;
  virtual int count() const = 0;
  // The key of the row at `at`, without making the row.
  virtual QString key(int at) const = 0;
  virtual ListRow row(int at) const = 0;
  // Whether the entry at `at` shows as the entry at `otherAt` of `other` does.
  virtual bool same(int at, const LazyRows& other, int otherAt) const = 0;
  // Rows of one class are as high as each other (their texts all drawn by the font's own face, say):
  // the first one made is measured for all of them. -1: the row is made and measured.
  virtual int sizeClass(int) const { return -1; }
  // True when no two rows have one key: a list of them makes a row's key only when it is asked for.
  virtual bool keysUnique() const { return false; }
  // What the rows show beside their entries (whether their buttons act, say): a row made under
  // another look is made again though its entry stayed.
  virtual int look() const { return 0; }
};

class RowListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  // The role of a change to a card's buttons alone, which are not drawn with the card.
  static constexpr int buttonsRole = Qt::UserRole + 1;

  // Brings the model to `rows` by key: rows that went are removed, rows that came inserted, moved
  // rows moved, and a row whose values changed is announced by dataChanged alone. Keys are unique.
  // A changed row that keeps its height is announced for Qt::DisplayRole, one whose height may
  // differ for Qt::SizeHintRole as well: only the latter lays the list out again.
  void setRows(std::vector<ListRow> rows);
  // The same for rows made when first needed: an entry that shows as the one in its place did is
  // not made at all.
  void setLazyRows(const std::shared_ptr<const LazyRows>& rows);
  // Brings the row at `at` to `row`, which has its key, announced as setRows would.
  void setRow(int at, ListRow row);
  // Brings the rows to the order `from` gives (the row now at `from[at]` goes to `at`), each kept as
  // it is, as setRows with the same rows in that order would; false (nothing done) where setRows
  // would move rows rather than announce their places (rows that change place differ in size).
  bool reorderRows(const std::vector<int>& from);
  // Every row, each made.
  std::vector<ListRow> rows() const;
  const ListRow& row(int at) const;
  const QString& key(int at) const;
  int rowOf(const QString& key) const;
  // The size the row at `at` is drawn at (a card's aside: the delegate gives it), measured once
  // while the row stays as it is: a long list is laid out again from what it kept.
  QSize rowSize(int at) const;
  bool isCard(int at) const;
  // Measures the rows whose height follows the list's width (a line's load failure wraps); the view
  // gives its delegate's measure.
  void setWidthMeasure(std::function<QSize(const ListRow&)> measure) { measure_ = std::move(measure); }
  // The list's width changed: the rows whose height follows it are measured again when next asked;
  // true when there are any.
  bool forgetWidthSizes();
  // The look of the lazy rows last given (see LazyRows), 0 for made rows.
  int look() const { return look_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  // A row: made, or the entry it is made from when first needed.
  struct Slot {
    mutable QString key;
    mutable std::unique_ptr<ListRow> made;
    std::shared_ptr<const LazyRows> from;
    int index = 0;
    mutable bool keyed = true;  // false: `key` is made from the entry when first asked for
  };
  // Makes the keys not made yet, for what compares every row's.
  void makeKeys() const;
  void bringTo(std::vector<Slot> wanted);
  void setRow(int at, Slot wanted);
  // Brings the row at `from` to `to` (before it) by announcing the changed places rather than a
  // move; false (nothing done) where the rows differ in size or are too many.
  bool moveInPlace(int from, int to);
  // Brings the rows to `wanted`'s order where `wanted` holds the same keys, each in its own place,
  // and every row that changes place is as large as the one it takes the place of; false (nothing
  // done) otherwise.
  bool reorderInPlace(const std::vector<Slot>& wanted);
  // Takes the row at `from` to `to`, the rows between closing up.
  void rotate(int from, int to);
  QSize measured(const ListRow& row) const;
  // The size a row of the lazy entry's class has, if one was measured.
  QSize classSize(const Slot& slot) const;
  std::vector<Slot> slots_;
  mutable std::vector<QSize> sizes_;  // invalid until measured
  mutable QHash<int, QSize> classSizes_;
  std::function<QSize(const ListRow&)> measure_;
  int look_ = 0;
};

// What a dump shows of one row: its texts, symbols and buttons as the widgets they stand for, one
// line each.
QStringList rowDumpLines(const ListRow& row);

class RowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit RowDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
  // Where an item's title is drawn in `rect`, its row's place.
  QRect titleRect(const QRect& rect, const ListRow& row) const;
  // The row whose title is open in a field over it: its drawn title stays out of the field's way.
  void setOpenTitle(const QString& key) { openTitle_ = key; }

  // The card's least size and the gap between cards; the cards of a line share its width.
  static QSize leastCardSize() { return {168, 126}; }
  static int cardGap() { return 12; }
  QSize cardSize() const { return {cardWidth_, leastCardSize().height()}; }
  // A card of `row` on its own: taller by the lines a load failure takes past its subtitle's two.
  QSize cardSize(const ListRow& row) const;
  // A card of `row` as the list shows it: as tall as the list's tallest, so that the cards of a line
  // line up and their buttons with them.
  QSize shownCardSize(const ListRow& row) const;
  void setCardWidth(int width) { cardWidth_ = std::max(width, leastCardSize().width()); }
  // The height of the list's tallest card, which every card takes; false when it was that already.
  bool setCardHeight(int height) { return std::exchange(cardHeight_, height) != height; }
  int cardHeight() const { return cardHeight_; }
  // A line of `row` at the list's width: taller by the lines a load failure takes past its first.
  QSize lineSize(const ListRow& row) const;
  // The width lines are drawn at, the viewport's; false when it was that already.
  bool setLineWidth(int width) { return std::exchange(lineWidth_, width) != width; }

 signals:
  void buttonClicked(const QString& key, const QString& button);

 private:
  // The width the row's buttons take at the right.
  int buttonsWidth(const ListRow& row) const;
  mutable QHash<QString, int> buttonWidths_;
  QString openTitle_;
  int cardWidth_ = leastCardSize().width();
  int cardHeight_ = leastCardSize().height();
  int lineWidth_ = 0;
};

class RowListView : public QListView {
  Q_OBJECT
 public:
  explicit RowListView(QWidget* parent = nullptr);
  RowListModel* rowModel() const { return model_; }
  void setRows(std::vector<ListRow> rows);
  void setLazyRows(const std::shared_ptr<const LazyRows>& rows);
  void setRow(int at, ListRow row);
  // Brings the rows at these places to these rows, each with its place's key, as setRows with every
  // other row as it stands would: a long list whose few rows changed is not compared row by row.
  void setRowsAt(std::vector<std::pair<int, ListRow>> rows);
  // The same after the rows are brought to the order `from` gives (see RowListModel::reorderRows);
  // false (nothing done) where that order cannot be taken in place.
  bool setRowsAt(const std::vector<int>& from, std::vector<std::pair<int, ListRow>> rows);
  // Cards in as many columns as the width holds, sharing it, instead of one row per line.
  void setCardLayout(bool cards);
  bool cardLayout() const { return cards_; }
  // The rows in sight (with a margin), first to last; -1, -1 when empty.
  std::pair<int, int> rowsInSight() const;
  // Cards per line at the current width.
  int cardColumns() const;
  // Asks for the height of all its rows up to `most`, beyond which it scrolls: a list that is short
  // most of the time. With `shrinks` the page may give it less, down to a few rows.
  void setFitToRows(int most, bool shrinks = false);
  QSize sizeHint() const override;
  // The read-only field a selectable title opens in while it is open, else none.
  QLineEdit* openTitle() const {
    return titleField_ != nullptr && titleField_->isVisible() ? titleField_ : nullptr;
  }

 signals:
  void picked(const QString& key);
  void buttonClicked(const QString& key, const QString& button);
  // The rows in sight changed (scrolled, resized, rows came or went).
  void sightChanged();

 protected:
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void openTitleField(const QModelIndex& index, const QRect& title);
  // The selectable title under `at`, or an empty rectangle.
  QRect selectableTitleAt(const QPoint& at) const;
  void closeTitleField();
  QLineEdit* titleField_ = nullptr;
  // Opens the buttons of the rows in sight and closes those of rows gone out of it.
  void syncEditors();
  // The cards' width for the viewport's: as many as fit at their least width, widened to fill it.
  void fitCards();
  // Gives every card the height of the tallest, worked out from the cards with a failure (the others
  // are as tall as the least); true when it changed.
  bool fitCardHeight();
  // Lines take the viewport's width: a line's failure wraps anew.
  void fitLines();

  RowListModel* model_;
  RowDelegate* delegate_;
  std::vector<QPersistentModelIndex> open_;
  bool cards_ = false;
  int fitMost_ = 0;
};

// Entries of a list kept as they are, each row made from its entry by `make` when first needed;
// `sizeClass` tells rows as high as each other (see LazyRows). The entries are shared with whoever
// holds them (the pane, for what its buttons send), never copied.
template <class Source, class Make, class Key, class SizeClass>
class EntryRows : public LazyRows {
 public:
  EntryRows(std::shared_ptr<const std::vector<Source>> entries, Make make, Key key, SizeClass sizeClass,
            int look = 0, bool keysUnique = false)
      : entries_(std::move(entries)),
        make_(std::move(make)),
        key_(std::move(key)),
        class_(std::move(sizeClass)),
        look_(look),
        unique_(keysUnique) {}
  int count() const override { return int(entries_->size()); }
  QString key(int at) const override { return key_((*entries_)[size_t(at)]); }
  ListRow row(int at) const override { return make_((*entries_)[size_t(at)]); }
  bool same(int at, const LazyRows& other, int otherAt) const override {
    const auto* kin = dynamic_cast<const EntryRows*>(&other);
    return kin != nullptr && (*entries_)[size_t(at)] == (*kin->entries_)[size_t(otherAt)];
  }
  int sizeClass(int at) const override { return class_((*entries_)[size_t(at)]); }
  int look() const override { return look_; }
  bool keysUnique() const override { return unique_; }

 private:
  std::shared_ptr<const std::vector<Source>> entries_;
  Make make_;
  Key key_;
  SizeClass class_;
  int look_;
  bool unique_;
};

// Whether no two of `names` are equal; names in order are told so without a sort.
inline bool allDifferent(std::vector<std::string_view> names) {
  if (std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end()) return true;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Shows `source`, one row per entry made by `make` (whose key `key` gives alone), in `list`;
// `shown` holds the entries shown, shared with the list, and takes `source`, which nobody changes
// afterwards (the store's own list, say: a new one replaces it). When the entries are as many as
// the rows, only those that changed are made again, each in its place under its own key: a change
// of one entry among thousands makes one row. Else the list is brought to the entries by key, each
// row made only when the view needs it. Rows made under another `look` (see LazyRows) are made
// again. `keysUnique`: no two entries have one key, which are then made only when asked for.
template <class Source, class Make, class Key, class SizeClass>
void showRows(RowListView& list, std::shared_ptr<const std::vector<Source>>& shown,
              std::shared_ptr<const std::vector<Source>> source, const Make& make, const Key& key,
              const SizeClass& sizeClass, int look = 0, bool keysUnique = false) {
  const size_t count = shown ? shown->size() : 0;
  if (source->size() == count && list.rowModel()->rowCount() == int(count) &&
      list.rowModel()->look() == look) {
    if (source == shown) return;
    std::vector<std::pair<int, ListRow>> changed;
    bool inPlace = true;
    for (size_t i = 0; i < count && inPlace; ++i) {
      if ((*source)[i] == (*shown)[i]) continue;
      ListRow row = make((*source)[i]);
      inPlace = row.key == list.rowModel()->key(int(i));
      changed.emplace_back(int(i), std::move(row));
    }
    if (inPlace) {
      for (auto& [at, row] : changed) list.setRow(at, std::move(row));
      // The rows not made again keep the entries they were made from, as these were.
      shown = std::move(source);
      return;
    }
  }
  shown = std::move(source);
  list.setLazyRows(std::make_shared<const EntryRows<Source, Make, Key, SizeClass>>(
      shown, make, key, sizeClass, look, keysUnique));
}

template <class Source, class Make, class Key, class SizeClass>
void showRows(RowListView& list, std::shared_ptr<const std::vector<Source>>& shown,
              std::vector<Source> source, const Make& make, const Key& key, const SizeClass& sizeClass,
              int look = 0, bool keysUnique = false) {
  showRows(list, shown, std::make_shared<const std::vector<Source>>(std::move(source)), make, key, sizeClass,
           look, keysUnique);
}

}  // namespace kit
