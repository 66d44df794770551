/*
 * A one-line text editor built on a plain QWidget, with QLineEdit's look and habits, that moves
 * over and deletes each emoji whole. Keys, clipboard, menu and committed input reach edit(), which
 * keeps the undo step and lets changed() lay the line out again and then emit the signals; moves
 * of the cursor alone end in cursorMoved(). relayout() leaves one of two layouts behind, pieces_
 * or layout_, and measuring, hit testing and painting each branch on which one is set, so it has
 * to run after any change to the text, the composition or the font. Cursor and anchor are UTF-16
 * offsets into text_, which does not hold the text being composed. Painting settles the horizontal
 * scroll that mouse positions are then read against.
 */
#include "kit/text_field.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/text_drawing.h"
#include "kit/text_memo.h"
#include "unicode/graphemes.h"

namespace kit {

namespace {

// QLineEdit's margins between its contents rectangle and its line.
constexpr int horizontalMargin = 2;

// The underscore is not listed, so "foo_bar" is one word to nextWord() and previousWord(). White
// space is not listed either: the callers test for it separately, because they skip it differently
// from a run of separators.
bool wordSeparator(QChar c) {
  switch (c.unicode()) {
    case '.':
    case ',':
    case '?':
    case '!':
    case '@':
    case '#':
    case '$':
    case ':':
    case ';':
    case '-':
    case '<':
    case '>':
    case '[':
    case ']':
    case '(':
    case ')':
    case '{':
    case '}':
    case '=':
    case '/':
    case '+':
    case '%':
    case '&':
    case '^':
    case '*':
    case '\'':
    case '"':
    case '`':
    case '~':
    case '|':
    case '\\':
      return true;
    default:
      return false;
  }
}

// The height QLineEdit gives its line for `text`: its glyphs' ink, never less than the font's line.
// A text with emoji is measured by its distinct graphemes (each stands on the baseline), its emoji
// apart and kept: measuring the whole text would decode each emoji's picture at every key.
int inkHeight(const QFont& font, const QString& text) {
  // Kept by font and text, one memo per thread, so no lock is needed around it.
  thread_local TextMemo<QRectF> inks;
  auto ink = [&](const QString& part) {
    return inks.get({font, part}, [&] { return QFontMetricsF(font).boundingRect(part); });
  };
  const int own = QFontMetrics(font).height();
  if (!hasEmoji(text)) return std::max(own, QFontMetrics(font).boundingRect(text).height());
  const auto [emoji, rest] = emojiApart(text);
  QRectF box = ink(emoji);
  if (!rest.isEmpty()) {
    const QRectF other = QFontMetricsF(font).boundingRect(rest);
    // Both boxes are measured from the same baseline at y = 0, so the line's ink runs from the
    // higher top to the lower bottom. An emoji from -14 to 4 beside letters from -11 to 5 gives
    // -14 to 5, a height of 19. Only the height is used afterwards, hence the width of 1.
    const qreal top = std::min(box.top(), other.top());
    const qreal bottom = std::max(box.bottom(), other.bottom());
    box = QRectF(0, top, 1, bottom - top);
  }
  return std::max(own, int(std::lround(box.height())));
}

// Gives screen readers the field's text as its value; name, description and the rest come from the
// base class. The cast in text() relies on accessibleField() creating this only for a TextField.
class AccessibleField : public QAccessibleWidget {
 public:
  explicit AccessibleField(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return static_cast<TextField*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

// Qt calls the factory with the class name from the meta-object, namespace included, and then with
// those of its base classes, so a subclass of TextField is served too. Returning null lets Qt go
// on to its other factories.
QAccessibleInterface* accessibleField(const QString& className, QObject* object) {
  if (className == QLatin1String("kit::TextField") && object && object->isWidgetType())
    return new AccessibleField(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

TextField::TextField(const QString& text, QWidget* parent) : QWidget(parent) {
  // A static initializer runs once per process, so the factory is installed with the first field
  // and not again for each one.
  static const bool installed = [] {
    QAccessible::installFactory(accessibleField);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAttribute(Qt::WA_MacShowFocusRect);
  setCursor(Qt::IBeamCursor);
  setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed, QSizePolicy::LineEdit));
  setBackgroundRole(QPalette::Base);
  // Qt may merge several quick keystrokes into one event; keyPressEvent() inserts the event's
  // whole text, so none is lost.
  setAttribute(Qt::WA_KeyCompression);
  text_ = text;
  cursor_ = anchor_ = int(text_.size());
  relayout();
}

TextField::~TextField() = default;

// The program's way to replace the text: it drops the composition and the undo history, puts the
// cursor at the end and emits textChanged only if the text differs. It does not emit textEdited or
// set modifiedSinceFocus_, so it causes no editingFinished when the focus leaves.
void TextField::setText(const QString& text) {
  preedit_.clear();
  preeditFormats_.clear();
  const bool differs = text != text_;
  text_ = text;
  cursor_ = anchor_ = int(text_.size());
  undo_.clear();
  redo_.clear();
  typingOpen_ = false;
  relayout();
  update();
  if (differs) emit textChanged(text_);
}

// The placeholder is in neither layout; lineRect() and paintEvent() read it directly, so a repaint
// is enough.
void TextField::setPlaceholderText(const QString& text) {
  if (placeholder_ == text) return;
  placeholder_ = text;
  update();
}

void TextField::setCursorPosition(int position) { moveTo(std::clamp(position, 0, int(text_.size())), false); }

QString TextField::selectedText() const {
  return text_.mid(std::min(cursor_, anchor_), std::abs(cursor_ - anchor_));
}

int TextField::selectionStart() const { return hasSelectedText() ? std::min(cursor_, anchor_) : -1; }

// The cursor ends at start + length and the anchor stays at start, so a negative length selects
// backward: start 5 and length -3 give anchor 5, cursor 2. The start is clamped before the length
// is added: start -2 and length 4 select 0 to 4.
void TextField::setSelection(int start, int length) {
  const int size = int(text_.size());
  start = std::clamp(start, 0, size);
  const int end = std::clamp(start + length, 0, size);
  typingOpen_ = false;
  anchor_ = start;
  cursor_ = end;
  cursorMoved();
}

void TextField::insert(const QString& text) {
  replaceSelection(text, Edit::other);
  // edit() returns early when nothing changes and then leaves an open run of typing open, so the
  // run is closed here in either case.
  typingOpen_ = false;
}

void TextField::selectAll() { setSelection(0, int(text_.size())); }

void TextField::clear() {
  if (text_.isEmpty()) return;
  edit({QString(), 0, 0}, Edit::other);
  typingOpen_ = false;
}

// The present state goes to the redo stack before the older one replaces it, so redo() can bring
// it back. Closing the run of typing makes the next key start its own undo step instead of joining
// one that has just been undone.
void TextField::undo() {
  if (undo_.empty()) return;
  redo_.push_back({text_, cursor_, anchor_});
  const State before = undo_.back();
  undo_.pop_back();
  typingOpen_ = false;
  text_ = before.text;
  cursor_ = before.cursor;
  anchor_ = before.anchor;
  changed(true);
}

void TextField::redo() {
  if (redo_.empty()) return;
  undo_.push_back({text_, cursor_, anchor_});
  const State after = redo_.back();
  redo_.pop_back();
  typingOpen_ = false;
  text_ = after.text;
  cursor_ = after.cursor;
  anchor_ = after.anchor;
  changed(true);
}

void TextField::copy() const {
  // Without this test, copying with nothing selected would overwrite the clipboard with an empty
  // text.
  if (hasSelectedText()) QGuiApplication::clipboard()->setText(selectedText());
}

void TextField::cut() {
  if (!hasSelectedText()) return;
  copy();
  removeSelection();
}

void TextField::paste() {
  QString pasted = QGuiApplication::clipboard()->text();
  // One line: QLineEdit cuts a pasted text at its first line break.
  const qsizetype end = pasted.indexOf(QRegularExpression(QStringLiteral("[\\r\\n]")));
  if (end >= 0) pasted.truncate(end);
  // An empty paste over a selection still goes on and removes the selection; with none there is
  // nothing to do.
  if (pasted.isEmpty() && !hasSelectedText()) return;
  typingOpen_ = false;
  replaceSelection(pasted, Edit::other);
  typingOpen_ = false;
}

// ---- layout

Qt::LayoutDirection TextField::textDirection() const {
  // An empty text has no direction of its own, so the widget's decides on which side the cursor
  // and placeholder stand.
  if (!text_.isEmpty()) return text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  return layoutDirection();
}

// Tries the kept pieces first, and falls back to a QTextLayout when there is a composition or
// linePieces() gives nothing. Afterwards exactly one of pieces_ and layout_ is set, which the
// other methods rely on when they use layout_ without a test. ascent_ and descent_ are set on both
// paths.
void TextField::relayout() {
  pieces_.reset();
  layout_.reset();
  const QFont shownFont = font();
  if (preedit_.isEmpty()) pieces_ = linePieces(shownFont, text_);
  if (pieces_) {
    const LineExtent extent = lineExtent(shownFont, text_);
    ascent_ = extent.ascent;
    descent_ = extent.descent;
    return;
  }
  layout_ = std::make_unique<QTextLayout>(text_, shownFont);
  QTextOption option;
  option.setTextDirection(textDirection());
  // Makes naturalTextWidth() count spaces at the end; otherwise scrollToCursor() would take the
  // line for shorter than where the cursor stands after a typed space.
  option.setFlags(QTextOption::IncludeTrailingSpaces);
  layout_->setTextOption(option);
  layout_->setCacheEnabled(true);
  if (!preedit_.isEmpty()) {
    // The composed text is put into the layout only, at the cursor. Layout positions after it are
    // therefore shifted by its length against text_, which is why the painted cursor is at cursor_
    // + preeditCursor_.
    layout_->setPreeditArea(cursor_, preedit_);
    layout_->setFormats(preeditFormats_);
  }
  layout_->beginLayout();
  // Only one line is created and no width is set on it, since the field scrolls and does not wrap.
  QTextLine line = layout_->createLine();
  layout_->endLayout();
  ascent_ = line.ascent();
  descent_ = line.descent();
}

// In pieces_, ends holds the offset where each grapheme ends and reach the x of that end in 64ths
// of a pixel, both ascending. With ends {1, 3} and reach {640, 1920}, position 3 is at 30, and
// position 2, inside the second grapheme, is at 10, its left edge.
double TextField::xOf(int position) const {
  if (pieces_) {
    if (position <= 0) return 0;
    const auto& ends = pieces_->ends;
    auto at = std::upper_bound(ends.begin(), ends.end(), qsizetype(position));
    // The last grapheme that ends at or before the position.
    if (at == ends.begin()) return 0;
    return double(pieces_->reach[size_t(at - ends.begin()) - 1]) / 64;
  }
  return layout_->lineAt(0).cursorToX(position);
}

// Takes x from the start of the text, not of the widget. With ends {1, 3} and reach {640, 1920}, x
// = 18 becomes 1152, which is 512 past the first end and 768 short of the second, so the result is
// 1; x = 22 gives 3. A tie goes to the left edge, a negative x gives 0, and an x past the last end
// gives the text's size.
int TextField::positionAt(double x) const {
  if (pieces_) {
    // The grapheme boundary nearest to x.
    const auto& reach = pieces_->reach;
    const qint64 at = qint64(std::lround(x * 64));
    auto next = std::lower_bound(reach.begin(), reach.end(), at);
    const size_t k = size_t(next - reach.begin());
    const qint64 before = k > 0 ? reach[k - 1] : 0;
    if (next == reach.end()) return int(text_.size());
    const qsizetype startOfK = k > 0 ? pieces_->ends[k - 1] : 0;
    return int(at - before <= *next - at ? startOfK : pieces_->ends[k]);
  }
  const QTextLine line = layout_->lineAt(0);
  const int at = line.xToCursor(x, QTextLine::CursorBetweenCharacters);
  if (!preedit_.isEmpty()) return at;
  // Qt's cursor stops split a flag that follows another emoji: the nearer edge of the whole one.
  const int before = previousGrapheme(at + 1);
  // previousGrapheme(at + 1) is the last boundary not after at, so equality means that Qt's stop
  // is already a boundary of a whole grapheme.
  if (before == at) return at;
  const int after = nextGrapheme(at);
  return std::abs(line.cursorToX(before) - x) <= std::abs(line.cursorToX(after) - x) ? before : after;
}

double TextField::naturalWidth() const {
  if (pieces_) return pieces_->reach.empty() ? 0 : double(pieces_->reach.back()) / 64;
  return layout_->lineAt(0).naturalTextWidth();
}

// Size hints, the line's rectangle and painting all build their option here, so that the style
// answers each of them for the same frame.
void TextField::initStyleOption(QStyleOptionFrame* option) const {
  option->initFrom(this);
  option->rect = contentsRect();
  option->lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, option, this);
  option->midLineWidth = 0;
  option->state |= QStyle::State_Sunken;
  option->features = QStyleOptionFrame::None;
}

QSize TextField::sizeHint() const {
  // The style may set the font when it polishes the widget, and a hint can be asked for before the
  // first show.
  ensurePolished();
  const QFontMetrics metrics(font());
  const int icon = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  // With a font 16 high and icons of 16 this is max(16, max(14, 14)) + 2 = 18, before the style
  // adds its frame.
  const int h = std::max(metrics.height(), std::max(14, icon - 2)) + 2;
  const int w = metrics.horizontalAdvance(QLatin1Char('x')) * 17 + 2 * horizontalMargin;
  QStyleOptionFrame option;
  initStyleOption(&option);
  return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

QSize TextField::minimumSizeHint() const {
  ensurePolished();
  const QFontMetrics metrics(font());
  const int h = metrics.height() + std::max(2, metrics.leading());
  const int w = metrics.maxWidth();
  QStyleOptionFrame option;
  initStyleOption(&option);
  return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

// Where QLineEdit puts its line: centred in its contents, as high as the text's ink or the font.
QRect TextField::lineRect() const {
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  const bool placeholderShown = text_.isEmpty() && preedit_.isEmpty();
  // The placeholder is still measured once there is text, so the first typed character cannot make
  // the line lower than the placeholder had it, which would shift the baseline.
  const int height = inkHeight(font(), placeholderShown ? placeholder_ : text_ + placeholder_);
  // The added 1 puts an odd spare pixel above the line: 16 in a height of 21 leaves 3 above and 2
  // below.
  const int top = r.y() + (r.height() - height + 1) / 2;
  return QRect(r.x() + horizontalMargin, top, r.width() - 2 * horizontalMargin, height);
}

// hscroll_ is how many pixels of the line lie hidden to the left of the line's rectangle. It is
// kept from one paint to the next and changes only as far as needed, so the text stays still while
// the cursor moves within view.
void TextField::scrollToCursor() {
  const QRect line = lineRect();
  const int cix = int(std::lround(xOf(cursor_ + (preedit_.isEmpty() ? 0 : preeditCursor_))));
  const int widthUsed = int(std::lround(naturalWidth())) + 1;
  const bool right = textDirection() == Qt::RightToLeft;
  if (widthUsed <= line.width()) {
    // A right-to-left line that fits gets a negative scroll, which pushes it to the right edge: 40
    // used of 100 gives -59.
    hscroll_ = right ? widthUsed - line.width() + 1 : 0;
  } else if (cix - hscroll_ >= line.width()) {
    // Puts the cursor on the last visible pixel: at 150 in a width of 100 the scroll becomes 51.
    hscroll_ = cix - line.width() + 1;
  } else if (cix - hscroll_ < 0 && hscroll_ < widthUsed) {
    hscroll_ = cix;
  } else if (widthUsed - hscroll_ < line.width()) {
    // The text has become shorter and would leave a gap at the right, so it is pulled back: 120
    // used of 100 with a scroll of 51 gives 21.
    hscroll_ = widthUsed - line.width() + 1;
  } else {
    // The scroll still suits the cursor; only a negative one, left from a right-to-left line that
    // used to fit, is raised to 0.
    hscroll_ = std::max(0, hscroll_);
  }
}

// The place reported to the input method. It takes the baseline from the font's ascent, as
// paintEvent() does, but the height from the laid-out line, so that a taller fallback font is
// covered; while composing it follows the cursor inside the composed text.
QRect TextField::cursorRect() const {
  const QRect line = lineRect();
  const QFontMetrics metrics(font());
  const int baseline = line.top() + metrics.ascent();
  const double x = xOf(cursor_ + (preedit_.isEmpty() ? 0 : preeditCursor_)) - hscroll_ + line.left();
  return QRect(int(x) - 1, int(std::floor(baseline - ascent_)), 3, int(std::ceil(ascent_ + descent_)));
}

void TextField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette pal = palette();
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
  const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  // Set after the panel is drawn, so the frame is painted whole while scrolled text cannot run
  // over it.
  p.setClipRect(r);
  const QRect line = lineRect();
  const QFontMetrics metrics(font());
  if (text_.isEmpty() && preedit_.isEmpty() && !placeholder_.isEmpty()) {
    p.setPen(pal.placeholderText().color());
    const QString elided = metrics.elidedText(placeholder_, Qt::ElideRight, line.width());
    p.drawText(line, int(QStyle::visualAlignment(textDirection(), Qt::AlignLeft | Qt::AlignVCenter)), elided);
  }
  // Has to come before the origin is worked out, which reads hscroll_.
  scrollToCursor();
  // The baseline stays where the font's own would put it, whatever fonts the text falls back to.
  // QLineEdit places its line on whole pixels: its ascent rounded.
  const QPointF origin(line.left() - hscroll_, line.top() + metrics.ascent() - std::lround(ascent_));
  p.setPen(pal.text().color());
  const bool selected = hasSelectedText();
  const int from = std::min(cursor_, anchor_);
  const int to = std::max(cursor_, anchor_);
  if (pieces_) {
    const QRectF area(origin.x(), origin.y(), naturalWidth() + 1, ascent_ + descent_);
    drawKeptText(&p, area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, text_);
    if (selected) {
      // The kept drawing has a single colour, so the selection is the same text drawn a second
      // time in the same area, clipped to the band and over its fill. The area must stay the same,
      // or the selected glyphs would shift against the rest.
      const QRectF band(origin.x() + xOf(from), origin.y(), xOf(to) - xOf(from), ascent_ + descent_);
      p.save();
      p.setClipRect(band, Qt::IntersectClip);
      p.fillRect(band, pal.highlight());
      p.setPen(pal.highlightedText().color());
      drawKeptText(&p, area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, text_);
      p.restore();
    }
  } else {
    // Here the layout colours the selected range itself, which also holds where text directions
    // mix and the range falls into separate stretches.
    QList<QTextLayout::FormatRange> selections;
    if (selected) {
      QTextLayout::FormatRange range;
      range.start = from;
      range.length = to - from;
      range.format.setBackground(pal.highlight());
      range.format.setForeground(pal.highlightedText());
      selections.append(range);
    }
    layout_->draw(&p, origin, selections, r);
  }
  if (cursorShown_ && hasFocus()) {
    const int at = cursor_ + (preedit_.isEmpty() ? 0 : preeditCursor_);
    const int width = style()->pixelMetric(QStyle::PM_TextCursorWidth, &panel);
    if (layout_) {
      layout_->drawCursor(&p, origin, at, width);
    } else {
      p.fillRect(QRectF(origin.x() + xOf(at), origin.y(), width, ascent_ + descent_), pal.text());
    }
  }
}

// ---- editing

namespace {

// Where each grapheme of the text ends: Unicode's, as the kit draws them. Qt's own finder splits a
// flag that follows another emoji.
std::vector<std::size_t> graphemeEndsOf(const QString& text) {
  // The ends are counted in UTF-16 units, like cursor_, so they can be compared with it directly.
  return unicode::graphemeEnds(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.constData()), size_t(text.size())));
}

}  // namespace

// Walks from the start of the text, since whether two units belong together can depend on what
// precedes them. For "a" and a flag of four units the ends are 1 and 5, so both 1 and 3 lead to 5.
int TextField::nextGrapheme(int position) const {
  for (const std::size_t end : graphemeEndsOf(text_))
    if (qsizetype(end) > position) return int(end);
  return int(text_.size());
}

// The last boundary strictly before the position, or 0: with ends 1 and 5, both 5 and 3 lead back
// to 1, and 1 leads to 0.
int TextField::previousGrapheme(int position) const {
  int previous = 0;
  for (const std::size_t end : graphemeEndsOf(text_)) {
    if (qsizetype(end) >= position) break;
    previous = int(end);
  }
  return previous;
}

// As QLineEdit jumps words: past a run of separators or of a word's letters, then the white space
// after.
int TextField::nextWord(int position) const {
  // In "foo.bar baz" the stops from 0 are 3, 4, 8 and 11: the word, the dot, then "bar" with its
  // space, then the end. From a white space neither run matches and only the spaces are skipped.
  const int size = int(text_.size());
  if (position >= size) return size;
  if (wordSeparator(text_.at(position))) {
    ++position;
    while (position < size && wordSeparator(text_.at(position))) ++position;
  } else {
    while (position < size && !text_.at(position).isSpace() && !wordSeparator(text_.at(position))) ++position;
  }
  while (position < size && text_.at(position).isSpace()) ++position;
  return position;
}

int TextField::previousWord(int position) const {
  if (position <= 0) return 0;
  while (position > 0 && text_.at(position - 1).isSpace()) --position;
  if (position > 0 && wordSeparator(text_.at(position - 1))) {
    --position;
    while (position > 0 && wordSeparator(text_.at(position - 1))) --position;
  } else {
    while (position > 0 && !text_.at(position - 1).isSpace() && !wordSeparator(text_.at(position - 1)))
      --position;
  }
  return position;
}

// Expects a position within the text and does not clamp it; setCursorPosition() does. A real move,
// or dropping a selection, ends the run of typing, so what is typed next is undone on its own; a
// call that changes nothing leaves the run open.
void TextField::moveTo(int position, bool select) {
  if (position != cursor_ || (!select && anchor_ != cursor_)) typingOpen_ = false;
  cursor_ = position;
  if (!select) anchor_ = position;
  cursorMoved();
}

// Takes the whole state wanted afterwards, so that one comparison finds an edit that does nothing
// and returns without an undo step or a signal.
void TextField::edit(const State& after, Edit kind) {
  if (after.text == text_ && after.cursor == cursor_ && after.anchor == anchor_) return;
  // Only the first edit of a run of typing saves the state before it: typing "abc" pushes once,
  // and one undo takes all three letters away. This has to precede the assignments below, which
  // overwrite that state.
  if (!(kind == Edit::typing && typingOpen_)) undo_.push_back({text_, cursor_, anchor_});
  // The undone states followed from a text that this edit now replaces.
  redo_.clear();
  typingOpen_ = kind == Edit::typing;
  const bool differs = after.text != text_;
  text_ = after.text;
  cursor_ = after.cursor;
  anchor_ = after.anchor;
  if (differs)
    changed(true);
  else
    cursorMoved();
}

// Without a selection from equals to, and this is a plain insertion at the cursor. With "hello",
// anchor 1 and cursor 4, putting in "u" gives "huo" with the cursor at 2.
void TextField::replaceSelection(const QString& with, Edit kind) {
  const int from = std::min(cursor_, anchor_);
  const int to = std::max(cursor_, anchor_);
  QString next = text_;
  next.replace(from, to - from, with);
  const int at = from + int(with.size());
  edit({next, at, at}, kind);
}

// Counts as typing, so what is typed next shares its undo step: delete a selected "abc", type
// "xy", and one undo brings "abc" back, selected.
void TextField::removeSelection() {
  if (hasSelectedText()) replaceSelection(QString(), Edit::typing);
}

// The layout comes before cursorMoved(), because the input method may ask for cursorRect(), which
// measures it. The signals come last, so that a handler finds the field in its finished state.
void TextField::changed(bool byUser) {
  modifiedSinceFocus_ = true;
  relayout();
  cursorMoved();
  if (byUser) emit textEdited(text_);
  emit textChanged(text_);
}

void TextField::cursorMoved() {
  restartBlink();
  updateMicroFocus();
  update();
}

// Run at each cursor move, so the cursor is visible at once and its blinking starts afresh. A
// flash time of 1000 toggles it every 500 ms; below 2 no timer is started, since half of it would
// be 0, and the cursor stays shown steadily.
void TextField::restartBlink() {
  if (blinkTimer_) killTimer(blinkTimer_);
  blinkTimer_ = 0;
  cursorShown_ = hasFocus();
  const int flash = QGuiApplication::styleHints()->cursorFlashTime();
  if (hasFocus() && flash >= 2) blinkTimer_ = startTimer(flash / 2);
}

void TextField::timerEvent(QTimerEvent* event) {
  if (event->timerId() != blinkTimer_) return QWidget::timerEvent(event);
  cursorShown_ = !cursorShown_;
  update();
}

void TextField::keyPressEvent(QKeyEvent* event) {
  const bool rtl = textDirection() == Qt::RightToLeft;
  auto is = [&](QKeySequence::StandardKey key) { return event->matches(key); };
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit returnPressed();
    // Cleared before the signal, so that a handler of editingFinished that moves the focus away
    // does not make focusOutEvent() emit it a second time. Return emits it even if nothing was
    // changed.
    modifiedSinceFocus_ = false;
    emit editingFinished();
    // As QLineEdit: the window sees Return too (a dialog's default button).
    event->ignore();
    return;
  }
  if (is(QKeySequence::Undo)) {
    undo();
  } else if (is(QKeySequence::Redo)) {
    redo();
  } else if (is(QKeySequence::SelectAll)) {
    selectAll();
  } else if (is(QKeySequence::Copy)) {
    copy();
  } else if (is(QKeySequence::Cut)) {
    cut();
  } else if (is(QKeySequence::Paste)) {
    paste();
  } else if (is(QKeySequence::MoveToStartOfLine) || is(QKeySequence::MoveToStartOfBlock)) {
    moveTo(0, false);
  } else if (is(QKeySequence::MoveToEndOfLine) || is(QKeySequence::MoveToEndOfBlock)) {
    moveTo(int(text_.size()), false);
  } else if (is(QKeySequence::SelectStartOfLine) || is(QKeySequence::SelectStartOfBlock)) {
    moveTo(0, true);
  } else if (is(QKeySequence::SelectEndOfLine) || is(QKeySequence::SelectEndOfBlock)) {
    moveTo(int(text_.size()), true);
  } else if (is(QKeySequence::MoveToNextChar) || is(QKeySequence::MoveToPreviousChar)) {
    // Right moves forward in a left-to-right text, backward in a right-to-left one.
    const bool forward = is(QKeySequence::MoveToNextChar) != rtl;
    moveTo(forward ? nextGrapheme(cursor_) : previousGrapheme(cursor_), false);
  } else if (is(QKeySequence::SelectNextChar) || is(QKeySequence::SelectPreviousChar)) {
    const bool forward = is(QKeySequence::SelectNextChar) != rtl;
    moveTo(forward ? nextGrapheme(cursor_) : previousGrapheme(cursor_), true);
  } else if (is(QKeySequence::MoveToNextWord) || is(QKeySequence::MoveToPreviousWord)) {
    const bool forward = is(QKeySequence::MoveToNextWord) != rtl;
    moveTo(forward ? nextWord(cursor_) : previousWord(cursor_), false);
  } else if (is(QKeySequence::SelectNextWord) || is(QKeySequence::SelectPreviousWord)) {
    const bool forward = is(QKeySequence::SelectNextWord) != rtl;
    moveTo(forward ? nextWord(cursor_) : previousWord(cursor_), true);
  } else if (is(QKeySequence::Delete)) {
    if (hasSelectedText())
      removeSelection();
    else if (cursor_ < text_.size())
      edit({QString(text_).remove(cursor_, nextGrapheme(cursor_) - cursor_), cursor_, cursor_}, Edit::typing);
  } else if (is(QKeySequence::DeleteEndOfWord)) {
    // Each word deleted is an undo step of its own, unlike single characters. At the end of the
    // text the removed range is empty, and edit() returns without a step.
    if (hasSelectedText())
      removeSelection();
    else
      edit({QString(text_).remove(cursor_, nextWord(cursor_) - cursor_), cursor_, cursor_}, Edit::other);
  } else if (is(QKeySequence::DeleteStartOfWord)) {
    if (hasSelectedText()) {
      removeSelection();
    } else {
      const int start = previousWord(cursor_);
      edit({QString(text_).remove(start, cursor_ - start), start, start}, Edit::other);
    }
  } else if (event->key() == Qt::Key_Backspace &&
             !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
    // An emoji goes whole: a flag or a joined emoji, not a half of it at a time. Elsewhere one
    // character, as QLineEdit does, so that a mistyped accent or vowel sign goes alone.
    if (hasSelectedText()) {
      removeSelection();
    } else if (cursor_ > 0) {
      int start = previousGrapheme(cursor_);
      if (!hasEmoji(text_.mid(start, cursor_ - start))) {
        // For "e" followed by a combining accent the grapheme is two units, but only the accent
        // goes. Outside the basic plane a character is a surrogate pair, and both halves go, as
        // half a pair is not valid text.
        start = cursor_ - 1;
        if (start > 0 && text_.at(start).isLowSurrogate() && text_.at(start - 1).isHighSurrogate()) --start;
      }
      edit({QString(text_).remove(start, cursor_ - start), start, start}, Edit::typing);
    }
  } else {
    const QString typed = event->text();
    const bool control = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    // Keys that give no printable text, such as Escape or Tab, and combinations with Control or
    // Meta are left to the parent widgets.
    if (typed.isEmpty() || control || !typed.at(0).isPrint()) {
      event->ignore();
      return;
    }
    replaceSelection(typed, Edit::typing);
  }
  event->accept();
}

// Accepting a ShortcutOverride makes Qt deliver the key to the field as an ordinary press instead
// of triggering a shortcut; keyPressEvent() then acts on it.
bool TextField::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // The field's own keys are not taken by the window's shortcuts while it has the focus.
    auto* key = static_cast<QKeyEvent*>(event);
    static const QKeySequence::StandardKey own[] = {QKeySequence::Undo,
                                                    QKeySequence::Redo,
                                                    QKeySequence::SelectAll,
                                                    QKeySequence::Copy,
                                                    QKeySequence::Cut,
                                                    QKeySequence::Paste,
                                                    QKeySequence::MoveToStartOfLine,
                                                    QKeySequence::MoveToEndOfLine,
                                                    QKeySequence::SelectStartOfLine,
                                                    QKeySequence::SelectEndOfLine,
                                                    QKeySequence::MoveToNextWord,
                                                    QKeySequence::MoveToPreviousWord,
                                                    QKeySequence::SelectNextWord,
                                                    QKeySequence::SelectPreviousWord,
                                                    QKeySequence::Delete,
                                                    QKeySequence::DeleteEndOfWord,
                                                    QKeySequence::DeleteStartOfWord,
                                                    QKeySequence::MoveToNextChar,
                                                    QKeySequence::MoveToPreviousChar,
                                                    QKeySequence::SelectNextChar,
                                                    QKeySequence::SelectPreviousChar};
    for (const QKeySequence::StandardKey each : own) {
      if (key->matches(each)) {
        event->accept();
        return true;
      }
    }
    // Printable keys are claimed as well, so that a shortcut on a bare letter does not swallow
    // typing.
    const bool control = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (!control && !key->text().isEmpty() && key->text().at(0).isPrint()) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void TextField::inputMethodEvent(QInputMethodEvent* event) {
  // False for an event that only moves the selection or restyles the composition; such an event
  // must not delete the selected text, as real input does below.
  const bool input = !event->commitString().isEmpty() || event->preeditString() != preedit_ ||
                     event->replacementLength() > 0;
  // The changes are made on copies and handed to edit() together, so that removing the selection,
  // replacing and committing make one undo step.
  QString next = text_;
  int cursor = cursor_;
  int anchor = anchor_;
  if (input && cursor != anchor) {
    const int from = std::min(cursor, anchor);
    next.remove(from, std::abs(cursor - anchor));
    cursor = anchor = from;
  }
  // The replacement start is relative to the cursor. In "abcd" with the cursor at 4, start -2,
  // length 2 and the commit "X" remove "cd" and give "abX" with the cursor at 3.
  int start = std::clamp(cursor + event->replacementStart(), 0, int(next.size()));
  if (event->replacementLength() > 0) {
    const int length = std::min(event->replacementLength(), int(next.size()) - start);
    next.remove(start, length);
    cursor = start;
  } else if (event->replacementStart() != 0) {
    cursor = start;
  }
  next.insert(cursor, event->commitString());
  cursor += int(event->commitString().size());
  anchor = cursor;
  // Selection attributes are read after the commit, as offsets into the new text. A negative
  // length leaves the cursor before the anchor.
  for (const QInputMethodEvent::Attribute& a : event->attributes()) {
    if (a.type != QInputMethodEvent::Selection) continue;
    cursor = std::clamp(a.start + a.length, 0, int(next.size()));
    anchor = a.length ? std::clamp(a.start, 0, int(next.size())) : cursor;
  }
  // Set before edit() is called, because that lays the line out again and has to find the new
  // composition. Its cursor stands at the end unless an attribute says otherwise.
  preedit_ = event->preeditString();
  preeditCursor_ = int(preedit_.size());
  preeditFormats_.clear();
  for (const QInputMethodEvent::Attribute& a : event->attributes()) {
    if (a.type == QInputMethodEvent::Cursor) {
      preeditCursor_ = a.start;
    } else if (a.type == QInputMethodEvent::TextFormat) {
      const QTextCharFormat format = qvariant_cast<QTextFormat>(a.value).toCharFormat();
      // The formats count from the start of the composed text; the layout needs them from the
      // start of the line, hence the shift by the cursor.
      if (format.isValid()) preeditFormats_.append({cursor + a.start, a.length, format});
    }
  }
  if (next != text_) {
    edit({next, cursor, anchor}, Edit::other);
    typingOpen_ = false;
  } else {
    // Only the composition or the selection has changed, so there is no undo step and no signal.
    // This path has not laid the line out yet, which the call below does.
    cursor_ = cursor;
    anchor_ = anchor;
  }
  relayout();
  cursorMoved();
  event->accept();
}

QVariant TextField::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle:
      return cursorRect();
    case Qt::ImAnchorRectangle:
      return cursorRect();
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
    // The text is a single block, so the position in the block and the absolute one are the same.
    case Qt::ImAbsolutePosition:
      return cursor_;
    case Qt::ImAnchorPosition:
      return anchor_;
    case Qt::ImSurroundingText:
      return text_;
    case Qt::ImCurrentSelection:
      return selectedText();
    case Qt::ImTextBeforeCursor:
      return text_.left(cursor_);
    case Qt::ImTextAfterCursor:
      return text_.mid(cursor_);
    case Qt::ImHints:
      return int(inputMethodHints());
    case Qt::ImReadOnly:
      return false;
    default:
      return QWidget::inputMethodQuery(query);
  }
}

