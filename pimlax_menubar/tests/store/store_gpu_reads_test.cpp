// The GPU and node read against the stand-in's `gpus --json`, and the
// queries on what it published.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_records.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

// Wait condition after each loadGPUs here. Both halves must hold, because the checks that follow
// count follow-up reads and plan runs, which a wait for the first answer alone could miss.
bool readsSettled(const store::DailyModel& model) { return model.jobsInFlight() == 0 && !model.refreshing(); }

// The id and the epoch are the two fields a test can vary; the rest stays fixed, so two devices
// with the same id and epoch are equal in every field.
json device(const std::string& id, const std::string& epoch = "1") {
  return {{"device_id", id}, {"backend", "hip"},      {"connection_epoch", epoch},
          {"name", "R9700"}, {"memory_kind", "VRAM"}, {"support", "supported"}};
}

// Keeps the order of the list, so a comparison with it checks the order of the GPUs as well as
// which ones are there.
std::vector<std::string> idsOf(const std::vector<GPUDevice>& gpus) {
  std::vector<std::string> ids;
  for (const auto& gpu : gpus) ids.push_back(gpu.device_id);
  return ids;
}

class GPUReads : public StartedStandInStore {
 protected:
  void gpusFile(const json& devices) const { h.folder.dir.write("h/gpus.json", devices.dump()); }
  void gpusKnob(const json& knob) const { h.knobs(json{{"gpus", knob}}.dump()); }
  // The count runs on from whatever the fixture's start already asked for, so tests take it first
  // and compare the difference.
  long gpuRuns() const { return h.count("gpus --json"); }
};

// One store runs through all the cases, so each one also shows that the GPUs and the error text of
// the case before are replaced. The devices of the second case, for example, must be gone after
// the third.
TEST_F(GPUReads, ListingsAndFailuresFollowTheTable) {
  const json d1 = device("pci:1002:7551:03");
  const std::string unsupported = "この bundle は GPU 一覧に未対応です";
  struct Case {
    const char* name;
    json knob;
    double timeout;
    std::vector<std::string> ids;
    std::optional<std::string> error;
    // With false the run itself failed, by its exit code or by the time-out, and the node error
    // from before stays. A listing that ran but made no sense still counts as read and clears that
    // error.
    bool read;  // the listing was read: nodes come from it
  };
  // One bad entry drops the whole device list: d1 is valid in the third case, yet no id is left.
  // An exit code of 1 likewise outweighs a valid listing in the output. The last case answers
  // after 1 second against a limit of 0.3.
  const std::vector<Case> cases = {
      {"noise lines, then the listing", json::object(), 30, {"pci:1002:7551:03"}, std::nullopt, true},
      {"devices with an error text",
       {{"output", "probing\n" + json{{"devices", {d1}}, {"error", "partial"}}.dump() + "\n\n"}},
       30,
       {"pci:1002:7551:03"},
       "partial",
       true},
      {"one device that does not decode",
       {{"output", json{{"devices", {d1, {{"device_id", "x"}}}}}.dump()}},
       30,
       {},
       unsupported,
       true},
      {"an error and no devices",
       {{"output", json{{"error", "no driver"}}.dump()}},
       30,
       {},
       "no driver",
       true},
      {"a last line that is no object", {{"output", "probing\n[1]"}}, 30, {}, unsupported, true},
      {"an exit code before the listing",
       {{"output", json{{"devices", {d1}}}.dump()}, {"exit", 1}},
       30,
       {},
       "GPU 一覧を取得できませんでした",
       false},
      {"the time-out", {{"delay", 1}}, 0.3, {}, "GPU 一覧の取得がタイムアウトしました", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpusKnob(c.knob);
    // Node state and node error are planted before each read, so that an empty list or a missing
    // error afterwards is the work of this read. The states go in every case, the error just where
    // the listing was read.
    StoreTestAccess(*model).setNodeStates(
        {NodeState{"n", "h:1", "ok", std::nullopt, std::nullopt, std::nullopt}});
    StoreTestAccess(*model).setNodeError(std::string("kept"));
    model->loadGPUs(false, c.timeout);
    ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
    EXPECT_EQ(idsOf(model->gpus()), c.ids);
    EXPECT_EQ(model->gpuError(), c.error);
    EXPECT_TRUE(model->nodeStates().empty());
    EXPECT_EQ(model->nodeError(), c.read ? std::nullopt : std::optional<std::string>("kept"));
  }
}

// The mutation error comes first and the listing's own text follows on a new line; either may be
// missing. The mutation error is set again for each case, since the store is shared.
TEST_F(GPUReads, NodeErrorsJoinTheMutationErrorAndTheListingsText) {
  const json node = {{"name", "n1"}, {"address", "h:1"}, {"state", "ok"}};
  struct Case {
    const char* name;
    std::optional<std::string> mutation;
    json listing;
    std::optional<std::string> nodeError;
    std::size_t nodes;
  };
  // A nodes_error of 3 is no string and is left out, so "a" stands alone. In the last case the
  // second node has a number as its name, which drops the valid first node too, without an error
  // text.
  const std::vector<Case> cases = {
      {"both texts", "a", {{"nodes", {node}}, {"nodes_error", "b"}}, "a\nb", 1},
      {"a nodes error that is no text", "a", {{"nodes", {node}}, {"nodes_error", 3}}, "a", 1},
      {"the listing's text alone", std::nullopt, {{"nodes_error", "b"}}, "b", 0},
      {"nodes that do not decode", std::nullopt, {{"nodes", {node, {{"name", 1}}}}}, std::nullopt, 0},
  };
  // Taken by value because the listing gets a device added below; with a valid device in it, the
  // GPU half of the read succeeds and the node half is tested alone.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.listing["devices"] = json::array({device("pci:1002:7551:03")});
    gpusKnob({{"output", c.listing.dump()}});
    StoreTestAccess(*model).setNodeMutationError(c.mutation);
    model->loadGPUs(false, 30);
    ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
    EXPECT_EQ(model->nodeError(), c.nodeError);
    EXPECT_EQ(model->nodeStates().size(), c.nodes);
  }
}

