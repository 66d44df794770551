#pragma once

#include <QPaintDevice>

#include <optional>

class QWidget;

namespace kit {

// A paint device of a widget's size and resolution whose engine records what is drawn instead of
// drawing it; the widget is rendered onto it to read its text runs.
class WidgetShapedDevice : public QPaintDevice {
 public:
  explicit WidgetShapedDevice(const QWidget* like) : like_(like) {}

 protected:
  int metric(PaintDeviceMetric metric) const override;

 private:
  const QWidget* like_;
};

// Where a widget draws the baseline of its first line of text (the highest, over the widget and
// what it holds), in its own coordinates, as it paints now; none when it draws no text. Labels
// placed beside a field stand on the field's text by it, whatever the style draws around that text
// and whatever font the text falls back to.
std::optional<double> firstBaseline(QWidget* widget);

}  // namespace kit
