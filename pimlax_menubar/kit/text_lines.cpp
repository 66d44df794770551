/*
 * Shows read-only plain text in a scroll area, split at newlines into unwrapped lines of equal
 * height, and lets the user select and copy it by mouse and keyboard. setText indexes where each
 * line starts, so painting and hit-testing find a line by dividing a y position by the line
 * height, and only lines in the repainted area are drawn. Mouse and key events become a Spot (line
 * and column) through spotAt or moved; moveCursor or select stores it in the anchor and cursor,
 * and the repaint that follows reads them. Full layouts are made on demand and kept by line index,
 * so a change of text, font or viewport size has to drop them.
 */
#include "kit/text_lines.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "kit/text_drawing.h"

namespace kit {

namespace {

// Around the text, as a text document's default margin puts it.
constexpr int margin = 4;

// Without wrapping, a line of the text is one line of its layout, which is why the code below asks
// for lineAt(0) alone.
QTextOption lineOption() {
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  return option;
}

}  // namespace

// measure() sets the line height that painting and hit-testing divide by, so it runs here, before
// any event can arrive.
TextLines::TextLines(QWidget* parent) : QAbstractScrollArea(parent) {
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
  setFocusPolicy(Qt::StrongFocus);
  measure();
}

TextLines::~TextLines() = default;

void TextLines::setText(const QString& text) {
  // The same text again keeps the selection and the kept layouts.
  if (text == text_) return;
  // The old text and its line starts are copied because the comparison below needs them after both
  // members have been replaced.
  const QString was = text_;
  const std::vector<qsizetype> wasStarts = starts_;
  text_ = text;
  // One entry per line, the first 0, so an empty text still has one line. "ab\n\ncde" gives starts
  // 0, 3, 4 and a longest line of 3; the newline belongs to no line's length.
  starts_.assign(1, 0);
  longest_ = 0;
  for (qsizetype at = text_.indexOf(QLatin1Char('\n')); at >= 0;
       at = text_.indexOf(QLatin1Char('\n'), at + 1)) {
    longest_ = std::max(longest_, at - starts_.back());
    starts_.push_back(at + 1);
  }
  longest_ = std::max(longest_, text_.size() - starts_.back());
  forgetLayouts();
  widest_ = 0;

  // A selection within the lines alike at the head or within those at the tail is kept; one that
  // reaches a changed line is dropped.
  const qsizetype oldCount = qsizetype(wasStarts.size());
  const qsizetype newCount = lineCount();
  auto oldLine = [&](qsizetype i) {
    const qsizetype end = i + 1 < oldCount ? wasStarts[size_t(i + 1)] - 1 : was.size();
    return QStringView(was).sliced(wasStarts[size_t(i)], end - wasStarts[size_t(i)]);
  };
  // Reads the new text through lineLength, so text_ and starts_ must both be replaced before this
  // is called.
  auto newLine = [&](qsizetype i) { return QStringView(text_).sliced(starts_[size_t(i)], lineLength(i)); };
  qsizetype head = 0;
  while (head < oldCount && head < newCount && oldLine(head) == newLine(head)) ++head;
  // Bounded by what the head left over, so that no line is counted at both ends: from "a\na" to
  // "a\na\na" the head takes 2 lines and the tail 0.
  qsizetype tail = 0;
  while (tail < oldCount - head && tail < newCount - head &&
         oldLine(oldCount - 1 - tail) == newLine(newCount - 1 - tail))
    ++tail;
  const Spot from = std::min(anchor_, cursor_);
  const Spot to = std::max(anchor_, cursor_);
  const qsizetype shift = newCount - oldCount;
  if (to.line < head) {
    // Above every change: as it was.
  } else if (from.line >= oldCount - tail) {
    anchor_.line += shift;
    cursor_.line += shift;
  } else {
    // Column 0 exists in every line, and the line is held to the last new one, so both ends stay
    // valid in a shorter text.
    anchor_ = cursor_ = Spot{std::min(cursor_.line, newCount - 1), 0};
  }
  updateRanges();
  viewport()->update();
}

// The next line's start less its newline, or the end of the text for the last line. The index must
// be within the lines.
qsizetype TextLines::lineLength(qsizetype index) const {
  const qsizetype end = index + 1 < lineCount() ? starts_[size_t(index + 1)] - 1 : text_.size();
  return end - starts_[size_t(index)];
}

QString TextLines::line(qsizetype index) const {
  return text_.mid(starts_[size_t(index)], lineLength(index));
}

qsizetype TextLines::offsetOf(Spot spot) const { return starts_[size_t(spot.line)] + spot.column; }

QString TextLines::selectedText() const {
  // Cut from the whole text by offsets, so a selection over several lines carries the newlines
  // between them. The smaller spot comes first, as the cursor may lie before the anchor.
  const qsizetype from = offsetOf(std::min(anchor_, cursor_));
  const qsizetype to = offsetOf(std::max(anchor_, cursor_));
  return text_.mid(from, to - from);
}

void TextLines::select(Spot anchor, Spot cursor) {
  auto clamped = [this](Spot spot) {
    // The line is clamped first, because the column's limit is that line's length.
    spot.line = std::clamp<qsizetype>(spot.line, 0, lineCount() - 1);
    spot.column = std::clamp<qsizetype>(spot.column, 0, lineLength(spot.line));
    return spot;
  };
  anchor_ = clamped(anchor);
  cursor_ = clamped(cursor);
  viewport()->update();
}

void TextLines::selectAll() { select({}, Spot{lineCount() - 1, lineLength(lineCount() - 1)}); }

void TextLines::copy() const {
  if (hasSelection()) QApplication::clipboard()->setText(selectedText());
}

void TextLines::measure() {
  // A line as a text document lays out each of its blocks: its leading included.
  QTextLayout layout(QStringLiteral("0"), font());
  layout.setTextOption(lineOption());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLeadingIncluded(true);
  layout.endLayout();
  // At least 1, since other methods divide by it. Every line gets this height, whatever its
  // characters.
  lineHeight_ = std::max(1, int(std::ceil(line.height())));
  advance_ = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('M'));
  forgetLayouts();
  widest_ = 0;
  updateRanges();
}

