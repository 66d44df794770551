/*
 * Checks how published state turns into what the dashboard shows: running workloads, memory
 * figures, GPU lanes, the ComfyUI slot and the preview of an edited selection. A Snapshot holds
 * that state plus small tables; a case changes it, calls inputs() to get a DashboardInputs whose
 * queries are answered from those tables, and passes the result to the pages functions. Since
 * inputs() copies everything, changes must be made before the call and need a new call to take
 * effect. Expected texts are Japanese, so those cases hold a LanguageScope for their whole length.
 */
#include "pages/dashboard_figures.h"

#include <gtest/gtest.h>

#include "dashboard_fixtures.h"
#include "language_scope.h"
#include "plan_fixtures.h"

namespace {

using pages::DashboardInputs;
using pages::DashboardWorkload;

using dashboard_fixtures::GiB;
// This is "pci:" followed by the egpuPCI that Snapshot::status() reports. Figures from the status
// reach this device through that match, so the two must change together.
const std::string figuresR = "pci:1002:7551:03";
const std::string figuresM = "metal:";

ModelRow modelRow(std::string id, std::string title, bool registered = true, bool metal = false) {
  ModelRow r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.registered = registered;
  r.metal = metal;
  return r;
}

// A store snapshot: the published state and the queries as the store answers
// them over that state (configurations named here, drafts by their token).
struct Snapshot {
  // Plans and drafts inside `in` are keyed by model id, while configPlans and configDrafts below
  // are keyed by configuration name.
  DashboardInputs in;
  std::map<std::string, std::string> configModels;  // name → model
  std::set<std::string> comfyConfigs, changedConfigs, runningModels, loadingModels;
  std::map<std::string, PlacementPlan> configPlans;
  std::map<std::string, ModelSettings> configDrafts;
  std::vector<ModelRow> rows;

  Snapshot() {
    in.gpus = {dashboard_fixtures::gpu(figuresR, "hip", 32 * GiB),
               dashboard_fixtures::gpu(figuresM, "metal", 32 * GiB)};
    // A copy made at this moment: a device added later to one list does not appear in the other,
    // which the node case relies on.
    in.gpuCollection = in.gpus;
    in.metalState = "stopped";
    // One row for each way a model can be treated: an ordinary registered one, one for the Mac
    // GPU, and one that is not registered.
    rows = {modelRow("m", "M"), modelRow("mm", "Mac model", true, true),
            modelRow("u", "Unregistered", false)};
  }

  // Each query captures its own copy of the table it reads, so the result neither refers back to
  // the Snapshot nor sees later edits to it. That is what lets cases pass s.inputs() as a
  // temporary.
  DashboardInputs inputs() {
    DashboardInputs out = in;
    out.row = [known = rows](const std::optional<std::string>& id) -> std::optional<ModelRow> {
      for (const auto& r : known)
        if (id && r.id == *id) return r;
      return std::nullopt;
    };
    // A model selection gives no configuration here, just as an empty selection does.
    out.selectedConfig = [selection = in.selection]() -> std::optional<std::string> {
      if (selection && selection->kind() == pages::Selection::Kind::config) return selection->id();
      return std::nullopt;
    };
    out.configModel = [m = configModels](const std::string& n) -> std::optional<std::string> {
      if (auto it = m.find(n); it != m.end()) return it->second;
      return std::nullopt;
    };
    out.isComfy = [c = comfyConfigs](const std::string& n) { return c.contains(n); };
    out.isRunning = [r = runningModels](const std::string& m) { return r.contains(m); };
    out.isLoading = [l = loadingModels](const std::string& m) { return l.contains(m); };
    out.configChanged = [c = changedConfigs](const std::string& n) { return c.contains(n); };
    out.plan = [p = configPlans](const std::string& n) -> std::optional<PlacementPlan> {
      if (auto it = p.find(n); it != p.end()) return it->second;
      return std::nullopt;
    };
    out.configDraft = [d = configDrafts](const std::string& n) -> std::optional<ModelSettings> {
      if (auto it = d.find(n); it != d.end()) return it->second;
      return std::nullopt;
    };
    // An "idle" phase, or no image status at all, leaves the GPU free of the image side.
    out.radeonOwnedByImage = [image = in.image] {
      return image && (image->phase == "sd" || image->phase == "qwen" || image->phase == "torch");
    };
    return out;
  }