// ---- mouse and focus

void TextField::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QRect line = lineRect();
  // Turns the widget's x into the text's: with the line starting at 6 and a scroll of 51, a press
  // at 26 is at 71 in the text.
  const int at = positionAt(event->position().x() - line.left() + hscroll_);
  moveTo(at, event->modifiers() & Qt::ShiftModifier);
  selecting_ = true;
  event->accept();
}

void TextField::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  const QRect line = lineRect();
  moveTo(positionAt(event->position().x() - line.left() + hscroll_), true);
  event->accept();
}

void TextField::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) selecting_ = false;
  // Where the platform has a separate selection clipboard, it is filled once at release, not at
  // each step of the drag.
  if (event->button() == Qt::LeftButton && hasSelectedText() &&
      QGuiApplication::clipboard()->supportsSelection())
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  event->accept();
}

void TextField::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  const QRect line = lineRect();
  selectWordAt(positionAt(event->position().x() - line.left() + hscroll_));
  // Moving the mouse with the button still down after a double click must not replace the selected
  // word.
  selecting_ = false;
  event->accept();
}

// As QLineEdit selects a word under a double click: the word (or run of separators) at the position,
// without the white space after it.
void TextField::selectWordAt(int position) {
  // Starting one past the position makes previousWord() include the character there. In "foo bar"
  // at 1 it starts from 2 and finds 0, nextWord(0) gives 4, and the space is trimmed to leave 0 to
  // 3.
  int next = std::min(position + 1, int(text_.size()));
  const int start = previousWord(next);
  int end = nextWord(start);
  while (end > position && end > 0 && text_.at(end - 1).isSpace()) --end;
  typingOpen_ = false;
  anchor_ = start;
  cursor_ = end;
  cursorMoved();
}

