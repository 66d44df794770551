#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configs/config_store.h"
#include "look/colour_role.h"
#include "placement/gpu_device.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"
#include "status/daily_status.h"

namespace pages {

// A text with its colour role.
struct RoleText {
  std::string text;
  ColourRole role = ColourRole::secondary;
  friend bool operator==(const RoleText&, const RoleText&) = default;
};

// "稼働中" as ready while running, otherwise "登録済み・未検証" or "登録済み".
RoleText modelStateLine(bool running, bool added);

// The speculation summary: the next load's mode from the plan's saved
// settings ("—" without a plan) and the running server's.
std::string modelSummaryLine(const std::optional<PlacementPlan>& plan, bool owns, bool metal,
                             const std::optional<DailyStatus>& status);

// One configuration of the model with all its GPUs connected.
struct ModelConfigurationLine {
  std::string name;
  std::string symbol;  // "star.fill" for the model's default, otherwise "square.stack.3d.up"
  ColourRole role = ColourRole::secondary;  // the default mark for the default
  std::string gpus;                         // GPU names joined by " + "
  friend bool operator==(const ModelConfigurationLine&, const ModelConfigurationLine&) = default;
};

// The model's configurations in name order, leaving out any with a GPU that
// is not connected.
std::vector<ModelConfigurationLine> modelConfigurationLines(const ConfigStore& configs,
                                                            const std::string& model,
                                                            const std::vector<GPUDevice>& connected);
// `lines`, read from an earlier store, brought to `configs` for the configurations `names` alone
// (the others are as they were): what the full read would give, without a walk through every
// configuration.
void updateModelConfigurationLines(std::vector<ModelConfigurationLine>& lines,
                                   const std::vector<std::string>& names, const ConfigStore& configs,
                                   const std::string& model, const std::vector<GPUDevice>& connected);

// The HTTP profile section shows only with a plan that is not for the Mac GPU.
bool showsProfileSection(const std::optional<PlacementPlan>& plan);

// The profile text the editor shows: the draft's, or the one a new draft of
// the plan would start with.
std::string profileText(const std::optional<ModelSettings>& draft, const PlacementPlan& plan);

// The draft after the editor's text changed: the draft (or a new one from the
// plan) with its profile text replaced.
ModelSettings profileEdited(const std::optional<ModelSettings>& draft, const PlacementPlan& plan,
                            const std::string& text);

// "会話・API設定を保存": enabled while no action runs and the text differs from
// the saved one or the saved profile is reported not to match its binding.
bool profileSaveEnabled(bool commandRunning, const std::optional<ModelSettings>& draft,
                        const PlacementPlan& plan);

}  // namespace pages