  // Replaces the whole status, so anything set on it earlier is lost. Call it first, then fill in
  // fields through the returned reference or in.status.
  DailyStatus& status(std::string health = "healthy") {
    in.status = DailyStatus{};
    in.status->health = std::move(health);
    in.status->egpuPCI = "1002:7551:03";
    return *in.status;
  }
};

// Supplies the expected lane text through ImageStatus::title(), so the lane case compares with the
// status's own wording.
ImageStatus sdStatus() {
  ImageStatus image;
  image.phase = "sd";
  return image;
}

// Describes two splits: everything on the external GPU, 10 GiB of a 30 GiB budget, or 20 layers
// there at 6 GiB with 4 GiB of a 12 GiB budget on the Mac GPU. Any other number of layers finds no
// placement.
PlacementPlan simplePlan(std::int64_t layers) {
  PlacementPlan plan;
  plan.layers = layers;
  plan.fullFit = PlacementPlan::Placement{0, true, 10 * GiB, 30 * GiB, 0, 0};
  plan.placements = {PlacementPlan::Placement{20, true, 6 * GiB, 30 * GiB, 4 * GiB, 12 * GiB}};
  return plan;
}

TEST(DashboardFigures, RunningModelFromTheStatus) {
  LanguageScope ja("ja");
  struct Case {
    std::string name;
    // Applied to a fresh Snapshot for every row, so no state carries over from one row to the
    // next.
    std::function<void(Snapshot&)> arrange;
    std::string title;
    bool loading, faulted;
    std::string label;
  };
  // A load in progress makes the model loading even when health says "stopped". A loaded
  // configuration's name replaces the model's title, and a model without a row shows its id. A
  // service error turns the label into "unknown" but leaves the loading flag alone, and it is
  // ignored for a native runtime.
  const std::vector<Case> cases = {
      {"load names the model",
       [](Snapshot& s) {
         s.status("stopped").load = LoadProgress{};
         s.in.status->load->model = "m";
       },
       "M", true, false, "読み込み中"},
      {"loaded configuration",
       [](Snapshot& s) {
         s.status().model = "m";
         s.in.status->loadedConfiguration = DailyStatus::LoadedConfiguration{};
         s.in.status->loadedConfiguration->name = "cfg";
         s.in.status->api = "http://127.0.0.1:8080/v1";
       },
       "cfg", false, false, "稼働中"},
      {"frozen owner",
       [](Snapshot& s) {
         s.status("degraded").model = "m";
         s.in.status->ownerState = "frozen";
       },
       "M", false, true, "異常保持中"},
      {"no row", [](Snapshot& s) { s.status().model = "zz"; }, "zz", false, false, "API 未接続"},
      // The runtime still reports a load from its files, but the service that runs it is silent.
      {"loading while the service is silent",
       [](Snapshot& s) {
         s.status("loading").load = LoadProgress{};
         s.in.status->load->model = "m";
         s.in.serviceError = "zuNOR daemon unreachable: x";
       },
       "M", true, false, "状態不明"},
      {"running while the service is silent",
       [](Snapshot& s) {
         s.status().model = "m";
         s.in.status->api = "http://127.0.0.1:8080/v1";
         s.in.serviceError = "zuNOR daemon unreachable: x";
       },
       "M", false, false, "状態不明"},
      {"a native runtime's controller answers for itself",
       [](Snapshot& s) {
         s.status().model = "m";
         s.in.status->api = "http://127.0.0.1:8080/v1";
         s.in.serviceError = "zuNOR daemon unreachable: x";
         s.in.nativeRuntime = true;
       },
       "M", false, false, "稼働中"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    c.arrange(s);
    auto in = s.inputs();
    auto list = pages::running(in);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].title, c.title) << c.name;
    EXPECT_EQ(list[0].loading, c.loading) << c.name;
    EXPECT_EQ(list[0].faulted, c.faulted) << c.name;
    EXPECT_EQ(list[0].statusLabel(), c.label) << c.name;
    // Only a workload known to run offers its API.
    EXPECT_EQ(list[0].availableEndpoint().has_value(), c.label == "稼働中") << c.name;
  }
  Snapshot none;
  EXPECT_FALSE(pages::radeonLLM(none.inputs()));
}

