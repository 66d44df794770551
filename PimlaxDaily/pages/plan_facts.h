#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/model_folder.h"
#include "placement/placement_plan.h"

// What the plan facts and the two log notices show, decided without a screen.
namespace pages {

// One row of the plan facts: a labelled value, or the orange warning (no label).
struct PlanFactRow {
  std::string label;
  std::string value;
  bool warning = false;
  friend bool operator==(const PlanFactRow&, const PlanFactRow&) = default;
};

// The Mac memory a load reserves, the token limits (or the invalid-limits warning) and the
// expected speed, in that order, in the language shown now. Empty for a plan that says none of it.
std::vector<PlanFactRow> planFactRows(const PlacementPlan& plan);

// The texts of the notice that the service cannot read a model folder.
struct DiskAccessTexts {
  std::string title;
  std::string advice;
  std::string path;
  std::string button;
  friend bool operator==(const DiskAccessTexts&, const DiskAccessTexts&) = default;
};
DiskAccessTexts diskAccessTexts(const ModelFolder& folder);

// The settings address of the Full Disk Access list; this platform has none, so the notice's
// button cannot act.
inline constexpr bool diskAccessSettingsAvailable = false;

// The competing-process hint without the white space and line breaks around it.
std::string competingProcessText(std::string_view hint);

}  // namespace pages
