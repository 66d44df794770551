#include "kit/elided_label.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMovie>
#include <QPainter>
#include <QPicture>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "kit/middle_cut.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"

namespace kit {
namespace {

constexpr QChar ellipsis(0x2026);

// The text's width rounded up: a width rounded down would cut the text it was measured for. Measured
// as the kit keeps widths: a name with emoji edited a key at a time (a title following its rename
// field) is not shaped whole again, its emoji's pictures not decoded again, at each key.
int advance(const QFont& font, const QString& text) {
  thread_local TextMemo<int> advances;
  return advances.get({font, text}, [&] { return int(std::ceil(keptWidth(font, text))); });
}

// Width the text can take inside the label's frame, margin and indent.
int textWidth(const QLabel& label, int width) {
  const QMargins m = label.contentsMargins();
  int indent = std::max(label.indent(), 0);
  return std::max(0, width - m.left() - m.right() - 2 * label.margin() - indent);
}

QSize framed(const QLabel& label, QSize text) {
  const QMargins m = label.contentsMargins();
  int indent = std::max(label.indent(), 0);
  return text +
         QSize(m.left() + m.right() + 2 * label.margin() + indent, m.top() + m.bottom() + 2 * label.margin());
}

// A line's height as drawn: the text's own fonts (and the "…" a cut adds), not only the label's.
int drawnHeight(const QFont& font, const QString& line) { return lineHeight(font, line + ellipsis); }

// The tooltip carries the whole text while it is cut, unless the owner gave one of its own.
void markCut(QLabel& label, QString& own, const QString& full, bool cut) {
  const QString wanted = cut ? forTooltip(full) : QString();
  if (label.toolTip() == own) label.setToolTip(wanted);
  own = wanted;
  label.setAccessibleName(full);
}

}  // namespace

bool paintPlainLabel(QLabel* label) {
  const QString text = label->text();
  const bool wrapped = label->wordWrap();
  // QLabel lays out in a document, and draws otherwise, a rich text and one that can be selected or
  // take the focus.
  const bool plain = label->textFormat() == Qt::PlainText ||
                     (wrapped && label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text));
  // A disabled text is the style's to draw (some etch or dither it).
  if (!label->isEnabled() || !plain || label->buddy() != nullptr || label->frameShape() != QFrame::NoFrame ||
      label->frameWidth() != 0 || !label->pixmap().isNull() ||
      (label->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) ||
      (wrapped && label->focusPolicy() != Qt::NoFocus) || label->style() != QApplication::style() ||
      !qApp->styleSheet().isEmpty() || !label->styleSheet().isEmpty())
    return false;
  // A wrapped text's lines are drawText's to break, at its line breaks too; QLabel expands its tabs.
  for (const QChar c : text)
    if (wrapped ? c == QLatin1Char('\t')
                : c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
                      c == QChar::ParagraphSeparator)
      return false;
  if (text.isEmpty()) return true;
  // QLabel's own text rectangle: its contents less the margin and, on the aligned sides, the indent.
  const int margin = label->margin();
  QRect area = label->contentsRect().adjusted(margin, margin, -margin, -margin);
  const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  const Qt::Alignment align = QStyle::visualAlignment(direction, label->alignment());
  if (const int indent = label->indent(); indent > 0) {
    if (align & Qt::AlignLeft) area.setLeft(area.left() + indent);
    if (align & Qt::AlignRight) area.setRight(area.right() - indent);
    if (align & Qt::AlignTop) area.setTop(area.top() + indent);
    if (align & Qt::AlignBottom) area.setBottom(area.bottom() - indent);
  }
  const int flags = int(align) | (wrapped ? Qt::TextWordWrap : Qt::TextSingleLine) |
                    (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
  QPainter painter(label);
  // As the style writes an item's text: in the palette's brush for the label's foreground role.
  painter.setPen(QPen(label->palette().brush(label->foregroundRole()), painter.pen().widthF()));
  drawKeptText(&painter, QRectF(area), flags, text);
  return true;
}

ElidedLabel::ElidedLabel(QWidget* parent) : ElidedLabel(QString(), parent) {}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  if (!paintPlainLabel(this)) QLabel::paintEvent(event);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  alignInLayoutDirection(this);
  if (text == fullText() && !text.isEmpty()) return;
  full_ = text;
  shown_ = QLabel::text();
  updateGeometry();
  refit();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  mode_ = mode;
  refit();
}