// A load on the external GPU that an image engine's lane runs is that engine's from the first
// report: the language-model lane's status names it by the model the engine serves.
TEST(DashboardFigures, AnImageEngineLoadShowsAsTheEngine) {
  LanguageScope ja("ja");
  struct Case {
    std::string name;
    std::string loading;  // the model the status's load names
    // Matters for a name that fits neither an engine nor a model row: during a switch it is taken
    // for the file of an image engine, otherwise for a language model.
    bool imageAction;     // the store switches engines meanwhile
    std::optional<std::string> phase;
    std::string id, title;  // the one workload shown
    bool shownLoading;
  };
  // The same load becomes different workloads depending on the name. "qwen-image" and "comfyui"
  // map to the engines that serve them, and "v1-5-pruned" becomes SD1.5 only because a switch is
  // under way. "m" has a row and stays a language model even then. Once the phase itself says
  // "sd", the engine is shown as running, not loading.
  const std::vector<Case> cases = {
      {"SD1.5 by its id", "sd", true, "idle", "◆image:sd", "SD1.5", true},
      {"SD1.5 started elsewhere", "sd", false, "idle", "◆image:sd", "SD1.5", true},
      {"Qwen-Image by the model it serves", "qwen-image", true, "idle", "◆image:qwen", "Qwen-Image-2.1",
       true},
      {"PyTorch by the model it serves", "comfyui", true, "idle", "◆image:torch", "標準ノード（PyTorch）",
       true},
      {"a chosen file during a switch", "v1-5-pruned", true, "idle", "◆image:sd", "SD1.5", true},
      {"the engine already reported running", "sd", true, "sd", "◆image:sd", "SD1.5", false},
      {"a language model during a switch", "m", true, "idle", "m", "M", true},
      {"an unknown model with no switch", "zz", false, std::nullopt, "zz", "zz", true},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.status("loading").load = LoadProgress{};
    s.in.status->load->model = c.loading;
    s.in.imageAction = c.imageAction;
    if (c.phase) {
      s.in.image = ImageStatus{};
      s.in.image->phase = *c.phase;
    }
    auto in = s.inputs();
    auto list = pages::running(in);
    // Exactly one entry also proves that the load is not listed twice, once as an engine and once
    // as a language model.
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].id.token(), c.id) << c.name;
    EXPECT_EQ(list[0].title, c.title) << c.name;
    EXPECT_EQ(list[0].kind,
              c.id.starts_with("◆image:") ? DashboardWorkload::Kind::image : DashboardWorkload::Kind::llm)
        << c.name;
    EXPECT_EQ(list[0].loading, c.shownLoading) << c.name;
    // No plan is asked for, nor memory figured, for an image engine as if it were a language model.
    EXPECT_EQ(pages::radeonLLM(in).has_value(), !c.id.starts_with("◆image:")) << c.name;
  }
}

TEST(DashboardFigures, TotalLayersComeFromThePlan) {
  LanguageScope ja("ja");
  Snapshot s;
  s.status().model = "m";
  // The status gives only the 20 layers on the external GPU; the plan's total of 48 is needed to
  // label the rest, 48 - 20 = 28.
  s.in.status->amdLayers = 20;
  s.in.plans["m"] = simplePlan(48);
  auto list = pages::running(s.inputs());
  ASSERT_EQ(list[0].edges.size(), 2u);
  EXPECT_EQ(list[0].edges[1].label, "28 層");
}