void TextField::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Arriving by keyboard selects everything, ready to be typed over; after a mouse press the
  // cursor stays where the press puts it.
  if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
      event->reason() == Qt::ShortcutFocusReason)
    selectAll();
  restartBlink();
  update();
}

void TextField::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // A popup or a switch of windows is expected to give the focus back, so the selection stays; the
  // context menu's Cut and Copy need it.
  if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason &&
      hasSelectedText())
    anchor_ = cursor_;
  if (blinkTimer_) killTimer(blinkTimer_);
  blinkTimer_ = 0;
  cursorShown_ = false;
  // A popup, such as the field's own menu, does not count as leaving, but a switch of windows
  // does. The flag is cleared first, so the signal comes once for each change or run of changes.
  if (event->reason() != Qt::PopupFocusReason && modifiedSinceFocus_) {
    modifiedSinceFocus_ = false;
    emit editingFinished();
  }
  update();
}

void TextField::changeEvent(QEvent* event) {
  // The font and the style change what is measured, and the widget's direction is the one used for
  // an empty text.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::LayoutDirectionChange) {
    relayout();
    update();
  }
  QWidget::changeEvent(event);
}

// Built anew for each use, with its entries enabled according to the state at that moment. The
// menu is a child of the field, so it goes with the field at the latest.
QMenu* TextField::createStandardContextMenu() {
  auto* menu = new QMenu(this);
  const bool shortcuts = !QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus) &&
                         QGuiApplication::styleHints()->showShortcutsInContextMenus();
  auto add = [&](const char* text, std::optional<QKeySequence::StandardKey> key, bool enabled, auto act) {
    // Looked up under QLineEdit's context, so Qt's own translations of these entries apply.
    QString label = QCoreApplication::translate("QLineEdit", text);
    // The part after a tab is shown in the menu's shortcut column. The action itself gets no
    // shortcut, so it does not compete with the keys that keyPressEvent() handles.
    if (key && shortcuts) label += QLatin1Char('\t') + QKeySequence(*key).toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(label, this, act);
    action->setEnabled(enabled);
  };
  const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
  add("&Undo", QKeySequence::Undo, isUndoAvailable(), [this] { undo(); });
  add("&Redo", QKeySequence::Redo, isRedoAvailable(), [this] { redo(); });
  menu->addSeparator();
  add("Cu&t", QKeySequence::Cut, hasSelectedText(), [this] { cut(); });
  add("&Copy", QKeySequence::Copy, hasSelectedText(), [this] { copy(); });
  add("&Paste", QKeySequence::Paste, clip != nullptr && clip->hasText() && !clip->text().isEmpty(),
      [this] { paste(); });
  add("Delete", std::nullopt, hasSelectedText(), [this] { removeSelection(); });
  menu->addSeparator();
  add("Select All", QKeySequence::SelectAll, !text_.isEmpty() && selectedText() != text_,
      [this] { selectAll(); });
  return menu;
}

void TextField::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  // popup() returns at once, so the menu has to delete itself when it closes; otherwise one would
  // stay with the field after each right click.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

}  // namespace kit
