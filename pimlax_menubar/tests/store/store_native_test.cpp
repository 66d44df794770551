// Re-selecting the native runtime after its GPU came back with a new epoch:
// the service's answer, the selection-observation script of the stand-in,
// and the plans of the configurations on the selected devices.
#include <gtest/gtest.h>

#include "client/daemon_client.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

// Shared by the selection, the plan and the GPU list below, so that the epoch is what tells them
// apart.
const std::string nativeR9700 = "pci:1002:7551:03";

// Only the id, the epoch and the backend vary. A difference between two lists built from these
// devices therefore comes from one of those three.
GPUDevice gpu(const std::string& id, const std::string& epoch, const std::string& backend = "hip") {
  GPUDevice d;
  d.device_id = id;
  d.backend = backend;
  d.connection_epoch = epoch;
  d.name = "R9700";
  d.memory_kind = "VRAM";
  d.support = "ok";
  return d;
}

TEST(ConnectionIDs, AreSortedTriplesThatAnEpochChangeMoves) {
  const auto a = gpu("pci:1", "1"), b = gpu("pci:10", "1"), metal = gpu("metal:", "m", "metal");
  // The same devices in two orders must give equal lists, so that results can be compared with ==
  // without sorting them first.
  EXPECT_EQ(store::DailyModel::connectionIDs({b, metal, a}), store::DailyModel::connectionIDs({a, b, metal}));
  // "pci:1" is a prefix of "pci:10" and sorts before it, although it was passed second.
  EXPECT_EQ(store::DailyModel::connectionIDs({b, a}),
            (std::vector<std::vector<std::string>>{{"pci:1", "hip", "1"}, {"pci:10", "hip", "1"}}));
  // Id and backend stay the same and the epoch goes from 1 to 2. If the lists were equal here, a
  // reconnected GPU would look unchanged.
  EXPECT_NE(store::DailyModel::connectionIDs({a}), store::DailyModel::connectionIDs({gpu("pci:1", "2")}));
  EXPECT_NE(store::DailyModel::connectionIDs({a}),
            store::DailyModel::connectionIDs({gpu("pci:1", "1", "rpc-hip")}));
  // Scalar order of the UTF-8 bytes, no locale: "é" after "z".
  EXPECT_EQ(store::DailyModel::connectionIDs({gpu("é", "1"), gpu("z", "1"), gpu("e", "1")}),
            (std::vector<std::vector<std::string>>{{"e", "hip", "1"}, {"z", "hip", "1"}, {"é", "hip", "1"}}));
  EXPECT_TRUE(store::DailyModel::connectionIDs({}).empty());
}

// The selection sits at epoch 1 while the GPU list and the plan are at epoch 2, so there is one
// candidate to move to. A test publishes a status with observed(), starts the reconciliation and
// waits for settled() before it judges the final selection.
class NativeReselection : public testing::Test {
 protected:
  StandInHome h;
  std::unique_ptr<store::DailyModel> model;
  NativeRuntimeTarget selected;   // on the GPU at epoch 1
  NativeRuntimeTarget candidate;  // the same, at epoch 2

  // Two targets built for the same home differ in their epoch alone, which is what lets the second
  // count as the first one reconnected. All 32 layers lie on the one device.
  static NativeRuntimeTarget onEpoch(const std::string& home, const std::string& epoch) {
    NativeRuntimeTarget t;
    t.placement = GPUPlacementRequest(32, {{nativeR9700, "hip", epoch, 32}});
    t.context_tokens = 4096;
    t.bundle = PIMLAX_STANDIN_RUNTIME;
    t.controller_home = home;
    t.controller_binary = "/bin/true";
    t.controller_binary_sha256 = std::string(64, 'a');
    t.registry_id = "0x1";
    t.controller_socket = home + "/daemon/control.sock";
    return t;
  }

