#pragma once

#include <QString>

#include <optional>

class QFont;
class QPainter;
class QRectF;

namespace kit {

// Text drawn once into a picture and copied from it after. Shaping a line whose text falls back to
// a colour emoji font decodes each emoji's picture again (its advance is read from the picture),
// on every paint and every measure; a list or a card repaints the same names many times a second.

// QFontMetricsF(font).horizontalAdvance(text), kept per font and text.
double keptWidth(const QFont& font, const QString& text);

// painter->drawText(area, flags, text) in the painter's font and pen, the same pixels, without
// shaping the text again where it was drawn before: a text without emoji on one plain left-to-right
// line from a layout kept per font and text, a text with emoji from its kept pieces where
// drawMeasuredText draws it. Anything else is drawn by drawText.
void drawKeptText(QPainter* painter, const QRectF& area, int flags, const QString& text);

// painter->drawText(area, flags, text) for a text with emoji on one line, or two wrapped anywhere,
// drawn from its pieces (its runs between emoji and its emoji) each laid out once and kept: the same
// glyphs in the same places, without shaping the text (and decoding its emoji's pictures) again.
// One line may be aligned anywhere and clipped; two lines stand at the top left, unclipped. False,
// with nothing drawn, where it would not be drawn so: other flags, a painter not left to right, a
// text measured otherwise or that takes more lines.
bool drawMeasuredText(QPainter* painter, const QRectF& area, int flags, const QString& text);

// Where a text with emoji wrapped anywhere at `width` breaks into two lines, as Qt breaks it: the
// index its second line starts at (its length when it fits one line). None where it takes more
// lines or is measured otherwise (as for drawMeasuredText).
std::optional<qsizetype> wrappedBreak(const QFont& font, const QString& text, double width);

}  // namespace kit