TEST(DashboardFigures, MemoryFigures) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> amdLayers;
    bool plan;
    std::optional<double> vramKV, vramUsed;
    std::map<std::string, double> bytesOn;
    std::optional<double> kv;
  };
  // With a plan, the bytes come from the placement matching amdLayers, where 0 or no value means
  // the full fit. The reported KV covers only the external GPU's layers, so with 20 of 48 it is
  // scaled up: 1 GiB × 48 / 20 = 2.4 GiB. Without a matching placement the figure falls back to
  // vramUsed, and without a plan the reported KV is dropped because the total number of layers is
  // unknown.
  const std::vector<Case> cases = {
      {"whole model on the external GPU", 0, true, 1 * GiB, std::nullopt, {{figuresR, 10 * GiB}}, 1 * GiB},
      {"absent layers read as 0",
       std::nullopt,
       true,
       std::nullopt,
       std::nullopt,
       {{figuresR, 10 * GiB}},
       std::nullopt},
      {"20 of 48 layers",
       20,
       true,
       1 * GiB,
       std::nullopt,
       {{figuresR, 6 * GiB}, {figuresM, 4 * GiB}},
       1 * GiB * 48 / 20},
      {"no placement for those layers", 7, true, std::nullopt, 5 * GiB, {{figuresR, 5 * GiB}}, std::nullopt},
      {"no plan", 20, false, 1 * GiB, 5 * GiB, {{figuresR, 5 * GiB}}, std::nullopt},
      {"no plan and no bytes", 0, false, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.status().model = "m";
    s.in.status->amdLayers = c.amdLayers;
    s.in.status->vramKV = c.vramKV;
    s.in.status->vramUsed = c.vramUsed;
    if (c.plan) s.in.plans["m"] = simplePlan(48);
    auto figures = pages::memory(s.inputs());
    // An empty map stands for a workload with no entry at all, not for an entry of zero bytes.
    if (c.bytesOn.empty()) {
      EXPECT_TRUE(figures.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(figures.size(), 1u) << c.name;
    const auto& m = figures.at(pages::WorkloadId::parse("m"));
    EXPECT_EQ(m.bytesOn, c.bytesOn) << c.name;
    EXPECT_EQ(m.kvBytes, c.kv) << c.name;
    // The total has to equal the sum over the devices, for example 6 + 4 = 10 GiB for the split
    // model.
    double total = 0;
    for (const auto& [id, b] : c.bytesOn) total += b;
    EXPECT_EQ(m.totalBytes, total) << c.name;
    EXPECT_FALSE(m.lowerBound);
  }
}

TEST(DashboardFigures, StatusGPUHasNoHipFallback) {
  Snapshot s;
  s.status().model = "m";
  // Matches no device, so the bytes in the status cannot be assigned to a card, and figures on the
  // wrong GPU are worse than none.
  s.in.status->egpuPCI = "ffff";
  s.in.status->vramUsed = 5 * GiB;
  auto in = s.inputs();
  EXPECT_TRUE(pages::memory(in).empty());
  EXPECT_TRUE(pages::lanes(in).empty());
  // The workload still finds the first hip device.
  EXPECT_EQ(pages::running(in)[0].edges[0].device, figuresR);
}

TEST(DashboardFigures, Lanes) {
  LanguageScope ja("ja");
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> arrange;
    std::map<std::string, pages::DashboardLane> lanes;
  };
  // The values are passed on by position in the order state, warning, used, total, cost, budget,
  // so this helper depends on the order of DashboardLane's fields.
  auto lane = [](std::optional<std::string> state, bool warn, std::optional<double> used = std::nullopt,
                 std::optional<double> total = std::nullopt, std::optional<double> cost = std::nullopt,
                 std::optional<double> budget = std::nullopt) {
    return pages::DashboardLane{std::move(state), warn, used, total, cost, budget};
  };
  // Plan costs appear on each GPU of the split, while the state text stays with the external one.
  // When the service is silent the total is kept, but the 3 GiB in use are left out along with the
  // state they would imply.
  const std::vector<Case> cases = {
      {"stopped without model",
       [](Snapshot& s) { s.status("stopped").vramTotal = 32 * GiB; },
       {{figuresR, lane("空き", false, std::nullopt, 32 * GiB)}}},
      {"degraded warns with the title",
       [](Snapshot& s) {
         s.status("degraded").model = "m";
         s.in.status->vramUsed = 3 * GiB;
       },
       {{figuresR, lane("Degraded — m", true, 3 * GiB)}}},
      {"plan costs on both GPUs",
       [](Snapshot& s) {
         s.status().model = "m";
         s.in.status->amdLayers = 20;
         s.in.plans["m"] = simplePlan(48);
       },
       {{figuresR, lane("使用中", false, std::nullopt, std::nullopt, 6 * GiB, 30 * GiB)},
        {figuresM, lane(std::nullopt, false, std::nullopt, std::nullopt, 4 * GiB, 12 * GiB)}}},
      {"image side holds the GPU",
       [](Snapshot& s) {
         s.status("stopped");
         s.in.image = ImageStatus{};
         s.in.image->phase = "sd";
       },
       {{figuresR, lane(sdStatus().title(), false)}}},
      // Stopped by the runtime's files, while the silent service may still hold the GPU for a
      // calibration: neither free nor in use is said.
      {"stopped while the service is silent",
       [](Snapshot& s) {
         s.status("stopped").vramTotal = 32 * GiB;
         s.in.serviceError = "zuNOR daemon unreachable: x";
       },
       {{figuresR, lane("状態不明", true, std::nullopt, 32 * GiB)}}},
      {"running while the service is silent",
       [](Snapshot& s) {
         s.status().model = "m";
         s.in.status->vramUsed = 3 * GiB;
         s.in.serviceError = "zuNOR daemon unreachable: x";
       },
       {{figuresR, lane("状態不明", true)}}},
  };
  for (const auto& c : cases) {
    Snapshot s;
    c.arrange(s);
    // Compares whole maps, so a lane on a device that should have none fails the case too.
    EXPECT_EQ(pages::lanes(s.inputs()), c.lanes) << c.name;
  }
  Snapshot none;
  EXPECT_TRUE(pages::lanes(none.inputs()).empty());
}

TEST(DashboardFigures, NodeLanes) {
  LanguageScope ja("ja");
  Snapshot s;
  s.status("stopped");
  // tls-node has a release pending and also a certificate problem, and the certificate text must
  // win. ok-node has only the release, and quiet-node has neither, so it gets no lane.
  s.in.status->pendingReleases = {{"ok-node", std::nullopt}, {"tls-node", std::nullopt}};
  for (std::string name : {"tls-node", "ok-node", "quiet-node"}) {
    NodeState node;
    node.name = name;
    node.state = name == "tls-node" ? "tls" : "ok";
    s.in.nodeStates.push_back(node);
    GPUDevice placeholder = dashboard_fixtures::gpu("rpc:" + name, "rpc", 32 * GiB);
    placeholder.node = name;
    // Only the collection receives the placeholder, not in.gpus, so the lanes of nodes must be
    // found through the collection and the node's name.
    s.in.gpuCollection.push_back(placeholder);
  }
  auto lanes = pages::lanes(s.inputs());
  EXPECT_EQ(lanes.at("rpc:tls-node").state, "証明書を確認できません");
  EXPECT_TRUE(lanes.at("rpc:tls-node").warn);
  EXPECT_EQ(lanes.at("rpc:ok-node").state, "返却待ち");
  EXPECT_TRUE(lanes.at("rpc:ok-node").warn);
  EXPECT_FALSE(lanes.contains("rpc:quiet-node"));
}

TEST(DashboardFigures, ComfyGPU) {
  Snapshot s;
  // There is no image status yet, so no device can be named.
  EXPECT_FALSE(pages::comfyGPU(s.inputs()));
  s.in.image = ImageStatus{};
  s.in.image->phase = "idle";
  s.in.gpus[0].name = "R9700";
  // Without engine listings only an R9700 on HIP runs them: exactly one device.
  EXPECT_EQ(pages::comfyGPU(s.inputs()), figuresR);
  GPUDevice second = s.in.gpus[0];
  second.device_id = "pci:1002:7551:09";
  s.in.gpus.push_back(second);
  // Two devices qualify now, and rather than picking the first the function gives no answer.
  EXPECT_FALSE(pages::comfyGPU(s.inputs()));
}

TEST(DashboardFigures, Workloads) {
  LanguageScope ja("ja");
  Snapshot s;
  s.status().model = "m";
  s.in.status->api = "http://a";
  s.in.image = ImageStatus{};
  // With the engines idle, all three remain on offer as items of the ComfyUI slot.
  s.in.image->phase = "idle";
  s.in.comfy = ComfyStatus{};
  s.in.comfy->serverRunning = true;
  s.in.comfy->serverURL = "http://127.0.0.1:8188";
  auto list = pages::workloads(s.inputs());
  std::vector<std::string> ids;
  for (const auto& w : list) ids.push_back(w.id.token());
  // The running workload comes first, then the slot for language models and the one for ComfyUI;
  // the link cases below rely on that last place.
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "◆slot:llm", "◆slot:comfyui"}));
  std::vector<std::string> titles;
  for (const auto& item : list[2].items) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"標準ノード（PyTorch）", "SD1.5", "Qwen-Image-2.1"}));
  EXPECT_EQ(list[2].link, "http://127.0.0.1:8188");

  // The server is still reported as running, so it is the setting alone that removes the slot.
  s.in.comfyEnabled = false;
  ids.clear();
  for (const auto& w : pages::workloads(s.inputs())) ids.push_back(w.id.token());
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "◆slot:llm"}));
}