  void SetUp() override {
    model = std::make_unique<store::DailyModel>(h.dependencies(), true);
    // The jobs of the store's start have to end first, since a read that finished later could
    // publish over the state set below.
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    selected = onEpoch(h.home, "1");
    candidate = onEpoch(h.home, "2");
    PlacementPlan plan;
    plan.model = "demo-7b";
    plan.nativeRuntimeTargets = {candidate};
    // Checks the premise of the fixture without the store. If no candidate came out here, the
    // tests that expect the selection to stay would pass for the wrong reason.
    ASSERT_EQ(NativeRuntimeTarget::reconnectedSelection(selected, {plan}, {gpu(nativeR9700, "2")}),
              candidate);
    StoreTestAccess(*model).setNativeRuntime(selected);
    StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
    StoreTestAccess(*model).setGpus({gpu(nativeR9700, "2")});
    // Emptied so that a later text can only come from what the test itself starts.
    StoreTestAccess(*model).setOutput("");
  }

  bool settled() const { return model->jobsInFlight() == 0 && !model->refreshing(); }

  // An accepted status of the current observation, with or without the service's own answer.
  void observed(std::optional<bool> rebindAllowed) {
    DailyStatus status;
    status.health = "stopped";
    // Without a value the status says that the service gave no answer, which is a different state
    // from a refusal: the first leads to the script, the second settles the matter.
    status.hasSelectionRebindObservation = rebindAllowed.has_value();
    status.selectionRebindAllowed = rebindAllowed.value_or(false);
    StoreTestAccess(*model).setStatus(status);
    StoreTestAccess(*model).setStatusError(std::nullopt);
    // Read from the model at the time of the call, so the status counts as current even after an
    // earlier step moved the generation.
    StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
  }

  void scriptKnob(const json& knob) const { h.knobs(json{{"pimlax_selection_observation", knob}}.dump()); }
  long scriptRuns() const { return h.count("--registry-id 0x1"); }
};

// The refusal comes first because the permission changes the selection, after which there would be
// no candidate left to refuse.
TEST_F(NativeReselection, TheServicesOwnAnswerDecidesWithoutTheScript) {
  observed(false);
  model->reconcileNativeSelection(false);
  EXPECT_EQ(model->nativeRuntime(), selected);
  EXPECT_FALSE(model->legacyRebindInFlight());

  observed(true);
  model->reconcileNativeSelection(false);
  EXPECT_EQ(model->nativeRuntime(), candidate);
  // Adopting the candidate starts a refresh. It has to end before the run count and the output
  // below are final.
  EXPECT_TRUE(model->refreshing());
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(scriptRuns(), 0);
  EXPECT_EQ(model->output(), "");
}

// Each case starts from a state that would be adopted and spoils one condition, so an adoption
// points at the condition that was not respected.
TEST_F(NativeReselection, NothingIsDecidedWhileTheStateIsNotSettled) {
  const std::vector<std::pair<const char*, std::function<void()>>> unsettled = {
      {"an action runs", [&] { StoreTestAccess(*model).setCommand(std::string("serve m")); }},
      {"an image action runs", [&] { StoreTestAccess(*model).setImageAction(std::string("sd")); }},
      {"a status error", [&] { StoreTestAccess(*model).setStatusError(std::string("e")); }},
      {"a status of an older observation",
       [&] { StoreTestAccess(*model).setStatusGeneration(model->observationGeneration() - 1); }},
      {"a GPU error", [&] { StoreTestAccess(*model).setGpuError(std::string("g")); }},
      {"no candidate", [&] { StoreTestAccess(*model).setGpus({gpu(nativeR9700, "1")}); }},
  };
  for (const auto& [name, unsettle] : unsettled) {
    SCOPED_TRACE(name);
    observed(true);
    unsettle();
    model->reconcileNativeSelection(true);
    EXPECT_EQ(model->nativeRuntime(), selected);
    // observed() renews only the status, its error and its generation. The other changes are
    // undone here, or they would block the next case and hide its own condition.
    StoreTestAccess(*model).setCommand(std::nullopt);
    StoreTestAccess(*model).setImageAction(std::nullopt);
    StoreTestAccess(*model).setGpuError(std::nullopt);
    StoreTestAccess(*model).setGpus({gpu(nativeR9700, "2")});
  }
  EXPECT_EQ(scriptRuns(), 0);
}

