#pragma once

#include <QString>

class QFont;
class QPainter;
class QRectF;

namespace kit {

// Text drawn once into a picture and copied from it after. Shaping a line whose text falls back to
// a colour emoji font decodes each emoji's picture again (its advance is read from the picture),
// on every paint and every measure; a list or a card repaints the same names many times a second.

// QFontMetricsF(font).horizontalAdvance(text), kept per font and text.
double keptWidth(const QFont& font, const QString& text);

// QFontMetricsF(font).elidedText(text, mode, width), kept per font, text, mode and width.
QString keptElidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

// painter->drawText(area, flags, text) in the painter's font and pen, from a picture kept per font,
// text, size, flags, ink, position within a pixel and pixel ratio (a few megabytes at most). Glyphs
// reaching outside `area` are kept as far as `flags` lets them (Qt::TextDontClip). A painter that
// rotates or scales, or a pen that is not one colour, draws directly; so does a text without emoji,
// from a layout kept per font and text where it is one plain left-to-right line.
void drawKeptText(QPainter* painter, const QRectF& area, int flags, const QString& text);

// painter->drawText(area, flags, text) for a text with emoji on one line, or two wrapped anywhere,
// drawn from its pieces (its runs between emoji and its emoji) each laid out once and kept: the same
// glyphs in the same places, without shaping the text (and decoding its emoji's pictures) again.
// False, with nothing drawn, where it would not be drawn so: flags that clip, centre or align right,
// a painter not left to right, a text measured otherwise or that takes more lines.
bool drawMeasuredText(QPainter* painter, const QRectF& area, int flags, const QString& text);

}  // namespace kit
