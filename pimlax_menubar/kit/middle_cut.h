#pragma once

#include <QString>
#include <Qt>

class QFont;

namespace kit {

// `text` cut in its middle to `width` with "…" as a reader can still tell it: at a word's edge
// (inside a word only where an end's word alone is wider than its share, then at a grapheme's), a
// run written in the other direction (Arabic or Hebrew in a Latin name, Latin in a Hebrew one) kept
// whole or left out whole, and the end kept first, where siblings' names mostly differ (a number, a
// size). Kept per font, text and width.
QString middleCut(const QFont& font, const QString& text, double width);

// A shown text cut to `width` in `mode`: in the middle by middleCut, at an end by elidedText.
QString cutToWidth(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

}  // namespace kit