void TextLines::updateRanges() {
  const QSize shown = viewport()->size();
  // For example, 100 lines of 16 pixels make 1608 with both margins; a viewport 400 high then
  // scrolls from 0 to 1208.
  const int height = 2 * margin + int(lineCount()) * lineHeight_;
  verticalScrollBar()->setRange(0, std::max(0, height - shown.height()));
  verticalScrollBar()->setPageStep(shown.height());
  verticalScrollBar()->setSingleStep(lineHeight_);
  // The longest line by its characters, or the widest one measured where a line's characters are
  // wider (ideographs, emoji): a width without measuring every line.
  const double width = std::max(widest_, double(longest_) * advance_);
  horizontalScrollBar()->setRange(0, std::max(0, int(std::ceil(width)) + 2 * margin - shown.width()));
  horizontalScrollBar()->setPageStep(shown.width());
  horizontalScrollBar()->setSingleStep(std::max(1, int(advance_)));
}

// The layouts are keyed by line index alone and hold the text, font and viewport width they were
// made with, so this must follow a change of any of these.
void TextLines::forgetLayouts() { layouts_.clear(); }

// The reference lasts only until the layouts are next cleared, which a later call for another line
// may do; use it before asking for the next.
QTextLayout& TextLines::layoutOf(qsizetype index) const {
  if (auto found = layouts_.constFind(index); found != layouts_.cend()) return **found;
  if (layouts_.size() >= 256) layouts_.clear();
  auto layout = std::make_shared<QTextLayout>(line(index), font());
  layout->setTextOption(lineOption());
  layout->beginLayout();
  QTextLine laid = layout->createLine();
  if (laid.isValid()) {
    laid.setLeadingIncluded(true);
    laid.setLineWidth(std::max(0, viewport()->width() - 2 * margin));
    // The margin is part of the line's position, so x values to and from this layout include it.
    // Callers add or subtract only the horizontal scroll.
    laid.setPosition(QPointF(margin, 0));
  }
  layout->endLayout();
  layouts_.insert(index, layout);
  return *layout;
}

TextLines::Spot TextLines::spotAt(const QPoint& point) const {
  const int y = point.y() + verticalScrollBar()->value() - margin;
  const qsizetype index = std::clamp<qsizetype>(y < 0 ? 0 : y / lineHeight_, 0, lineCount() - 1);
  if (y >= int(lineCount()) * lineHeight_) return {lineCount() - 1, lineLength(lineCount() - 1)};
  QTextLayout& layout = layoutOf(index);
  if (layout.lineCount() == 0) return {index, 0};
  return {index, layout.lineAt(0).xToCursor(point.x() + horizontalScrollBar()->value())};
}

