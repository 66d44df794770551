#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// One GPU's layer count as a bar with a knob, on a layer scale or, when every
// count the user may pick has a memory figure, on a memory scale against the
// GPU's budget. Pure values: the gauge widget paints these and turns the
// pointer into a count.
struct LayerGaugeModel {
  std::int64_t count = 0;
  std::int64_t total = 0;
  double budget = 0;                         // bytes; 0 or less: none known
  std::vector<std::optional<double>> bytes;  // one figure per count 0…total
  std::set<std::int64_t> reachable;          // the counts the user may pick

  // Knob diameter, in points; the knob's left edge stops half of it before
  // the bar's end.
  static constexpr double knobSize = 16;

  // On the memory scale.
  bool estimated() const;
  // Bytes on the memory scale, layers on the layer scale.
  double scale() const;
  // Where count v stands, as a fraction of the bar.
  double position(std::int64_t v) const;
  // The reachable count nearest a fraction of the bar (the smaller on a
  // tie); `count` when none is reachable.
  std::int64_t countAt(double fraction) const;

  // The pointer's place along a bar `width` wide as a fraction of it.
  static double fraction(double x, double width);
  // A value set through accessibility, rounded half away from zero.
  static std::int64_t rounded(double value);
  // The slider's upper end for accessibility.
  std::int64_t maximum() const { return total > 1 ? total : 1; }

  // What a bar `width` wide shows, as fractions of the width (the knob in
  // points from the left).
  struct Drawing {
    bool memoryScale = false;
    double fill = 0;                                  // from 0
    std::optional<std::pair<double, double>> excess;  // over the budget
    std::optional<double> mark;                       // the budget's centre
    double knobLeft = 0;
    friend bool operator==(const Drawing&, const Drawing&) = default;
  };
  Drawing drawing(double width) const;

  friend bool operator==(const LayerGaugeModel&, const LayerGaugeModel&) = default;
};