// The delay keeps the first read running while the other two requests arrive. Those two fold into
// one follow-up, so three calls make two runs, and the wish for plans from the second call
// survives the third, which asks for none.
TEST_F(GPUReads, RequestsDuringAReadGiveOneFollowUpThatRereadsPlansWhenEitherAsked) {
  gpusKnob({{"delay", 0.3}});
  const long before = gpuRuns();
  // A marker plan for a model that has no row: it disappears once a read drops the plans and is
  // not planned anew, so an empty map at the end proves that plans were asked for.
  StoreTestAccess(*model).setPlans({{"x", PlacementPlan{}}});
  model->loadGPUs(false, 30);
  model->loadGPUs(true, 30);
  model->loadGPUs(false, 30);
  EXPECT_TRUE(model->loadingGPUs());
  EXPECT_TRUE(model->gpuRefreshPending());
  EXPECT_TRUE(model->gpuPlansPending());
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(gpuRuns(), before + 2);
  EXPECT_FALSE(model->gpuRefreshPending());
  EXPECT_FALSE(model->gpuPlansPending());
  // The first read (same GPUs, no plans asked) kept them; the follow-up asked.
  EXPECT_TRUE(model->plans().empty());
}

// Each step changes one thing against the read before it and compares the two generations and the
// plan runs, so the steps depend on their order.
TEST_F(GPUReads, OnlyAChangeOfIdentitiesOrOfTheErrorTextRereadsPlans) {
  StoreTestAccess(*model).setRows({fileRow("/m/a.gguf", "a"), fileRow("/m/b.gguf", std::nullopt)});
  gpusFile({device("pci:1", "1"), device("pci:2", "1")});
  // This read just sets the baseline of GPUs that the later listings are compared with.
  model->loadGPUs(false, 30);
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  ASSERT_EQ(idsOf(model->gpus()), (std::vector<std::string>{"pci:1", "pci:2"}));

  // The same GPUs in another order: nothing changed.
  StoreTestAccess(*model).setPlans({{"file:/m/a.gguf", PlacementPlan{}}});
  // The second model has an error and no plan, which shows later that a plan error alone is enough
  // to have a model read again.
  StoreTestAccess(*model).setPlanErrors({{"file:/m/b.gguf", "old"}});
  const auto generations = std::pair(model->inventoryGeneration(), model->observationGeneration());
  gpusFile({device("pci:2", "1"), device("pci:1", "1")});
  model->loadGPUs(false, 30);
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(idsOf(model->gpus()), (std::vector<std::string>{"pci:2", "pci:1"}));
  EXPECT_EQ(std::pair(model->inventoryGeneration(), model->observationGeneration()), generations);
  EXPECT_TRUE(model->plans().contains("file:/m/a.gguf"));
  EXPECT_EQ(h.count("plan --gguf /m/a.gguf --name a --json"), 0);

  // A new error text with the same GPUs re-reads every model with a plan or a plan error.
  gpusKnob(
      {{"output", json{{"devices", {device("pci:2", "1"), device("pci:1", "1")}}, {"error", "new"}}.dump()}});
  model->loadGPUs(false, 30);
  // Waits for the moment both plan reads are under way instead of for the end, because the old
  // plans must be gone by then and the new ones would hide that.
  ASSERT_TRUE(spinUntil([&] { return model->planning().size() == 2; }));
  EXPECT_TRUE(model->plans().empty());
  EXPECT_EQ(model->inventoryGeneration(), generations.first + 1);
  EXPECT_EQ(model->observationGeneration(), generations.second + 1);
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(h.count("plan --gguf /m/a.gguf --name a --json"), 1);
  EXPECT_EQ(h.count("plan --gguf /m/b.gguf --json"), 1);
  EXPECT_TRUE(model->plans().contains("file:/m/a.gguf"));
  EXPECT_TRUE(model->plans().contains("file:/m/b.gguf"));
  EXPECT_TRUE(model->planErrors().empty());

  // A GPU back with a new epoch is a change too.
  gpusKnob(json::object());
  // Only pci:2 gets a new epoch. The error text "new" goes away in the same read, yet the
  // inventory generation rises by one, from first + 1 to first + 2.
  gpusFile({device("pci:2", "2"), device("pci:1", "1")});
  model->loadGPUs(false, 30);
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(model->inventoryGeneration(), generations.first + 2);
  EXPECT_EQ(h.count("plan --gguf /m/a.gguf --name a --json"), 2);
}

