// Configuration edits, load refusals and calibration decisions on store state
// set through the setters; nothing here reaches a service.
#include <gtest/gtest.h>

#include "configs/settings_objects.h"
#include "language_scope.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_records.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

// Puts a store into a chosen state, calls one of its methods and compares what that leaves in the
// drafts, the selection, the output and the running command. A state is built from plans by model,
// saved and unsaved configurations by name, and drafts under a prefixed name. A draft can be
// derived only where the model has a plan, so most tests set one first. The load, measurement and
// adoption tests also depend on when a status or calibration source was taken relative to the last
// inventory change. Tables share one store, so each row sets again the state it relies on.
const std::string editR9700 = "pci:1002:7551:03";

// The R9700 holding all 32 layers.
GPUPlacementRequest onR9700() { return GPUPlacementRequest(32, {{editR9700, "hip", "e1", 32}}); }

// A whole-model plan whose inventory holds the R9700 alone, with a native
// runtime target on that GPU (fixed at 250 W) at a 4096-token Context.
PlacementPlan editPlanOf(const std::string& model, std::vector<GPUDevice> devices = {r9700()}) {
  // The target uses the placement of onR9700() and 4096 tokens; a draft with the same two values
  // is what the save test pairs with the 250 W.
  NativeRuntimeTarget target;
  target.placement = onR9700();
  target.context_tokens = 4096;
  target.fixed_power_w = 250;
  target.bundle = "/b";
  target.controller_home = "/c";
  target.controller_binary = "/bin/true";
  target.controller_binary_sha256 = std::string(64, 'a');
  target.registry_id = "0x1";
  target.controller_socket = "/c/daemon/control.sock";
  // The plan is written as JSON and decoded, so the tests get the fields as the store's own
  // decoder fills them.
  json text = {{"model", model},
               {"split", false},
               {"layers", 32},
               {"amd_bytes", 4e9},
               {"amd_budget", 30e9},
               {"contexts", {{{"tokens", 32768}, {"fits", true}}, {{"tokens", 4096}, {"fits", true}}}},
               {"settings", {{"default_max_tokens", 4096}}},
               {"native_runtime_targets", {target.encoded()}},
               {"gpu_inventory", {{"devices", json::array()}, {"total_layers", 32}, {"executable", true}}}};
  // The inventory lists the devices in the order given, which lets a test offer a second GPU
  // beside the R9700.
  for (const auto& device : devices) text["gpu_inventory"]["devices"].push_back(device.encoded());
  auto plan = PlacementPlan::decode(text.dump());
  // ASSERT cannot be used in a function that returns a value, so a plan that fails to decode is
  // reported here and an empty one is returned.
  EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().description());
  return plan.ok() ? plan.value() : PlacementPlan{};
}

// Saved settings start with 0 as amdLayers, so a draft with 5, 7 or 9 differs from them. The id is
// left out unless a test compares it or looks for it.
Configuration editSaved(const std::string& name, const std::string& model,
                        std::optional<std::string> id = std::nullopt) {
  return Configuration(name, model, Configuration::Kind::llm,
                       ModelSettings(0, std::nullopt, std::nullopt, 4096, 0), {}, std::nullopt,
                       std::move(id));
}

// Members are built in this order and destroyed in reverse: the language is set before the store
// exists, and the folder outlives the store that takes its dependencies from it.
class ConfigEdits : public testing::Test {
 protected:
  // The expected messages and copy names are Japanese, so the language is fixed and not taken from
  // the machine.
  LanguageScope language{"ja"};
  StoreFolder folder;
  store::DailyModel model{folder.dependencies(), false};
  // Drafts are stored under this prefix followed by the configuration's name; a test that sets or
  // reads a draft must build the same key.
  const std::string key = "◆config:";
};