TEST(DashboardFigures, ComfyLinks) {
  struct Case {
    bool running;
    std::string url;
    std::optional<std::string> launcher;
    std::optional<std::string> link;
    bool starts;
  };
  const std::vector<Case> cases = {
      {true, "http://127.0.0.1:8188", "/opt/start", "http://127.0.0.1:8188", false},
      {false, "http://127.0.0.1:8188", "/bin/true", "/bin/true", true},
      {true, "file:///etc/passwd", std::nullopt, std::nullopt, false},
      {true, "http://", std::nullopt, std::nullopt, false},
      {true, "HTTPS://user@[::1]:8188/x", std::nullopt, "HTTPS://user@[::1]:8188/x", false},
      {false, "http://127.0.0.1:8188", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.in.comfy = ComfyStatus{};
    s.in.comfy->serverRunning = c.running;
    s.in.comfy->serverURL = c.url;
    s.in.comfy->launcher = c.launcher;
    auto list = pages::workloads(s.inputs());
    EXPECT_EQ(list.back().link, c.link) << c.url;
    EXPECT_EQ(list.back().linkStarts, c.starts) << c.url;
  }
}

TEST(DashboardFigures, PreviewOfAConfiguration) {
  LanguageScope ja("ja");
  using namespace plan_fixtures;
  PlacementPlan plan = load("split.json");
  Snapshot s;
  s.status().model = "m";
  s.in.selection = pages::Selection::config("c");
  s.configModels["c"] = "m";
  s.runningModels = {"m"};
  s.configPlans["c"] = plan;
  // The draft places 30 + 19 = 49 layers, which gives the first edge its label and its share of
  // 30/49.
  s.configDrafts.insert_or_assign(
      "c", explicitSettings(split({{plan_fixtures::R, 30}, {plan_fixtures::M, 19}}, plan)));
  // The configuration's model runs and nothing has changed, so a preview would only repeat the bar
  // already shown.
  EXPECT_FALSE(pages::editing(s.inputs())) << "loaded and unchanged";

  s.changedConfigs = {"c"};
  auto preview = pages::editing(s.inputs());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->work.id.token(), "◆editing:◆config:c");
  EXPECT_EQ(preview->work.title, "プレビュー（次の Load から） · c");
  EXPECT_TRUE(preview->work.editing);
  ASSERT_EQ(preview->work.edges.size(), 2u);
  EXPECT_EQ(preview->work.edges[0].label, "30 層");
  EXPECT_EQ(preview->work.edges[0].share, 30.0 / 49);
  ASSERT_TRUE(preview->memory);
  EXPECT_EQ(preview->memory->bytesOn.size(), 2u);
  EXPECT_FALSE(preview->memory->lowerBound);
  // The preview comes directly after the running workload, which holds place 0.
  auto list = pages::workloads(s.inputs());
  EXPECT_EQ(list[1].id.token(), "◆editing:◆config:c");

  // With the model no longer running, the same draft is announced as not loaded instead of as
  // applying from the next load.
  s.runningModels.clear();
  EXPECT_EQ(pages::editing(s.inputs())->work.title, "プレビュー（未ロード） · c");

  // A device neither the inventory nor the known list holds: its edge stays, the figures go.
  s.configDrafts.insert_or_assign(
      "c", explicitSettings(split({{plan_fixtures::R, 30}, {"pci:9999:9999:99", 19}}, plan)));
  preview = pages::editing(s.inputs());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->work.edges.size(), 2u);
  EXPECT_FALSE(preview->memory);

  // An image configuration falls through to the model selection, which names no row.
  s.comfyConfigs = {"c"};
  EXPECT_FALSE(pages::editing(s.inputs()));
}