void ElidedLabel::setKeptEnd(int characters) {
  if (characters == keptEnd_) return;
  keptEnd_ = std::max(characters, 0);
  updateGeometry();
  refit();
}

void ElidedLabel::setHeight(Height rule) {
  if (rule == height_) return;
  height_ = rule;
  updateGeometry();
}

void ElidedLabel::setHintWidth(int width) {
  if (width == hintWidth_) return;
  hintWidth_ = width;
  updateGeometry();
}

QSize ElidedLabel::textSizeHint() const {
  const QString whole = fullText();
  if (whole.isEmpty()) return QLabel::sizeHint();
  const QString line = oneLine(whole);
  const int height = height_ == Height::shownText
                         ? QLabel::sizeHint().height()
                         : framed(*this, QSize(0, drawnHeight(font(), line))).height();
  return {framed(*this, QSize(advance(font(), line), 0)).width(), height};
}

QSize ElidedLabel::sizeHint() const {
  const QSize hint = textSizeHint();
  if (fullText().isEmpty()) return hint;
  return {std::max(hint.width(), hintWidth_), hint.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  if (fullText().isEmpty()) return QLabel::minimumSizeHint();
  const QString line = oneLine(fullText());
  const QString kept = line.right(std::min<qsizetype>(keptEnd_, line.size()));
  const int width = framed(*this, QSize(advance(font(), ellipsis + kept), 0)).width();
  if (height_ == Height::shownText) return {width, QLabel::minimumSizeHint().height()};
  // As high as the whole text: whatever part of it shows, in whatever fonts, is drawn whole.
  return {width, framed(*this, QSize(0, drawnHeight(font(), line))).height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void ElidedLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    refit();
  }
}

void ElidedLabel::refit() {
  full_ = fullText();
  const QString line = oneLine(full_);
  // Hidden, it has no width of its own yet: nothing is cut before it is laid out and shown.
  const int available = isVisible() ? textWidth(*this, width()) : QWIDGETSIZE_MAX;
  QString shown = line;
  if (available < QWIDGETSIZE_MAX) {
    const qsizetype kept = std::min<qsizetype>(keptEnd_, line.size());
    if (kept > 0 && advance(font(), line) > available) {
      const QString end = line.right(kept);
      const QString head = line.left(line.size() - kept);
      QString cut = elidedText(font(), head, Qt::ElideRight, std::max(available - advance(font(), end), 0));
      // Too narrow even for "…": the least width still shows the ellipsis and the kept end.
      if (cut.isEmpty()) cut = ellipsis;
      shown = cut + end;
    } else {
      shown = cutToWidth(font(), line, mode_, available);
    }
  }
  elided_ = shown != line;
  shown_ = shown;
  if (text() != shown) QLabel::setText(shown);
  markCut(*this, toolTipOwn_, full_, elided_);
}

LinesLabel::LinesLabel(int lines, QWidget* parent) : LinesLabel(QString(), lines, parent) {}

LinesLabel::LinesLabel(const QString& text, int lines, QWidget* parent)
    : QLabel(parent), lines_(std::max(lines, 1)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFullText(text);
}

void LinesLabel::setFullText(const QString& text) {
  if (text == fullText() && !text.isEmpty()) return;
  full_ = text;
  shown_ = QLabel::text();
  updateGeometry();
  refit();
}

namespace {

struct Fitted {
  QStringList lines;
  bool elided = false;
};

// The lines `whole` takes at `width` in `font`, at most `count`, the last cut when more follows.
Fitted fitLines(const QFont& font, const QString& whole, int width, int count) {
  Fitted out;
  QStringList& shown = out.lines;
  bool* elided = &out.elided;
  const QFontMetrics fm(font);
  QString text = whole;
  text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  QTextOption option;
  option.setWrapMode(lineWrap);
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    int start = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(std::max(width, 1));
      start = line.textStart();
      if (shown.size() == count - 1) {
        // The last line allowed: the rest of its paragraph, ending with "…" when text follows.
        const QString rest = oneLine(paragraph.mid(start));
        const bool more = p + 1 < paragraphs.size();
        const QString ended = more ? rest + ellipsis : rest;
        const QString cut = fm.horizontalAdvance(ended) <= std::max(width, 0)
                                ? ended
                                : elidedText(font, ended, Qt::ElideRight, std::max(width, 0));
        *elided = cut != rest;
        shown << cut;
        layout.endLayout();
        return out;
      }
      shown << paragraph.mid(start, line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return out;
}

}  // namespace

QStringList LinesLabel::fit(int width, bool* elided) const {
  *elided = false;
  const QString whole = fullText();
  if (whole.isEmpty()) return {};
  thread_local TextMemo<Fitted> fits;
  const Fitted fitted =
      fits.get({font(), whole, width, lines_}, [&] { return fitLines(font(), whole, width, lines_); });
  *elided = fitted.elided;
  return fitted.lines;
}

int WrappingLabel::heightForWidth(int width) const {
  Measured now{text(),       font(),      contentsMargins(), margin(),  indent(),
               frameWidth(), alignment(), textFormat(),      wordWrap()};
  if (!pixmap().isNull() || !picture().isNull() || movie() != nullptr) return QLabel::heightForWidth(width);
  if (!(now == measured_)) {
    measured_ = std::move(now);
    heights_.clear();
  }
  for (const auto& [at, height] : heights_)
    if (at == width) return height;
  // The widths of one drag: a layout's few asks at each step, and the steps it may come back through.
  constexpr size_t kept = 32;
  if (heights_.size() == kept) heights_.erase(heights_.begin());
  heights_.emplace_back(width, QLabel::heightForWidth(width));
  return heights_.back().second;
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
  if (!paintPlainLabel(this)) QLabel::paintEvent(event);
}

int LinesLabel::heightForWidth(int width) const {
  if (fullText().isEmpty()) return QLabel::heightForWidth(width);
  bool elided = false;
  const QStringList lines = fit(textWidth(*this, width), &elided);
  // Each line as drawn, in every font its text falls back to.
  int height = 0;
  for (const QString& line : lines) height += lineSpacing(font(), line);
  if (lines.isEmpty()) return framed(*this, QSize(0, lineHeight(font(), QString()))).height();
  height += lineHeight(font(), lines.last()) - lineSpacing(font(), lines.last());
  return framed(*this, QSize(0, height)).height();
}

QSize LinesLabel::sizeHint() const {
  if (fullText().isEmpty()) return QLabel::sizeHint();
  // As wide as the longest line, though not wider than a comfortable reading line.
  const QFontMetrics fm = fontMetrics();
  int natural = 0;
  for (const QString& paragraph : fullText().split(QLatin1Char('\n')))
    natural = std::max(natural, advance(font(), paragraph));
  int width = framed(*this, QSize(std::min(natural, fm.averageCharWidth() * 60), 0)).width();
  return {width, heightForWidth(width)};
}

QSize LinesLabel::minimumSizeHint() const {
  if (fullText().isEmpty()) return QLabel::minimumSizeHint();
  const QFontMetrics fm = fontMetrics();
  return framed(*this, QSize(fm.horizontalAdvance(ellipsis) * 2, drawnHeight(font(), oneLine(fullText()))));
}

void LinesLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void LinesLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  refit();
}

void LinesLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    refit();
  }
}

void LinesLabel::refit() {
  full_ = fullText();
  bool cut = false;
  const int available = isVisible() ? textWidth(*this, width()) : QWIDGETSIZE_MAX;
  const QString shown = fit(available, &cut).join(QLatin1Char('\n'));
  elided_ = cut;
  shown_ = shown;
  if (text() != shown) QLabel::setText(shown);
  markCut(*this, toolTipOwn_, full_, cut);
}

ControlRow::ControlRow(QWidget* parent) : QHBoxLayout(parent) {}

void ControlRow::addText(QWidget* text, int stretch) { addWidget(text, stretch); }

void ControlRow::addControl(QWidget* control, Qt::Alignment alignment) {
  keepWidth(control);
  addWidget(control, 0, alignment);
}

void keepWidth(QWidget* control) {
  QSizePolicy policy = control->sizePolicy();
  const bool field = qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control) ||
                     qobject_cast<QAbstractSpinBox*>(control);
  policy.setHorizontalPolicy(field ? QSizePolicy::Minimum : QSizePolicy::Fixed);
  control->setSizePolicy(policy);
}

}  // namespace kit