TEST_F(NativeReselection, TheScriptsAnswersTable) {
  // The answer that leads to adoption. Most cases below change a single member of it, so a refusal
  // can be traced to that member.
  const json allowed = {
      {"schema", 1}, {"registry_id", "0x1"}, {"controller_home", h.home}, {"selection_rebind_allowed", true}};
  const std::string notFree = "Reconnect: previous controller is not owner-free.";
  // Works on a copy: with("schema", 2) keeps the other three members as they are, and the next
  // call starts from the accepted answer again.
  auto with = [&](const char* member, json value) {
    json answer = allowed;
    answer[member] = std::move(value);
    return answer.dump();
  };
  struct Case {
    const char* name;
    json knob;
    std::string output;  // empty: adopted
  };
  const std::vector<Case> cases = {
      {"schema 2", {{"output", with("schema", 2)}}, notFree},
      {"schema 1.0 is no integer", {{"output", with("schema", 1.0)}}, notFree},
      {"another registry id", {{"output", with("registry_id", "0x2")}}, notFree},
      {"another controller home", {{"output", with("controller_home", "/elsewhere")}}, notFree},
      {"not allowed", {{"output", with("selection_rebind_allowed", false)}}, notFree},
      {"allowed as a text", {{"output", with("selection_rebind_allowed", "true")}}, notFree},
      {"the object after a noise line", {{"output", "noise\n" + allowed.dump()}}, notFree},
      {"a failing script", {{"output", "x"}, {"exit", 1}}, "Reconnect observation unavailable: x"},
      {"white space around the object", {{"output", "\n " + allowed.dump() + "\n\n"}}, ""},
      {"the stand-in's own answer for a free controller", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that ended in adoption leaves the candidate selected, and the next one would then
    // have nothing to decide.
    StoreTestAccess(*model).setNativeRuntime(selected);
    StoreTestAccess(*model).setOutput("");
    // An attempt is remembered by its generation and not repeated within it, so without this reset
    // a later case could start no script at all.
    StoreTestAccess(*model).setLegacyRebindAttemptGeneration(std::nullopt);  // as a changed status does
    scriptKnob(c.knob);
    const long before = scriptRuns();
    observed(std::nullopt);
    model->reconcileNativeSelection(false);
    // The call returns while the script still runs, with the attempt already recorded. The result
    // is judged only after the wait.
    EXPECT_TRUE(model->legacyRebindInFlight());
    EXPECT_EQ(model->legacyRebindAttemptGeneration(), model->observationGeneration());
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(scriptRuns(), before + 1);
    EXPECT_EQ(model->output(), c.output);
    // Text and selection go together: a refusal or a failure leaves a message and the old epoch,
    // an adoption leaves no message and the new one.
    EXPECT_EQ(model->nativeRuntime(), c.output.empty() ? candidate : selected);
  }
  // The script ran with the controller's home, without the store's.
  EXPECT_EQ(h.homesOf("--registry-id 0x1"), std::vector<std::string>(std::size_t(scriptRuns()), h.home));
}

TEST_F(NativeReselection, AScriptOutlivingItsTimeLeavesTheSelection) {
  scriptKnob({{"delay", 30}});
  observed(std::nullopt);
  // Called directly because the time limit can be given here: a delay of 30 against a limit of 1
  // makes the limit end the observation.
  model->observeLegacySelection(selected, 1);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(model->output(), "Reconnect observation timed out; previous controller selection retained.");
  EXPECT_EQ(model->nativeRuntime(), selected);
  EXPECT_FALSE(model->legacyRebindInFlight());
}

TEST_F(NativeReselection, OneAttemptPerObservationAndAStaleAnswerIsDropped) {
  // A refused answer keeps the selection at epoch 1, so a candidate still exists at the second
  // reconciliation and only the recorded attempt can hold the script back.
  scriptKnob({{"output", json{{"schema", 2}}.dump()}});
  observed(std::nullopt);
  model->reconcileNativeSelection(false);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(scriptRuns(), 1);
  // The same status accepted again in the same observation: no second script.
  observed(std::nullopt);
  model->reconcileNativeSelection(false);
  EXPECT_FALSE(model->legacyRebindInFlight());
  EXPECT_EQ(scriptRuns(), 1);

  // A status published while the script runs makes its answer stale.
  StoreTestAccess(*model).setLegacyRebindAttemptGeneration(std::nullopt);
  StoreTestAccess(*model).setOutput("");
  scriptKnob({{"delay", 0.3}});
  model->reconcileNativeSelection(false);
  ASSERT_TRUE(model->legacyRebindInFlight());
  model->refresh(30);  // held back while the script runs
  EXPECT_FALSE(model->refreshing());
  // Only the revision moves, not the observation generation, so a newer status within the same
  // observation is enough to make the answer stale.
  StoreTestAccess(*model).setStatusRevision(model->statusRevision() + 1);
  // Counted while the refresh is still held back, so a higher number at the end shows that it was
  // made up for.
  const long statusRuns = h.count("--registry-id 0x1 status --json");
  ASSERT_TRUE(spinUntil([&] { return !model->legacyRebindInFlight(); }));
  // Unlike a refusal, a dropped answer also forgets its attempt, so the same observation may be
  // asked about again.
  EXPECT_FALSE(model->legacyRebindAttemptGeneration());
  EXPECT_TRUE(model->refreshing());
  EXPECT_EQ(model->output(), "");
  EXPECT_EQ(model->nativeRuntime(), selected);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_GT(h.count("--registry-id 0x1 status --json"), statusRuns);
}

TEST_F(NativeReselection, ConfigurationsOnTheSelectedDevicesHaveTheirPlansRead) {
  // Epoch 9 fits neither the selection nor the present GPU. The plan is read all the same, so the
  // match does not depend on the epoch.
  auto onDevice = [](const std::string& id) {
    return json{
        {"version", 1},
        {"total_layers", 32},
        {"devices", {{{"device_id", id}, {"backend", "hip"}, {"connection_epoch", "9"}, {"layers", 32}}}}};
  };
  auto config = [&](const std::string& id, const char* kind, std::optional<std::string> device) {
    json settings = {{"default_max_tokens", 4096}};
    if (device) settings["gpu_placement"] = onDevice(*device);
    return json{{"model", id}, {"kind", kind}, {"settings", settings}, {"gpus", json::array()}};
  };
  // One configuration qualifies. Each of the others misses on one point: another device, no
  // placement, or a kind other than "llm".
  const json store = {{"schema", 1},
                      {"configurations",
                       {{"on-r", config("demo-7b", "llm", nativeR9700)},
                        {"elsewhere", config("demo-coder-14b", "llm", "pci:1002:7448:04")},
                        {"plain", config("plain", "llm", std::nullopt)},
                        {"image", config("sd15", "comfyui", nativeR9700)}}},
                      {"defaults", json::object()}};
  std::vector<ModelRow> rows;
  for (const char* id : {"demo-7b", "demo-coder-14b", "plain", "sd15"}) {
    ModelRow row;
    row.id = id;
    row.title = id;
    rows.push_back(row);  // files: their plans come from the tool
    rows.back().path = std::string("/m/") + id + ".gguf";
  }
  StoreTestAccess(*model).setRows(rows);
  // SetUp left a plan for demo-7b, and a plan already held could make its read unnecessary.
  StoreTestAccess(*model).setPlans({});
  h.knobs(json{{"configs", {{"output", store.dump()}}}}.dump());
  // No plan is asked for here. The reads follow from the configurations being loaded, and the wait
  // covers both.
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  // All four must have been taken in, or the zero counts below could merely mean that a
  // configuration was dropped.
  ASSERT_EQ(model->configs().configurations.size(), 4u);
  EXPECT_EQ(h.count("plan --gguf /m/demo-7b.gguf --json"), 1);
  for (const char* other : {"demo-coder-14b", "plain", "sd15"})
    EXPECT_EQ(h.count(std::string("plan --gguf /m/") + other + ".gguf --json"), 0) << other;

  // Without a selection nothing is read.
  StoreTestAccess(*model).setNativeRuntime(std::nullopt);
  // Emptied again, so that the unchanged count of 1 is owed to the absent selection and not to a
  // plan still held.
  StoreTestAccess(*model).setPlans({});
  model->loadSelectedNativePlans();
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(h.count("plan --gguf /m/demo-7b.gguf --json"), 1);
}

}  // namespace