TEST(DashboardFigures, PreviewOfAModel) {
  LanguageScope ja("ja");
  using namespace plan_fixtures;
  PlacementPlan plan = load("split.json");
  // `draft` stores settings under the model "m" in in.drafts, whereas the previous case went
  // through a configuration's draft.
  struct Case {
    std::string selection;
    bool running, draft;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"u", false, false, std::nullopt},   // not registered
      {"mm", false, false, std::nullopt},  // a Mac-GPU model
      {"m", false, false, "プレビュー（未ロード） · M"},
      {"m", true, false, std::nullopt},  // running without a draft
      {"m", true, true, "プレビュー（次の Load から） · M"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.in.selection = pages::Selection::model(c.selection);
    // All three models get a plan, so a missing preview for "u" and "mm" is down to their rows and
    // not to a lack of figures.
    s.in.plans["m"] = plan;
    s.in.plans["mm"] = plan;
    s.in.plans["u"] = plan;
    if (c.running) s.runningModels = {"m"};
    if (c.draft)
      s.in.drafts.insert_or_assign(
          "m", explicitSettings(split({{plan_fixtures::R, 30}, {plan_fixtures::M, 19}}, plan)));
    auto preview = pages::editing(s.inputs());
    // A missing preview becomes an empty title, which lets one comparison cover both outcomes.
    EXPECT_EQ(preview ? std::optional(preview->work.title) : std::nullopt, c.title) << c.selection;
  }
}

}  // namespace