// No plans or plan errors are planted here, so the plan runs counted at the end come from the
// selection and from the native target, not from models that had a plan before.
TEST_F(GPUReads, AChangeAlsoRereadsTheSelectedConfigurationsAndTheNativeConfigurationsModels) {
  StoreTestAccess(*model).setRows({fileRow("/m/sel.gguf", std::nullopt), fileRow("/m/nat.gguf", std::nullopt),
                                   fileRow("/m/other.gguf", std::nullopt)});
  auto onDevice = [](const std::string& id) {
    ModelSettings settings(0, std::nullopt, std::nullopt, 4096, 0);
    settings.gpuPlacement = GPUPlacementRequest(32, {{id, "hip", "1", 32}});
    return settings;
  };
  ConfigStore store;
  store.configurations.emplace("nat", Configuration("nat", "file:/m/nat.gguf", Configuration::Kind::llm,
                                                    onDevice("pci:1002:7551:03"), {}));
  store.configurations.emplace(
      "other", Configuration("other", "file:/m/other.gguf", Configuration::Kind::llm, onDevice("pci:9"), {}));
  StoreTestAccess(*model).setConfigs(store);
  // This configuration is not in the stored ones, so its model has to be found through the new
  // configurations' own map.
  StoreTestAccess(*model).setNewConfigs({{"sel", "file:/m/sel.gguf"}});
  model->setSelection(pages::Selection::config("sel"));
  NativeRuntimeTarget target;
  // Names the same device, backend and epoch as the settings of "nat", while "other" sits on
  // pci:9; that is why the first is planned again and the second is not.
  target.placement = GPUPlacementRequest(32, {{"pci:1002:7551:03", "hip", "1", 32}});
  target.controller_home = h.home;
  target.registry_id = "0x1";
  StoreTestAccess(*model).setNativeRuntime(target);

  model->loadGPUs(true, 30);
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(h.count("plan --gguf /m/sel.gguf --json"), 1);
  EXPECT_EQ(h.count("plan --gguf /m/nat.gguf --json"), 1);
  EXPECT_EQ(h.count("plan --gguf /m/other.gguf --json"), 0);
}

