#include "kit/text_baseline.h"

#include <QGraphicsEffect>
#include <QLabel>
#include <QStyle>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "kit/elided_label.h"
#include "kit/text_drawing.h"
#include "kit/text_runs.h"

namespace kit {
namespace {

// What a widget tells of its first baseline without being drawn: a place, no text at all, or
// nothing known (it must be drawn to tell).
struct Told {
  bool known = false;
  std::optional<double> baseline;
};

Told unknown() { return {}; }
Told noText() { return {true, std::nullopt}; }
Told at(double y) { return {true, y}; }

// The higher of two baselines; unknown where either is.
Told higher(const Told& a, const Told& b) {
  if (!a.known || !b.known) return unknown();
  if (!a.baseline) return b;
  if (!b.baseline) return a;
  return at(std::min(*a.baseline, *b.baseline));
}

// QPainter places a line at the position it is given as a whole 1/64 of a pixel, cut toward zero.
double inSixtyFourths(double y) { return std::trunc(y * 64) / 64; }

// Where QLabel writes its plain text: QStyle::drawItemText (QPainter::drawText) within the
// contents less the margin and, on the aligned side, the indent; a label whose text can be selected
// or has the focus lays it out in a document at the same rectangle's top.
Told labelBaseline(const QLabel& label) {
  const QString text = label.text();
  if (text.trimmed().isEmpty()) return noText();
  if (label.textFormat() == Qt::RichText || label.textFormat() == Qt::MarkdownText ||
      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text)) || label.wordWrap() ||
      label.buddy() != nullptr)
    return unknown();
  // Characters that start another line or another column than a plain line break does.
  for (const QChar c : text)
    if (c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      return unknown();
  const qsizetype end = text.indexOf(QLatin1Char('\n'));
  const QString first = end < 0 ? text : text.left(end);
  // A blank first line writes no run: the second is the first seen.
  if (first.trimmed().isEmpty()) return unknown();

  QRect area =
      label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
  const Qt::Alignment align = label.alignment();
  int indent = label.indent();
  if (indent < 0 && label.frameWidth() > 0)
    indent = label.fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - label.margin();
  if (indent > 0 && (align & Qt::AlignTop)) area.setTop(area.top() + indent);
  if (indent > 0 && (align & Qt::AlignBottom)) area.setBottom(area.bottom() - indent);

  const LineExtent extent = lineExtent(label.font(), first);
  if (!(align & (Qt::AlignVCenter | Qt::AlignBottom))) return at(area.top() + extent.ascent);
  // Centred or at the bottom: one line of plain text only, drawn by drawText (a document lays its
  // lines out otherwise).
  const bool document = label.textInteractionFlags() &
                        (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable);
  if (end >= 0 || document || label.focusPolicy() != Qt::NoFocus) return unknown();
  const double height = extent.ascent + extent.descent;
  const double top = (align & Qt::AlignBottom) ? area.height() - height : (area.height() - height) / 2;
  return at(inSixtyFourths(area.top() + top) + extent.ascent);
}

Told told(QWidget& widget);

// A widget that draws nothing of its own: the highest baseline of the children it shows.
Told heldBaseline(QWidget& widget) {
  Told out = noText();
  for (QObject* object : widget.children()) {
    auto* child = qobject_cast<QWidget*>(object);
    if (child == nullptr || child->isWindow() || child->isHidden() || child->size().isEmpty() ||
        !child->geometry().intersects(widget.rect()))
      continue;
    Told own = told(*child);
    if (!own.known) {
      const std::optional<double> drawn = recordedBaseline(child);
      own = drawn ? at(*drawn) : noText();
    }
    if (own.baseline) own.baseline = *own.baseline + child->y();
    out = higher(out, own);
  }
  return out;
}

// What `widget` tells itself, the children it shows included.
Told told(QWidget& widget) {
  // An effect draws the widget into a picture of its own, out of the recording's sight: it is
  // read as it always was.
  if (const QGraphicsEffect* effect = widget.graphicsEffect(); effect != nullptr && effect->isEnabled())
    return unknown();
  const std::type_info& type = typeid(widget);
  // Labels whose paint is QLabel's own.
  if (type == typeid(QLabel) || type == typeid(ElidedLabel) || type == typeid(LinesLabel)) {
    const Told own = labelBaseline(static_cast<const QLabel&>(widget));
    return own.known ? higher(own, heldBaseline(widget)) : unknown();
  }
  if (type == typeid(QWidget) || type == typeid(QFrame)) {
    if (type == typeid(QFrame) && static_cast<const QFrame&>(widget).frameShape() != QFrame::NoFrame)
      return unknown();
    return heldBaseline(widget);
  }
  return unknown();
}

}  // namespace

std::optional<double> recordedBaseline(QWidget* widget) {
  if (widget->size().isEmpty()) return std::nullopt;
  std::optional<double> baseline;
  for (const TextRun& run : recordTextRuns(widget)) {
    if (run.text.trimmed().isEmpty()) continue;
    // The highest: runs in a taller fallback font reach higher on the same line.
    if (!baseline || run.at.y() < *baseline) baseline = run.at.y();
  }
  return baseline;
}

std::optional<double> firstBaseline(QWidget* widget) {
  if (widget->size().isEmpty()) return std::nullopt;
  const Told own = told(*widget);
  return own.known ? own.baseline : recordedBaseline(widget);
}

}  // namespace kit
