// The recording parts the screen tests and the page harness hand a screen: each action a part
// offers is written down as the store's own hook writes it (so that a harness's CALL line replays
// on the bench), nothing of it reaches the store unless it is passed on, and a completion runs
// exactly when the store's would.
#include <gtest/gtest.h>

#include "client/daemon_client.h"
#include "recording_parts.h"
#include "standin_home.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/status_state.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

// The same act runs twice, once on the store and once on the recording parts, so both get the same
// calls and their records can be compared.
struct PartAction {
  const char* what;
  // Asks through the parts, handing each completion it takes `done`.
  std::function<void(store::Parts, const std::function<void()>& done)> act;
};

NativeRuntimeTarget target() {
  NativeRuntimeTarget t;
  t.bundle = "/bundle";
  t.controller_home = "/c";
  t.registry_id = "R";
  return t;
}

// Every action of every part, with arguments of each shape (a time-out whole and with a fraction,
// a deadline, none and some of an optional, a pick, a GPU, word lists).
std::vector<PartAction> partActions() {
  // adoptConfig copies the pick into its lambda, since the returned list outlives this function.
  Calibration::Pick pick;
  pick.amdLayers = 12;
  pick.decodeTps = 30.5;
  using Done = const std::function<void()>&;
  // Each entry makes one call, because the test demands exactly one line from the store for it.
  // Entries that ignore their completion leave its count at 0 on both sides. An action new to the
  // parts needs an entry here, as nothing in this test notices a missing one.
  return {
      {"loadEngine", [](store::Parts p, Done) { p.image.loadEngine("sd"); }},
      {"ejectEngine", [](store::Parts p, Done) { p.status.ejectEngine("sd"); }},
      {"loadImage", [](store::Parts p, Done) { p.image.loadImage(30); }},
      {"loadComfy",
       [](store::Parts p, Done) {
         p.settings.loadComfy({"a", "b"}, 1.5);
       }},
      {"loadUnregistered", [](store::Parts p, Done) { p.image.loadUnregistered(20); }},
      {"chooseSD",
       [](store::Parts p, Done) {
         p.image.chooseSD({{"model", "c1"}, {"vae", nullptr}}, true);
       }},
      {"registerSD", [](store::Parts p, Done) { p.image.registerSD("vae", "/x.safetensors"); }},
      {"installRecommendedPackages", [](store::Parts p, Done) { p.image.installRecommendedPackages(); }},
      {"imageCommand",
       [](store::Parts p, Done) {
         p.settings.imageCommand("t", {"start", "--lane", "a"});
       }},
      {"loadConfig", [](store::Parts p, Done) { p.shell.loadConfig("c", true); }},
      {"duplicateConfig", [](store::Parts p, Done) { p.configs.duplicateConfig("c"); }},
      {"saveConfig", [](store::Parts p, Done done) { p.configs.saveConfig("c", done); }},
      {"setDefaultConfig", [](store::Parts p, Done) { p.configs.setDefaultConfig("c"); }},
      {"renameNew", [](store::Parts p, Done done) { p.configs.renameNew("m 2", "d", done); }},
      {"renameConfig", [](store::Parts p, Done done) { p.configs.renameConfig("a", "b", done); }},
      {"deleteConfig", [](store::Parts p, Done) { p.configs.deleteConfig("c"); }},
      {"takeCurrentConfig", [](store::Parts p, Done) { p.configs.takeCurrentConfig("c"); }},
      {"loadConfigCalibration", [](store::Parts p, Done) { p.configs.loadConfigCalibration("c"); }},
      {"measureConfig", [](store::Parts p, Done) { p.configs.measureConfig("c"); }},
      {"adoptConfig", [pick](store::Parts p, Done) { p.configs.adoptConfig("c", pick); }},
      {"loadGPUs", [](store::Parts p, Done) { p.settings.loadGPUs(true, 1.5); }},
      {"loadPlan", [](store::Parts p,
                      Done done) { p.models.loadPlan("m", true, false, DaemonClient::now() + 59.6, done); }},
      {"load", [](store::Parts p, Done) { p.models.load("m"); }},
      {"eject of nothing named", [](store::Parts p, Done) { p.status.eject(std::nullopt); }},
      {"eject of a model", [](store::Parts p, Done) { p.models.eject(std::string("m")); }},
      {"save", [](store::Parts p, Done) { p.models.save("m", true); }},
      {"adopt", [](store::Parts p, Done) { p.models.adopt("m", "fast"); }},
      {"measure", [](store::Parts p, Done) { p.models.measure("m"); }},
      {"setEngine", [](store::Parts p, Done) { p.models.setEngine("m", "llama"); }},
      {"loadEngines", [](store::Parts p, Done) { p.models.loadEngines(); }},
      {"newConfig on a GPU", [](store::Parts p, Done) { p.shell.newConfig("m", r9700()); }},
      {"newConfig on none", [](store::Parts p, Done) { p.models.newConfig("m", std::nullopt); }},
      {"runSequence",
       [](store::Parts p, Done done) {
         // Gives every argument; the one-step entry below has no target and leaves the last two to
         // their defaults.
         p.status.runSequence({{"stop"}, {"serve", "m"}}, target(), "m", done);
       }},
      {"runSequence of one step",
       [](store::Parts p, Done) { p.shell.runSequence({{"doctor"}}, std::nullopt); }},
      {"folder",
       [](store::Parts p, Done) {
         p.settings.folder({"--add", "/x"});
       }},
      {"addFolder", [](store::Parts p, Done) { p.settings.addFolder(); }},
      {"externalAPI",
       [](store::Parts p, Done) {
         p.settings.externalAPI({"--remove", "a"});
       }},
      {"node",
       [](store::Parts p, Done) {
         p.settings.node({"--forget", "n"});
       }},
      {"loadRemoteComfy", [](store::Parts p, Done) { p.settings.loadRemoteComfy(); }},
      {"addRemoteComfy",
       [](store::Parts p, Done) { p.settings.addRemoteComfy("i", "http://h:1", "N", "TOKEN"); }},
      {"runRemoteComfyMutation",
       [](store::Parts p, Done) {
         p.settings.runRemoteComfyMutation(DailyCLI{}, {"remote", "remove", "i"});
       }},
      {"relocateIfChanged", [](store::Parts p, Done) { EXPECT_FALSE(p.shell.relocateIfChanged()); }},
      {"refresh", [](store::Parts p, Done) { p.shell.refresh(30); }},
      {"reloadModels", [](store::Parts p, Done) { p.shell.reloadModels(false, 60); }},
      {"initMetalHome",
       [](store::Parts p, Done) {
         // This answer carries a value, unlike the other completions, and must run on neither
         // pass, though both sides are set to complete what they record.
         p.shell.initMetalHome("/h", "/b", [](std::optional<std::string>) { ADD_FAILURE() << "answered"; });
       }},
      {"setPort", [](store::Parts p, Done) { p.agents.setPort(8080, 10); }},
  };
}

