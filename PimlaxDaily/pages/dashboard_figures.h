#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/model_folder.h"
#include "catalog/model_row.h"
#include "comfy/comfy_status.h"
#include "image/image_status.h"
#include "nodes/node_state.h"
#include "pages/dashboard_records.h"
#include "pages/selection.h"
#include "placement/gpu_device.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"
#include "status/daily_status.h"

// The dashboard's figures as pure functions of what the store publishes. The
// store's side fills the inputs on the main thread on every change; nothing
// here is kept between calls.
namespace pages {

struct DashboardInputs {
  std::optional<DailyStatus> status;
  // The running configuration's name as saved now (the status may give the one it was loaded by).
  std::optional<std::string> loadedName;
  std::vector<GPUDevice> gpus;
  std::vector<GPUDevice> gpuCollection;
  std::map<std::string, PlacementPlan> plans;
  std::map<std::string, ModelSettings> drafts;
  std::optional<ImageStatus> image;
  // The store runs an image engine's switch or stop.
  bool imageAction = false;
  std::optional<std::string> metalModel;
  std::string metalState;
  std::optional<std::string> metalAPI;
  bool comfyEnabled = true;
  std::optional<ComfyStatus> comfy;
  std::vector<NodeState> nodeStates;
  std::optional<Selection> selection;
  // What the banner of problems reads besides the figures.
  std::optional<std::string> statusError;
  std::optional<std::string> serviceError;  // the service does not answer
  std::optional<std::string> gpuError;
  bool ejectDeferred = false;
  std::optional<std::string> ejectRefusal;
  std::string output;
  std::vector<ModelFolder> folders;
  bool metalOnlyRunner = false;  // the store's runner is set up for the Mac's GPU only
  bool nativeRuntime = false;    // a native runtime target is selected
  std::optional<std::int64_t> statusGeneration;
  std::int64_t observationGeneration = 0;

  // The store's queries. The rows are looked up one at a time: a copy of them all on every change
  // would cost more than the figures at a thousand models.
  std::function<std::optional<ModelRow>(const std::optional<std::string>&)> row;
  std::function<std::optional<std::string>()> selectedConfig;
  std::function<std::optional<std::string>(const std::string&)> configModel;
  std::function<bool(const std::string&)> isComfy;
  std::function<bool(const std::string&)> isRunning;
  std::function<bool(const std::string&)> isLoading;
  std::function<bool(const std::string&)> configChanged;
  std::function<std::optional<PlacementPlan>(const std::string&)> plan;  // for a configuration
  std::function<std::optional<ModelSettings>(const std::string&)> configDraft;
  std::function<bool()> radeonOwnedByImage;
};

// The preview of settings being edited but not loaded.
struct DashboardEditing {
  DashboardWorkload work;
  std::optional<DashboardMemory> memory;
  bool metal = false;
};

// The image engine whose load the status reports: the language-model lane's status tells a load
// on the external GPU whatever lane it is for, by the model it serves.
std::optional<ImageChoice> imageLoad(const DashboardInputs& in);
// The same from the status alone: `imageAction` while the store switches engines, `languageModel`
// telling the models it lists as language models.
std::optional<ImageChoice> imageLoad(const DailyStatus& status, bool imageAction,
                                     const std::function<bool(const std::string&)>& languageModel);
// The model on the external GPU: the status's, else the one its load names, unless that load is an
// image engine's.
std::optional<std::string> radeonLLM(const DashboardInputs& in);
std::vector<DashboardWorkload> running(const DashboardInputs& in);
// The one GPU that the image engines can run on, when there is exactly one.
std::optional<std::string> comfyGPU(const DashboardInputs& in);
std::optional<DashboardEditing> editing(const DashboardInputs& in);
std::vector<DashboardWorkload> workloads(const DashboardInputs& in);
std::map<WorkloadId, DashboardMemory> memory(const DashboardInputs& in);
std::map<std::string, DashboardLane> lanes(const DashboardInputs& in);

// The texts that need the user's attention, in display order, each once.
std::vector<std::string> problems(const DashboardInputs& in);

// An http or https address with a host; anything else opens nothing.
bool isWebAddress(const std::string& url);

}  // namespace pages
