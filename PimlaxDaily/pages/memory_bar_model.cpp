/*
 * Turns used and budgeted bytes into the text, fill and tints of one memory bar.
 */
#include "pages/memory_bar_model.h"

#include <algorithm>

#include "placement/placement_plan.h"

namespace pages {

MemoryBarModel memoryBar(std::string title, double used, double budget) {
  MemoryBarModel bar;
  bar.title = std::move(title);
  const bool over = used > budget;
  bar.barTint = over ? ColourRole::error : ColourRole::accent;
  // Returning here keeps a zero budget out of the division below; the fill stays 0, though the bar
  // tint is already chosen.
  if (budget <= 0) {
    bar.figures = "—";
    return bar;
  }
  bar.figures = PlacementPlan::gib(used) + " / " + PlacementPlan::gib(budget);
  bar.figuresTint = over ? ColourRole::error : ColourRole::secondary;
  bar.fill = std::clamp(used / budget, 0.0, 1.0);
  return bar;
}

}  // namespace pages
