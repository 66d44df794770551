/*
 * Describes the split of a model's layers between the eGPU and Metal for one chosen count.
 * layerSplit writes the headers and legend first, then, for a plan with layers, the layer strip
 * and one fit cell per split point, coloured by fitColour.
 */
#include "pages/layer_split_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace pages {
namespace {

const PlacementPlan::Placement* placementOf(const PlacementPlan& plan, std::int64_t n) {
  auto it = std::find_if(plan.placements.begin(), plan.placements.end(),
                         [n](const PlacementPlan::Placement& p) { return p.amdLayers == n; });
  return it == plan.placements.end() ? nullptr : &*it;
}

}  // namespace

std::pair<ColourRole, double> fitColour(const PlacementPlan& plan, std::int64_t n) {
  const auto* placement = placementOf(plan, n);
  // A split point the plan has no placement for is treated like one that does not fit.
  if (!placement || !placement->fits) return {ColourRole::error, 0.55};
  if (std::find(plan.validated.begin(), plan.validated.end(), n) != plan.validated.end())
    return {ColourRole::ready, 1.0};
  return {ColourRole::unverified, 0.7};
}

LayerSplitModel layerSplit(const PlacementPlan& plan, std::int64_t layers) {
  LayerSplitModel row;
  row.amdHeader = l10n::L("eGPU %@ 層", records::decimal(layers));
  // The total is the plan's layers plus one: with 48 layers and 20 on the eGPU, Metal gets 29.
  row.metalHeader = l10n::L("Metal %@ 層", records::decimal(plan.layers + 1 - layers));
  row.legend = {{ColourRole::ready, 1.0, l10n::L("検証済み")},
                {ColourRole::unverified, 0.7, l10n::L("収まる（未検証）")},
                {ColourRole::error, 0.55, l10n::L("収まらない")}};
  // At least 2, so the slider from 1 keeps a real range for a one-layer plan.
  row.sliderMax = std::max<std::int64_t>(plan.layers, 2);
  row.strips = plan.layers >= 1;
  if (!row.strips) return row;
  // Running from 0 through plan.layers gives the same layers + 1 cells as the headers count.
  for (std::int64_t i = 0; i <= plan.layers; ++i) row.externalCells.push_back(i < layers);
  for (std::int64_t n = 1; n <= plan.layers; ++n) {
    FitCell cell;
    cell.n = n;
    std::tie(cell.tint, cell.opacity) = fitColour(plan, n);
    cell.current = n == layers;
    cell.tooltip = l10n::L("%@ 層: ", records::decimal(n));
    if (const auto* placement = placementOf(plan, n)) {
      cell.tooltip += l10n::L("eGPU %@・Metal %@", PlacementPlan::gib(placement->amdBytes),
                              PlacementPlan::gib(placement->metalBytes));
      if (!placement->fits) cell.tooltip += l10n::L("（収まらない）");
    }
    row.fits.push_back(std::move(cell));
  }
  return row;
}

}  // namespace pages