TEST_F(ConfigEdits, DuplicatesTakeTheCurrentDraftAndTheNextFreeCopyName) {
  StoreTestAccess(model).setPlans({{"m", editPlanOf("m")}});
  StoreTestAccess(model).setConfigs(storeOf({editSaved("A", "m", "1")}));
  // Dereferencing needs the plan set above: without one for the model there is no draft.
  ModelSettings edited = *model.configDraft("A");
  edited.amdLayers = 7;  // not saved yet
  model.setDrafts({{key + "A", edited}});

  // The first copy takes the plain copy name; the second finds it in use and gets the number 2.
  model.duplicateConfig("A");
  model.duplicateConfig("A");
  EXPECT_EQ(model.newConfigs(), (store::DailyModel::TextMap{{"A のコピー", "m"}, {"A のコピー 2", "m"}}));
  EXPECT_EQ(model.selection(), pages::Selection::config("A のコピー 2"));
  // 7 is the unsaved layer count and the saved one is 0, so both copies came from the draft.
  for (const char* copy : {"A のコピー", "A のコピー 2"})
    EXPECT_EQ(model.drafts().at(key + copy).amdLayers, 7);
  // A name that no configuration has adds nothing.
  model.duplicateConfig("none");
  EXPECT_EQ(model.newConfigs().size(), 2u);

  LanguageScope english("en");
  // The Japanese copies are dropped so that the map compared below holds only the English names.
  StoreTestAccess(model).setNewConfigs({});
  model.duplicateConfig("A");
  model.duplicateConfig("A");
  EXPECT_EQ(model.newConfigs(), (store::DailyModel::TextMap{{"A copy", "m"}, {"A copy 2", "m"}}));

  // Without a plan there is no draft to copy: a stale entry under the new name goes.
  StoreTestAccess(model).setConfigs(storeOf({editSaved("P", "planless")}));
  // A draft is planted under the name the copy is about to get; left there, it would appear as the
  // copy's own settings.
  model.setDrafts({{key + "P copy", edited}});
  model.duplicateConfig("P");
  EXPECT_EQ(model.newConfigs().at("P copy"), "planless");
  EXPECT_FALSE(model.drafts().contains(key + "P copy"));
}

