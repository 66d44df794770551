/*
 * Turns a double into short text rounded to three decimals: 0.33349 gives 0.333, and -0.0002 gives
 * 0 instead of -0.
 */
#include "placement/paint_text.h"

#include <charconv>
#include <cmath>

namespace placement {

namespace paint_text {

QString number(double value) {
  const double rounded = std::round(value * 1000) / 1000;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, rounded == 0 ? 0.0 : rounded).ptr;
  return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}

}  // namespace paint_text

}  // namespace placement
