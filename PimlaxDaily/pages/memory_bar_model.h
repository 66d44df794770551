#pragma once

#include <string>

#include "pages/load_settings_form.h"

namespace pages {

// A titled bar of used bytes against a budget, as shown: the figures ("12.0
// GiB / 10.0 GiB", or "—" without a budget), their tint, the bar's fill from
// 0 to 1 and its tint.
struct MemoryBarModel {
  std::string title;
  std::string figures;
  ColourRole figuresTint = ColourRole::secondary;
  double fill = 0;
  ColourRole barTint = ColourRole::accent;
  friend bool operator==(const MemoryBarModel&, const MemoryBarModel&) = default;
};

// `title` is shown as given; a budget of 0 or less means none is known.
MemoryBarModel memoryBar(std::string title, double used, double budget);

}  // namespace pages