// Holds a store and the parts made from it, each writing to its own list, so a test can tell which
// of the two an action reached. Members are destroyed from the last up: the parts go before their
// store, and both before the lists their hooks write to.
class RecordingPartsTest : public testing::Test {
 protected:
  StoreFolder folder;
  std::vector<std::string> byStore;
  std::vector<std::string> byParts;
  std::unique_ptr<store::DailyModel> model;
  std::unique_ptr<store::RecordingParts> parts;

  void SetUp() override {
    auto deps = folder.dependencies();
    deps.watchHome = false;
    // Must agree with the parts' own setting below: if only one side completed what it records,
    // the counts of completions would differ.
    deps.completeRecorded = true;
    // Writes a line such as load=["m"]. The parts' hook below has to build its text the same way,
    // since whole lines are compared.
    deps.actionHook = [this](const std::string& name, const json& arguments) {
      byStore.push_back(name + "=" + arguments.dump());
    };
    model = std::make_unique<store::DailyModel>(std::move(deps), false);
    parts = std::make_unique<store::RecordingParts>(*model,
                                                    [this](const std::string& name, const json& arguments) {
                                                      byParts.push_back(name + "=" + arguments.dump());
                                                    });
    parts->complete = true;
  }
};

// Runs each action on the store, takes what its hook wrote as the expected line, then runs the
// action through the parts. No expected text is spelled out, so a change in how the store writes
// an action is demanded of the parts too.
TEST_F(RecordingPartsTest, EachActionIsWrittenAsTheStoreWritesItAndNotCarriedOut) {
  for (const auto& action : partActions()) {
    byStore.clear();
    byParts.clear();
    // Counted afresh for each action: saveConfig gives 1 on both sides, loadEngine 0 on both.
    int storeDone = 0;
    int partsDone = 0;
    action.act(*model, [&storeDone] { ++storeDone; });
    // Copied before the list is cleared, so whatever stands in byStore after the second pass came
    // through the parts.
    const std::vector<std::string> expected = byStore;
    byStore.clear();
    action.act(parts->parts(), [&partsDone] { ++partsDone; });
    // Without this, an action that neither side wrote would pass as two equal empty lists. A
    // failure here ends the whole loop, not only this action.
    ASSERT_EQ(expected.size(), 1u) << action.what;
    // The deadline of loadPlan is read from the clock again on each pass, so its written form must
    // not show the short time between the two calls.
    EXPECT_EQ(byParts, expected) << action.what;
    EXPECT_TRUE(byStore.empty()) << action.what << ": reached the store";
    EXPECT_EQ(partsDone, storeDone) << action.what;
  }
}

// Names two of the three actions as passed on: both hooks write those, while load stays with the
// parts. The completion of saveConfig then has to come from the store, although the parts are set
// to complete actions as well.
TEST_F(RecordingPartsTest, APassedOnActionReachesTheStoreAndACompletionWaitsForIt) {
  parts->passedOn = {"saveConfig", "loadEngines"};
  int done = 0;
  parts->saveConfig("c", [&done] { ++done; });
  parts->loadEngines();
  parts->load("m");
  const std::vector<std::string> both{R"(saveConfig=["c"])", "loadEngines=[]"};
  EXPECT_EQ(byStore, both);
  // The parts write an action down whether or not they pass it on, so this list has all three, in
  // the order of the calls.
  EXPECT_EQ(byParts, (std::vector<std::string>{R"(saveConfig=["c"])", "loadEngines=[]", R"(load=["m"])"}));
  // Run once, by the store's own recording: not a second time by the parts.
  EXPECT_EQ(done, 1);
}

}  // namespace
