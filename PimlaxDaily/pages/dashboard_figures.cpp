/*
 * Turns one set of inputs from the store into what the dashboard draws: workloads, memory figures,
 * GPU lanes and a preview of settings not yet loaded. running() collects facts for
 * dashboardWorkloads; workloads() then adds the preview made by editing() and passes the list
 * through dashboardSlots. memory() and lanes() both start from radeonLLM() and runningPlacement(),
 * so the bars and the lanes describe the same model and the same split of layers. Apart from a
 * static table of image engine names, results depend on the arguments alone.
 */
#include "pages/dashboard_figures.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/image_choice.h"
#include "l10n/localized.h"
#include "pages/selection.h"
#include "records/texts.h"

namespace pages {

namespace {

// Unlike dashboardWorkloads, no fallback to a "hip" device: figures for a
// GPU the status does not name would be someone else's.
const GPUDevice* statusGPU(const DashboardInputs& in) {
  if (!in.status) return nullptr;
  return deviceAtPCI(in.gpus, in.status->egpuPCI);
}

const GPUDevice* macGPU(const DashboardInputs& in) { return firstOfBackend(in.gpus, "metal"); }

// Null both when no model is given and when the store holds no plan for it. The pointer leads into
// in.plans, so it lasts only as long as the inputs.
const PlacementPlan* planOf(const DashboardInputs& in, const std::optional<std::string>& model) {
  if (!model) return nullptr;
  auto it = in.plans.find(*model);
  return it == in.plans.end() ? nullptr : &it->second;
}

// Reads in.status without a check: call it only after the status is known to be present, as
// memory() and lanes() do. A missing count becomes 0, which the callers treat as no split.
std::int64_t statusLayers(const DashboardInputs& in) { return in.status->amdLayers.value_or(0); }

// The plan's placement for the layers the status reports on the external GPU.
std::optional<PlacementPlan::Placement> runningPlacement(const PlacementPlan& plan, std::int64_t n) {
  // A count below 1 means the model is not split, so the plan's figure for a full fit applies.
  // Otherwise the count must match a placement exactly: with placements for 16 and 24 layers, a
  // status of 20 gives nothing rather than the nearest one.
  if (n < 1) return plan.fullFit;
  for (const auto& placement : plan.placements)
    if (placement.amdLayers == n) return placement;
  return std::nullopt;
}

// A load counts by itself only while no model is reported; once the status names a model, only the
// phase can say that it is loading.
bool statusCurrentlyLoading(const DailyStatus& status) {
  if (status.phase() == DailyPhase::loading) return true;
  return !status.model && status.load;
}

// Builds a preview bar from the request these settings would produce. Nothing is returned when
// there is no request, it names no device or has no layers, which also keeps the division by
// total_layers below from meeting a zero.
std::optional<DashboardEditing> previewOf(const DashboardInputs& in, const std::string& title,
                                          const PlacementPlan& plan, const ModelSettings& settings) {
  auto request = plan.request(settings);
  if (!request || request->devices.empty() || request->total_layers < 1) return std::nullopt;
  // Devices from the plan's own inventory come first, so where an id is in both lists find_if
  // takes the inventory's entry before the one in plan.known.
  std::vector<GPUDevice> candidates;
  if (plan.gpuInventory) candidates = plan.gpuInventory->devices;
  candidates.insert(candidates.end(), plan.known.begin(), plan.known.end());

  std::vector<DashboardWorkload::Edge> edges;
  std::map<std::string, double> exact;
  std::map<std::string, double> lower;
  for (const auto& assignment : request->devices) {
    // The share is of the whole model: 24 of 32 layers gives an edge of 0.75.
    edges.push_back({assignment.device_id, l10n::L("%@ 層", records::decimal(assignment.layers)),
                     double(assignment.layers) / double(request->total_layers)});
    auto device = std::find_if(candidates.begin(), candidates.end(),
                               [&](const GPUDevice& d) { return d.device_id == assignment.device_id; });
    // The edge is already added, so a device missing from both lists is still drawn; it only lacks
    // bytes, and that leaves the whole preview without a memory figure.
    if (device == candidates.end()) continue;
    // An exact size goes into both maps, so that lower can cover a mix of exact and estimated
    // devices. A floor goes into lower only.
    if (auto b = plan.bytes(*device, assignment.layers, settings)) {
      exact[assignment.device_id] = *b;
      lower[assignment.device_id] = *b;
    } else if (auto floor = plan.lowerBoundBytes(*device, assignment.layers, settings)) {
      lower[assignment.device_id] = *floor;
    }
  }

  auto figures = [](const std::map<std::string, double>& on, bool lowerBound) {
    DashboardMemory m;
    for (const auto& [device, bytes] : on) m.totalBytes += bytes;
    m.bytesOn = on;
    m.lowerBound = lowerBound;
    return m;
  };
  std::optional<DashboardMemory> memoryFigures;
  // A total is shown only if every assigned device has a figure, since a partial sum would look
  // like the whole. With two devices, one exact and one known by its floor, exact holds 1 and
  // lower holds 2, so the sum is marked as a lower bound.
  if (exact.size() == request->devices.size()) {
    memoryFigures = figures(exact, false);
  } else if (lower.size() == request->devices.size()) {
    memoryFigures = figures(lower, true);
  }

  DashboardWorkload work;
  work.id = WorkloadId::preview(in.selection);
  work.kind = DashboardWorkload::Kind::llm;
  work.title = title;
  work.edges = std::move(edges);
  work.editing = true;
  return DashboardEditing{std::move(work), std::move(memoryFigures), plan.metal};
}

// The service, through which the external GPU is loaded, stopped and reserved, does not answer:
// what the runtime reports from its own files cannot be confirmed.
bool serviceSilent(const DashboardInputs& in) { return in.serviceError && !in.nativeRuntime; }

}  // namespace

std::optional<ImageChoice> imageLoad(const DailyStatus& status, bool imageAction,
                                     const std::function<bool(const std::string&)>& languageModel) {
  // Once the status names a model, or when the load names none, there is nothing to match against
  // an engine.
  if (status.model || !status.load || !status.load->model) return std::nullopt;
  const std::string& model = *status.load->model;
  // The model each engine's serve names, or its own id; read once: the configurations' Load buttons
  // ask whether their model loads, a thousand times a change.
  static const auto served = [] {
    std::vector<std::pair<ImageChoice, std::optional<std::string>>> names;
    for (const ImageChoice::Case c : ImageChoice::allCases()) {
      const nlohmann::json serve = ImageChoice(c).serve();
      names.emplace_back(c, serve.contains("model")
                                ? std::optional<std::string>(serve["model"].get<std::string>())
                                : std::nullopt);
    }
    return names;
  }();
  for (const auto& [choice, servedModel] : served)
    if (model == choice.id() || servedModel == model) return choice;
  // The image lane serves the file chosen for it under that file's name: while the store switches
  // engines, a load of a model the store does not list as a language model is the image lane's.
  if (imageAction && !(languageModel && languageModel(model))) return ImageChoice(ImageChoice::sd);
  return std::nullopt;
}

std::optional<ImageChoice> imageLoad(const DashboardInputs& in) {
  if (!in.status) return std::nullopt;
  // The row lookup serves as the test for a language model. Without that query the test answers
  // false, so during an image action a load that matches no engine counts as the sd lane's.
  return imageLoad(*in.status, in.imageAction,
                   [&](const std::string& model) { return in.row && in.row(model).has_value(); });
}

std::optional<std::string> radeonLLM(const DashboardInputs& in) {
  if (!in.status) return std::nullopt;
  if (in.status->model) return in.status->model;
  // A load that names no model passes imageLoad as not an image's, and its empty model is returned
  // as it is.
  if (in.status->load && !imageLoad(in)) return in.status->load->model;
  return std::nullopt;
}

std::vector<DashboardWorkload> running(const DashboardInputs& in) {
  WorkloadFacts f;
  f.devices = in.gpus;
  f.llmModel = radeonLLM(in);
  if (in.status) {
    const DailyStatus& s = *in.status;
    f.egpuPCI = s.egpuPCI;
    // The title is chosen in order: the configuration's name as saved now, the name the status
    // gives, the row's title. If none is set, dashboardWorkloads shows the model's id.
    if (s.loadedConfiguration) {
      f.llmTitle = in.loadedName.value_or(s.loadedConfiguration->name);
    } else if (f.llmModel && in.row) {
      if (auto row = in.row(f.llmModel)) f.llmTitle = row->title;
    }
    f.llmLoading = statusCurrentlyLoading(s);
    f.llmAPI = s.api;
    f.amdLayers = s.amdLayers;
    f.llmFaulted = s.ownerState == std::optional<std::string>("frozen");
  }
  // Without a plan the total stays empty, and the Mac's edge is then labelled as the remaining
  // layers without a number.
  if (const PlacementPlan* plan = planOf(in, f.llmModel)) f.totalLayers = plan->layers;
  // Points into the inputs instead of copying; f is used only within this call, while they are
  // alive.
  f.image = in.image ? &*in.image : nullptr;
  if (auto engine = imageLoad(in)) f.imageLoading = std::string(engine->id());
  f.metalModel = in.metalModel;
  if (in.metalModel && in.row) {
    if (auto row = in.row(in.metalModel)) f.metalTitle = row->title;
  }
  f.metalState = in.metalState;
  f.metalAPI = in.metalAPI;
  std::vector<DashboardWorkload> list = dashboardWorkloads(f);
  // Marks the external GPU's language model, found by its id, as unknown. This has to follow
  // dashboardWorkloads, which does not set the flag; statusLabel and availableEndpoint then stop
  // claiming that it runs or can be reached.
  if (serviceSilent(in))
    for (DashboardWorkload& work : list)
      if (work.kind == DashboardWorkload::Kind::llm && f.llmModel &&
          work.id == WorkloadId::of(Selection::model(*f.llmModel)))
        work.unknown = true;
  return list;
}

std::optional<std::string> comfyGPU(const DashboardInputs& in) {
  if (!in.image) return std::nullopt;
  std::vector<const GPUDevice*> found;
  // A device counts once if at least one engine runs on it, however many do. With two such devices
  // the answer is empty, because nothing here tells which one ComfyUI would use.
  for (const GPUDevice& device : in.gpus) {
    const auto cases = ImageChoice::allCases();
    if (std::any_of(cases.begin(), cases.end(),
                    [&](auto c) { return in.image->runs(ImageChoice(c), device); }))
      found.push_back(&device);
  }
  if (found.size() == 1) return found.front()->device_id;
  return std::nullopt;
}

// Decides whether the selection differs from what runs and so deserves a preview. A selected
// configuration is tried first; one without a model, or one for ComfyUI, falls through to the
// selected model.
std::optional<DashboardEditing> editing(const DashboardInputs& in) {
  const std::string nextLoad = l10n::L("プレビュー（次の Load から）") + " · ";
  const std::string notLoaded = l10n::L("プレビュー（未ロード）") + " · ";
  auto active = [&](const std::string& model) {
    return (in.isRunning && in.isRunning(model)) || (in.isLoading && in.isLoading(model));
  };
  // Narrower than active: a model still loading can be previewed, but under the title for not
  // loaded, since only a running one waits for its next load.
  auto runs = [&](const std::string& model) { return in.isRunning && in.isRunning(model); };

  if (auto name = in.selectedConfig ? in.selectedConfig() : std::nullopt) {
    auto model = in.configModel ? in.configModel(*name) : std::nullopt;
    if (model && !(in.isComfy && in.isComfy(*name))) {
      // An active configuration without changes is already shown by its running bar, so a preview
      // would only repeat it.
      if (active(*model) && !(in.configChanged && in.configChanged(*name))) return std::nullopt;
      const std::string title = (runs(*model) ? nextLoad : notLoaded) + *name;
      auto plan = in.plan ? in.plan(*name) : std::nullopt;
      auto settings = in.configDraft ? in.configDraft(*name) : std::nullopt;
      // Ends here instead of trying the selected model, so a configuration whose plan or draft is
      // missing never shows another item's preview.
      if (!plan || !settings) return std::nullopt;
      return previewOf(in, title, *plan, *settings);
    }
  }

  const bool modelSelected = in.selection && in.selection->kind() == Selection::Kind::model;
  const std::optional<ModelRow> row = in.row && modelSelected ? in.row(in.selection->id()) : std::nullopt;
  // Only registered models that are not on the Mac's Metal lane get a preview of their own.
  if (!row || !row->registered || row->metal) return std::nullopt;
  const std::string& id = row->id;
  auto planAt = in.plans.find(id);
  auto draftAt = in.drafts.find(id);
  if (active(id)) {
    if (planAt == in.plans.end() || draftAt == in.drafts.end()) return std::nullopt;
    const PlacementPlan& plan = planAt->second;
    // For an active model the draft is compared with the initial settings after plan.reconnected,
    // not with the raw ones. An equal draft holds no edit, so nothing is previewed.
    if (draftAt->second == plan.reconnected(ModelSettings::initial(plan))) return std::nullopt;
  }
  if (planAt == in.plans.end()) return std::nullopt;
  const PlacementPlan& plan = planAt->second;
  // An inactive model needs no draft: selecting it previews the plan's initial settings. An active
  // one has a draft by now, as the check above returned otherwise.
  const ModelSettings settings = draftAt != in.drafts.end() ? draftAt->second : ModelSettings::initial(plan);
  return previewOf(in, (runs(id) ? nextLoad : notLoaded) + row->title, plan, settings);
}

bool isWebAddress(const std::string& url) {
  std::string lowered = url;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  std::size_t rest = 0;
  if (lowered.starts_with("http://")) {
    rest = 7;
  } else if (lowered.starts_with("https://")) {
    rest = 8;
  } else {
    return false;
  }
  // The authority ends at the first slash, question mark or hash. If there is none, find_first_of
  // gives npos, and substr limits the huge count to the end of the text.
  std::string authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  // An IPv6 host holds colons itself, so it is taken from between the brackets: "[::1]:80" gives
  // "::1", where cutting at the first colon would leave "[".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  // Refuses spaces and control characters in the host. Taking unsigned char matters: with a signed
  // char, bytes of UTF-8 text would be negative and fall under the same test.
  return std::none_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::vector<DashboardWorkload> workloads(const DashboardInputs& in) {
  std::vector<DashboardWorkload> list = running(in);
  // The preview has to join before dashboardSlots runs, which places it among the language models
  // ahead of the LLM slot.
  if (auto preview = editing(in)) list = dashboardPreview(std::move(list), std::move(preview->work));
  if (!in.comfyEnabled) {
    auto out = dashboardSlots(std::move(list), {}, {}, std::nullopt, std::nullopt, std::nullopt);
    // dashboardSlots adds a ComfyUI slot whenever no image workload is listed, so it is removed
    // again here. An image workload that does run stays.
    std::erase_if(out, [](const DashboardWorkload& w) { return w.id.kind() == WorkloadId::Kind::comfySlot; });
    return out;
  }
  std::vector<DashboardWorkload::Item> engines;
  for (std::string_view id : {"torch", "sd", "qwen"}) {
    DashboardWorkload::Item item;
    item.id = Selection::image(std::string(id)).token();
    // "torch" gets its title here; the other two ids must be known to ImageChoice::fromId, whose
    // result is used without a check.
    item.title = id == "torch" ? l10n::L("標準ノード（PyTorch）") : ImageChoice::fromId(id)->title();
    item.running = in.image && in.image->phase == id;
    engines.push_back(std::move(item));
  }
  std::optional<std::string> openComfy;
  std::optional<std::string> startComfy;
  if (in.comfy) {
    // Only a web address is opened; a launcher is started directly by the
    // desktop port, which decides whether the path may be started at all.
    if (in.comfy->serverRunning && isWebAddress(in.comfy->serverURL)) openComfy = in.comfy->serverURL;
    if (in.comfy->launcher) startComfy = in.comfy->launcher;
  }
  return dashboardSlots(std::move(list), engines, {}, openComfy, startComfy, comfyGPU(in));
}

// Gives at most one entry, keyed by the same id that running() gives the external GPU's model, so
// the figures can be matched to their bar.
std::map<WorkloadId, DashboardMemory> memory(const DashboardInputs& in) {
  auto model = radeonLLM(in);
  if (!model || !in.status) return {};
  const std::int64_t n = statusLayers(in);
  const PlacementPlan* plan = planOf(in, model);
  std::optional<PlacementPlan::Placement> placement;
  if (plan) placement = runningPlacement(*plan, n);
  const GPUDevice* egpu = statusGPU(in);
  const GPUDevice* mac = macGPU(in);
  std::optional<GPUDevice> planDevice =
      dashboardPlanDevice(egpu ? std::optional<GPUDevice>(*egpu) : std::nullopt);

  std::map<std::string, double> bytesOn;
  // The plan's sizes are preferred to the measured use. planDevice is set only when egpu is, so
  // egpu can be dereferenced here. The Mac gets a part only for a split, when n is at least 1.
  if (placement && planDevice) {
    bytesOn[egpu->device_id] = placement->amdBytes;
    if (n >= 1 && mac) bytesOn[mac->device_id] = placement->metalBytes;
  } else if (egpu && in.status->vramUsed) {
    bytesOn[egpu->device_id] = *in.status->vramUsed;
  }
  // No bytes means no entry at all, rather than a bar of zero.
  if (bytesOn.empty()) return {};

  DashboardMemory m;
  for (const auto& [device, bytes] : bytesOn) m.totalBytes += bytes;
  if (in.status->vramKV) {
    if (n < 1) {
      m.kvBytes = in.status->vramKV;
    } else if (plan) {
      // Scales the external GPU's part of the KV cache up to the whole model, taking it as even
      // over the layers: 2 GB for 16 of 32 layers becomes 4 GB. For a split without a plan the
      // total is unknown, so the figure is left out.
      m.kvBytes = *in.status->vramKV * double(plan->layers) / double(n);
    }
  }
  m.bytesOn = std::move(bytesOn);
  return {{WorkloadId::of(Selection::model(*model)), m}};
}

std::map<std::string, DashboardLane> lanes(const DashboardInputs& in) {
  // Without a status there are no lanes, not even the warnings about nodes at the end.
  if (!in.status) return {};
  const DailyStatus& s = *in.status;
  std::map<std::string, DashboardLane> out;
  const GPUDevice* egpu = statusGPU(in);
  const GPUDevice* mac = macGPU(in);

  if (egpu) {
    DashboardLane lane;
    // While an image engine owns the GPU its title is the state, and neither a warning nor used
    // bytes are taken from the language model's status.
    if (in.radeonOwnedByImage && in.radeonOwnedByImage() && in.image) {
      lane.state = in.image->title();
    } else {
      const DailyPhase phase = s.phase();
      if (serviceSilent(in)) {
        // An unknown state, as an unknown phase warns: the GPU may be held by work the service
        // started and the runtime's files do not show (a calibration, say), so "Free" is not said.
        lane.warn = true;
        lane.state = l10n::L("状態不明");
      } else {
        // Only these four phases are ordinary; a phase added later warns until it is listed here.
        lane.warn = phase != DailyPhase::healthy && phase != DailyPhase::stopped &&
                    phase != DailyPhase::loading && phase != DailyPhase::stopping;
        if (lane.warn) {
          lane.state = s.title();
        } else {
          lane.state = l10n::L(s.model || s.load ? "使用中" : "空き");
        }
        lane.usedBytes = s.vramUsed;
      }
    }
    lane.totalBytes = s.vramTotal;
    out[egpu->device_id] = lane;
  }

  auto model = radeonLLM(in);
  const PlacementPlan* plan = planOf(in, model);
  std::optional<GPUDevice> planDevice =
      dashboardPlanDevice(egpu ? std::optional<GPUDevice>(*egpu) : std::nullopt);
  if (plan && planDevice) {
    const std::int64_t n = statusLayers(in);
    // Adds the plan's cost and budget beside the measured use. The external GPU's lane exists by
    // now, while the Mac's may first be created here, without a state or a total.
    if (auto placement = runningPlacement(*plan, n)) {
      DashboardLane& lane = out[egpu->device_id];
      lane.costBytes = placement->amdBytes;
      lane.budgetBytes = placement->amdBudget;
      if (n >= 1 && mac) {
        DashboardLane& macLane = out[mac->device_id];
        macLane.costBytes = placement->metalBytes;
        macLane.budgetBytes = placement->metalBudget;
      }
    }
  }

  // Runs last so that trouble with a node replaces a state written above. A node that is not ok
  // takes precedence over a GPU waiting to be returned, and devices without a node are left alone.
  for (const GPUDevice& device : in.gpuCollection) {
    if (!device.node) continue;
    auto node = std::find_if(in.nodeStates.begin(), in.nodeStates.end(),
                             [&](const NodeState& n) { return n.name == *device.node; });
    if (node != in.nodeStates.end() && node->state != "ok") {
      DashboardLane& lane = out[device.device_id];
      lane.warn = true;
      lane.state = node->label();
    } else if (std::any_of(s.pendingReleases.begin(), s.pendingReleases.end(),
                           [&](const auto& release) { return release.node == *device.node; })) {
      DashboardLane& lane = out[device.device_id];
      lane.warn = true;
      lane.state = l10n::L("返却待ち");
    }
  }
  return out;
}

}  // namespace pages