// Two runs in all: the one under way when the runner changes and its repeat. The remembered
// request adds no third, and the repeat drops the plans although both calls passed false.
TEST_F(GPUReads, ARunnerChangedDuringTheReadStartsItAgainWithPlans) {
  gpusKnob({{"delay", 0.3}});
  const long before = gpuRuns();
  StoreTestAccess(*model).setPlans({{"x", PlacementPlan{}}});
  model->loadGPUs(false, 30);
  model->loadGPUs(false, 30);  // remembered, then forgotten for the new runner
  const DailyCLI old = *model->cli();
  StoreTestAccess(*model).setCli(DailyCLI{old.python, old.script, *old.home + "/.", false});
  ASSERT_TRUE(spinUntil([&] { return readsSettled(*model); }));
  EXPECT_EQ(gpuRuns(), before + 2);
  EXPECT_TRUE(model->plans().empty());
}

TEST(GPUQueries, CollectionAddsPlaceholdersOnlyForAnsweringNodesWithoutAListedGPU) {
  StoreFolder folder;
  store::DailyModel model(folder.dependencies(), false);
  GPUDevice remote;
  remote.device_id = "rpc:n1:0";
  remote.backend = "rpc-hip";
  remote.node = "n1";
  const NodeState n1{"n1", "h:1", "ok", std::nullopt, 1, std::nullopt};
  const NodeState n2{"n2", "h:2", "ok", std::nullopt, 1, std::nullopt};
  const NodeState n3{"n3", "h:3", "timeout", std::nullopt, std::nullopt, std::nullopt};
  const NodeState n4{"n4", "h:4", "ok", std::nullopt, 2, std::nullopt};
  StoreTestAccess(model).setGpus({remote});
  StoreTestAccess(model).setNodeStates({n1, n2, n3, n4});
  // Listed GPUs come first, then the placeholders in node order. n1 has a listed GPU and n3 timed
  // out, so neither gets one; n4 carries a 2 where n2 carries a 1, yet each gets a single
  // placeholder.
  EXPECT_EQ(model.gpuCollection(),
            (std::vector<GPUDevice>{remote, GPUDevice::nodePlaceholder(n2), GPUDevice::nodePlaceholder(n4)}));
  StoreTestAccess(model).setGpus({});
  StoreTestAccess(model).setNodeStates({n3});
  EXPECT_TRUE(model.gpuCollection().empty());
}

TEST(GPUQueries, SelectionPrefixesNameTheGPUAndTheImageEngine) {
  StoreFolder folder;
  store::DailyModel model(folder.dependencies(), false);
  struct Case {
    std::optional<pages::Selection> selection;
    std::optional<std::string> gpu, image;
  };
  // The model named "gpu:x" looks like a GPU's token but must not be taken for one: the kind of
  // the selection decides, not the text inside it.
  const std::vector<Case> cases = {
      {pages::Selection::gpu("pci:1002:7551:03"), "pci:1002:7551:03", std::nullopt},
      {pages::Selection::image("sd"), std::nullopt, "sd"},
      {pages::Selection::dashboard(), std::nullopt, std::nullopt},
      {pages::Selection::model("gpu:x"), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    model.setSelection(c.selection);
    EXPECT_EQ(model.selectedGPU(), c.gpu) << (c.selection ? c.selection->token() : "(none)");
    EXPECT_EQ(model.selectedImage(), c.image) << (c.selection ? c.selection->token() : "(none)");
  }
}

}  // namespace
