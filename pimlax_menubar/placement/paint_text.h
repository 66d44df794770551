#pragma once

#include <QString>

namespace placement {

// The `paint` property of the split editor's painted views: what they draw,
// in words the page harness's dump prints.
namespace paint_text {

// Shortest text of a value rounded to three decimals ("0.8", "442").
QString number(double value);

}  // namespace paint_text

}  // namespace placement
