#pragma once

#include <optional>

class QWidget;

namespace kit {

// Where a widget draws the baseline of its first line of text (the highest, over the widget and
// what it holds), in its own coordinates, as it paints now; none when it draws no text. Labels
// placed beside a field stand on the field's text by it, whatever the style draws around that text
// and whatever font the text falls back to. A label of plain text tells it from its font, text,
// alignment and margins, and a plain container from what it holds; any other widget is rendered
// onto a device that keeps its text runs (recordedBaseline).
std::optional<double> firstBaseline(QWidget* widget);

// The same, always read from the widget rendered onto the recording device.
std::optional<double> recordedBaseline(QWidget* widget);

}  // namespace kit
