#pragma once

#include <QString>

class QFont;

namespace kit {

// Heights of text as drawn, not as the font promises: a glyph the font lacks is drawn in another
// font (Latin in a Japanese window, CJK, Arabic, emoji), whose ascent and descent can be larger
// than the first font's. Sizing a line by QFontMetrics::height() of the widget's font then cuts
// descenders and underscores.

// The height one line of `text` takes in `font`: its layout's natural height over every font it
// falls back to, never less than the font's own line height.
int lineHeight(const QFont& font, const QString& text);

// The distance from one line's top to the next for `text` in `font`, by the same measure.
int lineSpacing(const QFont& font, const QString& text);

// How far a line of `text` (not empty) reaches above and below its baseline as QTextLayout lays it
// out: the highest ascent and deepest descent of the fonts its glyphs come from, the font's own
// among them. Kept; a text with emoji is measured by its distinct characters.
struct LineExtent {
  double ascent = 0;
  double descent = 0;
};
LineExtent lineExtent(const QFont& font, const QString& text);

}  // namespace kit