// A refused rename must leave the name, the draft and the page as they were, and an accepted one
// must move all three together.
TEST_F(ConfigEdits, RenameNewTable) {
  const std::string taken = "構成「%@」はすでにあります。別の名前を選んでください。";
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::optional<std::string> output;
    bool renamed;
  };
  // A null output means the pane stays empty: an empty name and a saved source are refused without
  // a message, while a name in use is reported.
  const std::vector<Case> cases = {
      {"a saved name", "n", "s", "構成「s」はすでにあります。別の名前を選んでください。", false},
      {"another unsaved name", "n", "n2", "構成「n2」はすでにあります。別の名前を選んでください。", false},
      {"its own name", "n", "n", "構成「n」はすでにあります。別の名前を選んでください。", false},
      {"empty", "n", "", std::nullopt, false},
      {"a saved configuration is not renamed here", "s", "t", std::nullopt, false},
      {"a free name, kept exactly", "n", " x ", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, because the accepted rename changes the names, the draft and the
    // selection.
    StoreTestAccess(model).setConfigs(storeOf({editSaved("s", "m")}));
    StoreTestAccess(model).setNewConfigs({{"n", "m"}, {"n2", "m"}});
    model.setDrafts({{key + "n", ModelSettings(5, std::nullopt, std::nullopt, 4096, 0)}});
    model.setSelection(pages::Selection::config("n"));
    StoreTestAccess(model).setOutput("");
    bool called = false;
    // The callback tells the caller that the rename happened, so it must not run on a refusal.
    model.renameNew(c.from, c.to, [&] { called = true; });
    EXPECT_EQ(called, c.renamed);
    EXPECT_EQ(model.output(), c.output.value_or(""));
    if (c.renamed) {
      EXPECT_EQ(model.newConfigs(), (store::DailyModel::TextMap{{c.to, "m"}, {"n2", "m"}}));
      // 5 is the count planted under the old name, which shows that the draft was moved and not
      // built anew.
      EXPECT_EQ(model.drafts().at(key + c.to).amdLayers, 5);
      EXPECT_FALSE(model.drafts().contains(key + "n"));
      EXPECT_EQ(model.selection(), pages::Selection::config(c.to));
    } else {
      EXPECT_EQ(model.newConfigs(), (store::DailyModel::TextMap{{"n", "m"}, {"n2", "m"}}));
      EXPECT_EQ(model.selection(), pages::Selection::config("n"));
    }
  }
  // A saved configuration is never renamed onto another one, saved or unsaved: nothing is sent.
  for (const std::string other : {"t", "n"}) {
    // "t" is a saved name and "n" an unsaved one; both block the rename of "s".
    StoreTestAccess(model).setConfigs(storeOf({editSaved("s", "m"), editSaved("t", "m")}));
    StoreTestAccess(model).setNewConfigs({{"n", "m"}});
    StoreTestAccess(model).setOutput("");
    bool called = false;
    model.renameConfig("s", other, [&] { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(model.output(), "構成「" + other + "」はすでにあります。別の名前を選んでください。");
    // No command is set, so the refusal came before any operation was started.
    EXPECT_FALSE(model.command());
    EXPECT_TRUE(model.configs().configurations.contains("s"));
  }
  StoreTestAccess(model).setNewConfigs({{"n", "m"}, {"n2", "m"}});
  // Renaming one without a draft clears whatever the new name's key held.
  model.setDrafts({{key + "free", ModelSettings(9, std::nullopt, std::nullopt, 4096, 0)}});
  model.renameNew("n2", "free");
  EXPECT_FALSE(model.drafts().contains(key + "free"));
}

TEST_F(ConfigEdits, ForgettingRemovesEveryTraceAndPicksTheFirstRemainingDefault) {
  // "zeta" is listed before "beta" on purpose: once "main" is gone, "beta" becomes the default, so
  // the choice follows the order of names and not the order given here.
  StoreTestAccess(model).setConfigs(storeOf(
      {editSaved("main", "m"), editSaved("zeta", "m"), editSaved("beta", "m"), editSaved("o", "other")},
      {{"m", "main"}, {"other", "o"}}));
  model.setDrafts({{key + "main", ModelSettings(5, std::nullopt, std::nullopt, 4096, 0)}});
  StoreTestAccess(model).setRecentConfigs({"zeta", "main"});
  model.setSelection(pages::Selection::config("main"));
  model.forgetConfig("main");
  EXPECT_FALSE(model.configs().configurations.contains("main"));
  EXPECT_EQ(model.configs().defaults, (std::map<std::string, std::string>{{"m", "beta"}, {"other", "o"}}));
  EXPECT_TRUE(model.drafts().empty());
  EXPECT_EQ(model.recentConfigs(), std::vector<std::string>{"zeta"});
  // The recents are also kept in the settings, and the stored list must lose the name too, or it
  // would come back from there.
  EXPECT_EQ(folder.settings->value("recentConfigurations").toStringList(), QStringList{"zeta"});
  // The page of the forgotten configuration was open, so the selection is cleared.
  EXPECT_EQ(model.selection(), std::nullopt);

  // An unsaved one is deleted without a service op; another page stays open.
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  model.setDrafts({{key + "n", ModelSettings(5, std::nullopt, std::nullopt, 4096, 0)}});
  // The dashboard is open, so deleting "n" must not touch the selection; the second deletion below
  // has the page of "n" open and must clear it.
  model.setSelection(pages::Selection::dashboard());
  model.deleteConfig("n");
  EXPECT_TRUE(model.newConfigs().empty());
  EXPECT_TRUE(model.drafts().empty());
  EXPECT_EQ(model.command(), std::nullopt);
  EXPECT_EQ(model.selection(), pages::Selection::dashboard());
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  model.setSelection(pages::Selection::config("n"));
  model.deleteConfig("n");
  EXPECT_EQ(model.selection(), std::nullopt);

  // The last one of a model leaves it without a default.
  model.forgetConfig("o");
  // "o" was the only configuration of "other", so its default entry is removed and does not go on
  // naming a configuration that is gone.
  EXPECT_FALSE(model.configs().defaults.contains("other"));
}

TEST_F(ConfigEdits, NewConfigurationsAreNamedAfterTheModelAndMayHoldOneGPU) {
  // A copy of the R9700 with another id and name gives the plan a second GPU, so a placement on it
  // cannot come from simply taking the first device.
  GPUDevice w = r9700();
  w.device_id = "pci:1002:7448:04";
  w.name = "W7900";
  const PlacementPlan plan = editPlanOf("m", {r9700(), w});
  StoreTestAccess(model).setPlans({{"m", plan}});
  // The saved "m" occupies the model's own name, so the first new configuration is "m 2"; that
  // unsaved one then pushes the next to "m 3".
  StoreTestAccess(model).setConfigs(storeOf({editSaved("m", "m")}));
  model.newConfig("m", std::nullopt);
  model.newConfig("m", w);
  EXPECT_EQ(model.newConfigs(), (store::DailyModel::TextMap{{"m 2", "m"}, {"m 3", "m"}}));
  EXPECT_EQ(model.selection(), pages::Selection::config("m 3"));
  EXPECT_EQ(model.drafts().at(key + "m 2"), ModelSettings::initial(plan));
  // The GPU given receives every layer.
  const ModelSettings& onGPU = model.drafts().at(key + "m 3");
  ASSERT_TRUE(onGPU.gpuPlacement);
  ASSERT_EQ(onGPU.gpuPlacement->devices.size(), 1u);
  EXPECT_EQ(onGPU.gpuPlacement->devices[0].device_id, w.device_id);
  EXPECT_EQ(onGPU.gpuPlacement->devices[0].layers, 32);

  // A plan without the inventory's layer count gives the plain initial settings.
  PlacementPlan bare = plan;
  // The placement needs a layer count to hand to the GPU. With none in the inventory, the GPU
  // passed below is ignored.
  bare.gpuInventory->total_layers = std::nullopt;
  StoreTestAccess(model).setPlans({{"b", bare}});
  model.newConfig("b", r9700());
  // No configuration is called "b" yet, so the model's name is used without a number.
  EXPECT_EQ(model.drafts().at(key + "b"), ModelSettings::initial(bare));

  // Without a plan or a runner to read one, the configuration has no draft yet.
  model.newConfig("unplanned", r9700());
  EXPECT_EQ(model.newConfigs().at("unplanned"), "unplanned");
  EXPECT_FALSE(model.drafts().contains(key + "unplanned"));
}

TEST_F(ConfigEdits, TheSaveOpCarriesTheFixedPowerAndNoId) {
  StoreTestAccess(model).setPlans({{"m", editPlanOf("m")}});
  // The id is a text that appears nowhere else in the request, so searching the whole dump for it
  // below is conclusive.
  StoreTestAccess(model).setConfigs(storeOf({editSaved("c", "m", "id-7")}));
  ModelSettings draft = *model.configDraft("c");
  // Placement and Context now equal those of the plan's runtime target, whose fixed 250 W is
  // expected in the op as power_w.
  draft.gpuPlacement = onR9700();
  draft.contextTokens = 4096;
  model.setDrafts({{key + "c", draft}});

  auto op = model.saveOp("c");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->first, "settings.set");
  const json& params = op->second;
  EXPECT_EQ(params["target"], "configurations");
  EXPECT_EQ(params["action"], "save");
  EXPECT_EQ(params["name"], "c");
  EXPECT_EQ(params["model"], "m");
  EXPECT_EQ(params["config"]["kind"], "llm");
  EXPECT_EQ(params["config"]["settings"]["power_w"], 250);
  // The GPU's name is not part of the placement, so the op has to add it to the device id and
  // backend.
  EXPECT_EQ(params["config"]["gpus"],
            json::array({{{"device_id", editR9700}, {"backend", "hip"}, {"name", "R9700"}}}));
  EXPECT_EQ(params.dump().find("id-7"), std::string::npos);
  EXPECT_FALSE(params["config"].contains("id"));

  // No plan, no model: no op.
  EXPECT_FALSE(model.saveOp("none"));
  // This configuration exists but its model has no plan, a different reason for no op than the
  // unknown name above.
  StoreTestAccess(model).setConfigs(storeOf({editSaved("p", "planless")}));
  EXPECT_FALSE(model.saveOp("p"));
}

TEST_F(ConfigEdits, ExtraParamsComeLastAndReplaceTheBaseKeys) {
  // The three base keys stay and the new name is added beside them.
  EXPECT_EQ(store::DailyModel::configOp("rename", "a", {{"new_name", "b"}}),
            (std::pair<std::string, json>{
                "settings.set",
                {{"target", "configurations"}, {"action", "rename"}, {"name", "a"}, {"new_name", "b"}}}));
  // All three base keys are given again as extras, and each of the given values wins.
  EXPECT_EQ(
      store::DailyModel::configOp("default", "a", {{"target", "x"}, {"action", "y"}, {"name", "z"}}).second,
      (json{{"target", "x"}, {"action", "y"}, {"name", "z"}}));
  EXPECT_EQ(store::DailyModel::configOp("delete", "a").second,
            (json{{"target", "configurations"}, {"action", "delete"}, {"name", "a"}}));
}

// The owner is "ready" and the reservations are known and empty, so by default only the health and
// the model can cause a refusal. Rows that need another cause change that field themselves.
DailyStatus editStatusOf(const std::string& health, std::optional<std::string> model = std::nullopt) {
  DailyStatus s;
  s.health = health;
  s.model = std::move(model);
  s.ownerState = "ready";
  s.calibrationReservations = CalibrationReservations::known({});
  return s;
}

TEST_F(ConfigEdits, LoadRefusalsSendNothingAndLeaveTheRecents) {
  struct Case {
    const char* name;
    DailyStatus status;
    bool reviewPending;
    bool rebind;
    enum { saved, detached, overBudget } draft;
    std::string output;
    std::optional<pages::Selection> selection;
  };
  DailyStatus runningC = editStatusOf("healthy", "m");
  // The name, model and id "1" equal those of the saved configuration below, and no draft differs
  // from it, so the store sees the running configuration as unchanged.
  DailyStatus::LoadedConfiguration loaded;
  loaded.name = "c";
  loaded.model = "m";
  loaded.id = "1";
  runningC.loadedConfiguration = loaded;
  const std::vector<Case> cases = {
      {"the running configuration, unchanged", runningC, false, false, Case::saved,
       "この構成は稼働中です。Load は送信していません。", pages::Selection::dashboard()},
      {"a profile review without rebind", editStatusOf("stopped"), true, false, Case::saved,
       "前回保存した会話・API設定から版が変わっています。構成画面で確認して「現在の版で保存して "
       "Load」を押してください。",
       pages::Selection::config("c")},
      // The true cause, as the configuration's page and the Model menu decide it.
      {"a draft on a GPU that is gone", editStatusOf("stopped"), false, false, Case::detached,
       "構成「c」を Load できません：保存済みの構成の GPU が接続されていないため Load できません。",
       pages::Selection::dashboard()},
      {"20 layers where none fit", editStatusOf("stopped"), false, false, Case::overBudget,
       "構成「c」を Load できません：GPU の予算に収まらないため Load できません",
       pages::Selection::dashboard()},
      {"the owner is busy", editStatusOf("busy"), false, false, Case::saved,
       "現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。",
       pages::Selection::dashboard()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementPlan plan = editPlanOf("m");
    // A profile binding that no longer matches asks for a review. As the row passes no rebind, the
    // load stops and opens the configuration's page.
    if (c.reviewPending) plan.settings.httpProfileBindingMatches = false;
    StoreTestAccess(model).setPlans({{"m", plan}});
    StoreTestAccess(model).setConfigs(storeOf({editSaved("c", "m", "1")}));
    // Cleared before configDraft is asked below, which would otherwise return the draft left by
    // the row before.
    model.setDrafts({});
    store::DailyModel::DraftMap drafts;
    if (c.draft != Case::saved) {
      ModelSettings draft = *model.configDraft("c");
      // The plan's inventory holds the R9700 alone, so a placement on this other device id counts
      // as a GPU that is gone.
      if (c.draft == Case::detached)
        draft.gpuPlacement = GPUPlacementRequest(32, {{"pci:1002:7448:04", "hip", "e1", 32}});
      else
        draft.amdLayers = 20;
      drafts.emplace(key + "c", draft);
    }
    model.setDrafts(drafts);
    StoreTestAccess(model).setStatus(c.status);
    // The status is marked as belonging to the present observation generation, so that a refusal
    // comes from its contents and not from its age.
    StoreTestAccess(model).setStatusGeneration(model.observationGeneration());
    // "old" is a marker: were "c" recorded as recently loaded, the list would no longer be just
    // this entry.
    StoreTestAccess(model).setRecentConfigs({"old"});
    // Starting from the dashboard makes the move to the configuration's page visible in the row
    // that expects it.
    model.setSelection(pages::Selection::dashboard());
    model.loadConfig("c", c.rebind);
    EXPECT_EQ(model.output(), c.output);
    EXPECT_EQ(model.selection(), c.selection);
    EXPECT_EQ(model.recentConfigs(), std::vector<std::string>{"old"});
    EXPECT_EQ(model.command(), std::nullopt);
    EXPECT_EQ(model.nativeRuntime(), std::nullopt);
  }
}

TEST_F(ConfigEdits, MeasureRefusalTable) {
  const std::string pending = "この構成のキャリブレーション状態を確認中です。";
  const std::string edited = "編集中の構成は測定できません。保存してから測定してください。";
  const std::string busy = "停止中で他の操作がない時だけ測定できます。";
  // The other results are copies of this one with a single difference in meaning, so a row shows
  // which field caused its refusal.
  Calibration forC;
  forC.status = "not-measured";
  forC.configuration = "c";
  Calibration other = forC;
  other.configuration = "d";
  Calibration unconfigured = forC;
  unconfigured.configuration = std::nullopt;
  Calibration calibratedUnsupported = forC;
  calibratedUnsupported.status = "calibrated";
  calibratedUnsupported.supported = false;
  Calibration cannotNow = forC;
  cannotNow.canMeasureNow = false;
  struct Case {
    const char* name;
    std::string config;
    std::optional<Calibration> result;
    // "current" is a source taken in the present inventory, "stale" one followed by an inventory
    // change, and "none" leaves the source out.
    enum { current, stale, none } source;
    std::optional<ModelSettings> draft;
    std::optional<std::string> command;
    DailyStatus status;
    std::optional<std::string> refusal;
  };
  const DailyStatus stopped = editStatusOf("stopped");
  // 9 layers against the saved 0 make this an edited draft.
  const ModelSettings changed(9, std::nullopt, std::nullopt, 4096, 0);
  DailyStatus unknownReservations = stopped;
  unknownReservations.calibrationReservations = CalibrationReservations::unknown();
  const std::vector<Case> cases = {
      {"no result", "c", std::nullopt, Case::none, std::nullopt, std::nullopt, stopped, pending},
      {"an unsaved configuration", "n", forC, Case::none, std::nullopt, std::nullopt, stopped, pending},
      {"a result for another configuration", "c", other, Case::current, std::nullopt, std::nullopt, stopped,
       pending},
      {"a result naming none", "c", unconfigured, Case::current, std::nullopt, std::nullopt, stopped,
       pending},
      {"a result read before a GPU was attached", "c", forC, Case::stale, std::nullopt, std::nullopt, stopped,
       pending},
      {"unsaved edits", "c", forC, Case::current, changed, std::nullopt, stopped, edited},
      {"reservations unreadable", "c", forC, Case::current, std::nullopt, std::nullopt, unknownReservations,
       "キャリブレーションの予約状態を読めないため測定できません。"},
      {"an action runs", "c", forC, Case::current, std::nullopt, "x", stopped, busy},
      {"a model runs", "c", forC, Case::current, std::nullopt, std::nullopt, editStatusOf("healthy", "m"),
       busy},
      {"allowed", "c", forC, Case::current, std::nullopt, std::nullopt, stopped, std::nullopt},
      {"calibrated, not supported, no message", "c", calibratedUnsupported, Case::current, std::nullopt,
       std::nullopt, stopped, "この構成はキャリブレーションの対象ではありません。"},
      {"another status that cannot measure now", "c", cannotNow, Case::current, std::nullopt, std::nullopt,
       stopped, cannotNow.message()},
  };
  // "c" is saved and "n" is not; both belong to a model with a plan, so a missing plan does not
  // explain a refusal.
  StoreTestAccess(model).setPlans({{"m", editPlanOf("m")}});
  StoreTestAccess(model).setConfigs(storeOf({editSaved("c", "m", "1")}));
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the inventory on before each row, so a source taken in an earlier row cannot pass as
    // current in this one.
    StoreTestAccess(model).outdateInventory();
    store::DailyModel::CalibrationMap results;
    if (c.result) results.emplace(c.config, *c.result);
    StoreTestAccess(model).setConfigCalibrations(results);
    store::DailyModel::CalibrationSourceMap sources;
    // Taken after the change above, so it is current. An unsaved configuration has no source to
    // dereference, which is why the row for "n" must use none.
    if (c.source != Case::none) sources.emplace(c.config, *model.calibrationSource(c.config));
    StoreTestAccess(model).setConfigCalibrationSources(sources);
    // The same source becomes stale because the inventory moves once more after it was taken.
    if (c.source == Case::stale) StoreTestAccess(model).outdateInventory();
    store::DailyModel::DraftMap drafts;
    if (c.draft) drafts.emplace(key + c.config, *c.draft);
    model.setDrafts(drafts);
    StoreTestAccess(model).setStatus(c.status);
    // Read after the inventory changes above, so the status is current even in the stale row and
    // only the calibration source is out of date.
    StoreTestAccess(model).setStatusGeneration(model.observationGeneration());
    // Rows without a command pass null here, which also clears the "x" of an earlier row.
    StoreTestAccess(model).setCommand(c.command);
    EXPECT_EQ(model.configMeasureRefusal(c.config), c.refusal);
  }
  EXPECT_FALSE(model.calibrationSource("n"));
  // A refused measurement says why in the output pane.
  StoreTestAccess(model).setConfigCalibrations({{"c", forC}});
  // A fresh source is needed with the result; without it the answer would be the pending message
  // and not the busy one.
  StoreTestAccess(model).setConfigCalibrationSources({{"c", *model.calibrationSource("c")}});
  StoreTestAccess(model).setCommand("x");
  model.measureConfig("c");
  // The pane shows the same text that configMeasureRefusal gives for a running action.
  EXPECT_EQ(model.output(), busy);
}

// A refused pick changes no draft, starts no command and writes nothing to the output, unlike a
// refused load or measurement.
TEST_F(ConfigEdits, AdoptionRefusalsAreSilent) {
  Calibration result;
  result.status = "calibrated";
  result.configuration = "c";
  const Calibration::Pick recommended{20, 10, 1, 1, std::nullopt, std::nullopt};
  const Calibration::Pick onCurve{24, 11, 1, 1, std::nullopt, std::nullopt};
  // A pick may be offered in two places, the recommended list and the rows of the curve. One goes
  // into each, and "elsewhere" goes into neither.
  result.picks = {{"balanced", recommended}};
  result.curve = {Calibration::CurveRow{4096, {{"decode", {{"fast", onCurve}}}}}};
  const Calibration::Pick elsewhere{12, 10, 1, 1, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    Calibration::Pick pick;
    bool placedDraft;
    bool stale;
    std::optional<std::string> imageAction;
  };
  // Apart from the first row, the picks are ones the result offers, so the refusal has to come
  // from the draft, the source or the image action.
  const std::vector<Case> cases = {
      {"a pick in neither list", elsewhere, false, false, std::nullopt},
      {"a draft with a GPU placement", recommended, true, false, std::nullopt},
      {"a stale source", onCurve, false, true, std::nullopt},
      {"an image action runs", recommended, false, false, "i"},
  };
  StoreTestAccess(model).setPlans({{"m", editPlanOf("m")}});
  StoreTestAccess(model).setConfigs(storeOf({editSaved("c", "m", "1")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes any source of the previous row out of date before this row takes its own.
    StoreTestAccess(model).outdateInventory();
    StoreTestAccess(model).setConfigCalibrations({{"c", result}});
    StoreTestAccess(model).setImageAction(c.imageAction);
    model.setDrafts({});
    if (c.placedDraft) {
      // Saved with the placement, so that the draft is unchanged.
      Configuration placed = editSaved("c", "m", "1");
      placed.settings.gpuPlacement = onR9700();
      StoreTestAccess(model).setConfigs(storeOf({placed}));
    } else {
      // Puts back the configuration without a placement, since the row before may have saved one
      // with it.
      StoreTestAccess(model).setConfigs(storeOf({editSaved("c", "m", "1")}));
    }
    // Taken only once the row's configuration is saved, so the source belongs to the settings in
    // place when the pick is adopted.
    StoreTestAccess(model).setConfigCalibrationSources({{"c", *model.calibrationSource("c")}});
    // One more inventory change after the source was taken makes it stale.
    if (c.stale) StoreTestAccess(model).outdateInventory();
    model.adoptConfig("c", c.pick);
    // Adopting a pick would leave a draft; the map was emptied for this row, so it must still be
    // empty.
    EXPECT_TRUE(model.drafts().empty());
    EXPECT_EQ(model.command(), std::nullopt);
    // The output is not reset between rows, so a message written by any of them would also fail
    // the rows after it.
    EXPECT_EQ(model.output(), "");
  }
}

}  // namespace
