#pragma once

#include <QString>

#include <optional>

#include "kit/text_drawing.h"

class QFont;
class QPainter;
class QRectF;

namespace kit {

// What drawKeptText and keptWidth (text_drawing.h) draw and measure from: layouts and pieces kept
// per font and text. Shaping a line whose text falls back to a colour emoji font decodes each
// emoji's picture again (its advance is read from the picture), on every paint and every measure;
// a list or a card repaints the same names many times a second.

// painter->drawText(area, flags, text) for a text with emoji on one line, or two wrapped anywhere,
// drawn from its pieces (its runs between emoji and its emoji) each laid out once and kept: the same
// glyphs in the same places, without shaping the text (and decoding its emoji's pictures) again.
// One line may be aligned anywhere and clipped; two lines stand at the top left, unclipped. False,
// with nothing drawn, where it would not be drawn so: other flags, a painter not left to right, a
// text measured otherwise or that takes more lines.
bool drawMeasuredText(QPainter* painter, const QRectF& area, int flags, const QString& text);

// Where a text with emoji wrapped anywhere (or by lineWrap, with `atWords`) at `width` breaks into
// two lines, as Qt breaks it: the index its second line starts at (its length when it fits one
// line). None where it takes more lines or is measured otherwise (as for drawMeasuredText).
std::optional<qsizetype> wrappedBreak(const QFont& font, const QString& text, double width,
                                      bool atWords = false);

}  // namespace kit