void TextLines::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QPalette& colours = palette();
  painter.setPen(colours.color(QPalette::Text));
  const int scrolled = verticalScrollBar()->value();
  const int left = horizontalScrollBar()->value();
  const QRect dirty = event->rect();
  const qsizetype first = std::max(0, (dirty.top() + scrolled - margin) / lineHeight_);
  const qsizetype last =
      std::min(lineCount() - 1, qsizetype((dirty.bottom() + scrolled - margin) / lineHeight_));
  const Spot from = std::min(anchor_, cursor_);
  const Spot to = std::max(anchor_, cursor_);
  const double width = std::max(0, viewport()->width() - 2 * margin);
  bool wider = false;
  for (qsizetype i = first; i <= last; ++i) {
    const int top = margin + int(i) * lineHeight_ - scrolled;
    const QString text = line(i);
    const bool selected = hasSelection() && from.line <= i && i <= to.line;
    if (!selected && text.isEmpty()) continue;
    if (selected) {
      // A selected line as a text area draws it: its layout with the selection's colours.
      QTextLayout& layout = layoutOf(i);
      QTextLayout::FormatRange range;
      range.start = int(i == from.line ? from.column : 0);
      range.length = int((i == to.line ? to.column : text.size()) - range.start);
      range.format.setBackground(colours.brush(QPalette::Highlight));
      range.format.setForeground(colours.brush(QPalette::HighlightedText));
      // No margin is added here, as the layout's line already stands at it; the unselected text
      // below adds it itself.
      layout.draw(&painter, QPointF(-left, top), {range});
      if (layout.lineCount() > 0 && layout.lineAt(0).naturalTextWidth() > widest_) {
        widest_ = layout.lineAt(0).naturalTextWidth();
        wider = true;
      }
      continue;
    }
    // A right-to-left line reads from the right, at the left edge still, as a text area draws it.
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip |
                      (text.isRightToLeft() ? Qt::AlignAbsolute | Qt::TextForceRightToLeft : 0);
    drawKeptText(&painter, QRectF(margin - left, top, width, lineHeight_), flags, text);
    // Measuring is skipped where the estimate falls short of the widest so far: with an advance of
    // 8 and a widest of 400, lines under 50 characters are passed over.
    if (text.size() * advance_ < widest_) continue;
    if (const double natural = keptWidth(font(), text); natural > widest_) {
      widest_ = natural;
      wider = true;
    }
  }
  // The scroll range uses the larger of the two widths, so it changes only once the measured one
  // exceeds the estimate.
  if (wider && widest_ > double(longest_) * advance_) updateRanges();
}

void TextLines::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  forgetLayouts();
  updateRanges();
}

void TextLines::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) measure();
}

// Painting reads the scroll bars itself, so a scroll needs only a repaint.
void TextLines::scrollContentsBy(int, int) { viewport()->update(); }

void TextLines::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  moveCursor(spotAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void TextLines::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPoint at = event->position().toPoint();
  // Dragging past an edge carries the text along.
  if (at.y() < 0)
    verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  else if (at.y() > viewport()->height())
    verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // Taken after the scroll step, so the selection reaches the line now under the pointer.
  moveCursor(spotAt(at), true);
}

void TextLines::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void TextLines::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The word under the pointer.
  const Spot at = spotAt(event->position().toPoint());
  const QString text = line(at.line);
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(at.column);
  // At a word's first character the word starts here; elsewhere the finder steps back. In "foo
  // bar", column 4 stays at 4 and column 5 goes back to 4; both then end at 7 and select "bar".
  qsizetype start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                        ? at.column
                        : std::max<qsizetype>(0, words.toPreviousBoundary());
  words.setPosition(start);
  qsizetype end = words.toNextBoundary();
  if (end < 0) end = text.size();
  select({at.line, start}, {at.line, end});
}

