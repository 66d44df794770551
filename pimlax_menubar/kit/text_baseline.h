#pragma once

#include <optional>

class QWidget;

namespace kit {

// Where a widget draws the baseline of its first line of text (the highest, over the widget and
// what it holds), in its own coordinates, as it paints now; none when it draws no text. Labels
// placed beside a field stand on the field's text by it, whatever the style draws around that text
// and whatever font the text falls back to.
std::optional<double> firstBaseline(QWidget* widget);

}  // namespace kit