TextLines::Spot TextLines::moved(Spot from, int key, bool word) const {
  const QString text = line(from.line);
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
      const bool forward = key == Qt::Key_Right;
      if (!forward && from.column == 0)
        return from.line == 0 ? from : Spot{from.line - 1, lineLength(from.line - 1)};
      if (forward && from.column == text.size())
        return from.line + 1 == lineCount() ? from : Spot{from.line + 1, 0};
      QTextBoundaryFinder steps(word ? QTextBoundaryFinder::Word : QTextBoundaryFinder::Grapheme, text);
      steps.setPosition(from.column);
      // Steps by whole graphemes, so a surrogate pair or a letter with its combining marks is
      // never split. By words it stops at both ends of each: from 0 in "foo bar" to 3, then 4. A
      // negative result means no boundary is left, and the line's end or start is used.
      const qsizetype next = forward ? steps.toNextBoundary() : steps.toPreviousBoundary();
      return {from.line, next < 0 ? (forward ? text.size() : 0) : next};
    }
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
      const qsizetype page = std::max(1, viewport()->height() / lineHeight_);
      const qsizetype step = key == Qt::Key_Up       ? -1
                             : key == Qt::Key_Down   ? 1
                             : key == Qt::Key_PageUp ? -page
                                                     : page;
      const qsizetype index = std::clamp<qsizetype>(from.line + step, 0, lineCount() - 1);
      // The same place across the line where it reaches so far, as a text area moves.
      const double x = from.column == 0 ? 0 : layoutOf(from.line).lineAt(0).cursorToX(int(from.column));
      // x was computed before this call, which may clear the layout it came from.
      QTextLayout& there = layoutOf(index);
      return {index, there.lineCount() == 0 ? 0 : there.lineAt(0).xToCursor(x)};
    }
    case Qt::Key_Home:
      return word ? Spot{} : Spot{from.line, 0};
    case Qt::Key_End:
      return word ? Spot{lineCount() - 1, lineLength(lineCount() - 1)} : Spot{from.line, text.size()};
    default:
      return from;
  }
}

// Without extend the anchor follows the cursor, which empties the selection.
void TextLines::moveCursor(Spot to, bool extend) {
  cursor_ = to;
  if (!extend) anchor_ = to;
  ensureVisible(to);
  viewport()->update();
}

void TextLines::ensureVisible(Spot spot) {
  const int top = margin + int(spot.line) * lineHeight_;
  QScrollBar* bar = verticalScrollBar();
  if (top < bar->value())
    bar->setValue(top - margin);
  else if (top + lineHeight_ > bar->value() + viewport()->height())
    bar->setValue(top + lineHeight_ + margin - viewport()->height());
}

bool TextLines::event(QEvent* event) {
  // Its keys before any shortcut of the window's that shares them.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
      // An accepted override makes Qt deliver the key as an ordinary press, which keyPressEvent
      // then answers.
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void TextLines::keyPressEvent(QKeyEvent* event) {
  if (event == QKeySequence::Copy) {
    copy();
    return;
  }
  if (event == QKeySequence::SelectAll) {
    selectAll();
    return;
  }
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      moveCursor(moved(cursor_, event->key(), event->modifiers() & Qt::ControlModifier),
                 event->modifiers() & Qt::ShiftModifier);
      return;
    default:
      QAbstractScrollArea::keyPressEvent(event);
  }
}

void TextLines::contextMenuEvent(QContextMenuEvent* event) {
  // A read-only text area's menu, in Qt's own words.
  QMenu menu(this);
  // The translation context is that of Qt's text control, so Qt's own translations apply; the tab
  // puts the shortcut in the menu's shortcut column.
  QAction* copying =
      menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy") + QLatin1Char('\t') +
                     QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText));
  copying->setObjectName(QStringLiteral("edit-copy"));
  copying->setEnabled(hasSelection());
  connect(copying, &QAction::triggered, this, &TextLines::copy);
  menu.addSeparator();
  QAction* all =
      menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All") + QLatin1Char('\t') +
                     QKeySequence(QKeySequence::SelectAll).toString(QKeySequence::NativeText));
  all->setObjectName(QStringLiteral("select-all"));
  all->setEnabled(!text_.isEmpty());
  connect(all, &QAction::triggered, this, &TextLines::selectAll);
  // Runs until the menu closes, so the menu can live on the stack.
  menu.exec(event->globalPos());
}

void TextLines::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void TextLines::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

}  // namespace kit
