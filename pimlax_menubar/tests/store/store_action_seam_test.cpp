// The action hook: with it set, every action is recorded by its bench call's
// name and arguments and nothing of it runs; the recorded lines replay on the
// bench as they stand.
#include <gtest/gtest.h>

#include <QUrl>

#include "client/daemon_client.h"
#include "image/image_choice.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/image_model.h"
#include "store/settings_model.h"
#include "store/status_state.h"
#include "store_bench_fixture.h"
#include "store_fixture.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

// Checks that a store with an action hook turns each call of seamCases into a name and a JSON
// argument list and carries none of it out. The table serves twice: the fixture compares the
// recorded lines and looks for side effects in the store, and the replay test hands the same
// records to a bench process as its call words. A case added to the table is therefore covered by
// both, and its line must also be one the bench accepts. The hook is part of the dependencies, so
// it has to be set before the store is built.
NativeRuntimeTarget nativeTarget() {
  NativeRuntimeTarget t;
  t.bundle = "/bundle";
  t.controller_home = "/c";
  t.controller_binary = "/bin/pimlax-service";
  t.controller_binary_sha256 = std::string(64, 'a');
  t.registry_id = "R";
  t.controller_socket = "/c/daemon/control.sock";
  return t;
}

// One action and the exact line expected of it. The comparison is on text, so spacing and number
// form count: 30 and 30.0 would differ. Object keys come out sorted, as nlohmann::json keeps them.
struct SeamCase {
  const char* what;
  std::function<void(store::DailyModel&)> act;
  std::string line;  // "name=<json>"
};

std::vector<SeamCase> seamCases() {
  Calibration::Pick pick;
  // Only two fields are set; the rest show up in the expected line with their defaults, 0.0 or
  // null.
  pick.amdLayers = 12;
  pick.decodeTps = 30.5;
  // The deadline case is recorded as the seconds left: 59.6 ahead becomes 60, and the moment lost
  // between the two clock readings does not change that. Where a target or GPU is involved, the
  // expected line is built with the same encoded() call, so such a case checks the argument's
  // place and not its encoding.
  return {
      {"a configuration load", [](store::DailyModel& m) { m.loadConfig("c", false); },
       R"(loadConfig=["c",false])"},
      {"a deadline in whole seconds from now",
       [](store::DailyModel& m) { m.loadPlan("m", false, false, DaemonClient::now() + 59.6); },
       R"(loadPlan=["m",false,false,60])"},
      {"a whole time-out as an integer", [](store::DailyModel& m) { m.refresh(30); }, "refresh=[30]"},
      {"a time-out with a fraction", [](store::DailyModel& m) { m.loadGPUs(true, 1.5); },
       "loadGPUs=[true,1.5]"},
      {"the model reload", [](store::DailyModel& m) { m.reloadModels(true, 60); }, "reloadModels=[true,60]"},
      {"an eject of nothing named", [](store::DailyModel& m) { m.eject(std::nullopt); }, "eject=[null]"},
      {"an eject of a model", [](store::DailyModel& m) { m.eject(std::string("m")); }, R"(eject=["m"])"},
      {"a new configuration on a GPU", [](store::DailyModel& m) { m.newConfig("m", r9700()); },
       "newConfig=" + json::array({"m", r9700().encoded()}).dump()},
      {"a new configuration on no GPU", [](store::DailyModel& m) { m.newConfig("m", std::nullopt); },
       R"(newConfig=["m",null])"},
      {"a sequence of steps", [](store::DailyModel& m) { m.runSequence({{"doctor"}}, std::nullopt); },
       R"(runSequence=[[["doctor"]],null,null])"},
      {"a sequence on a target re-reading a plan",
       [](store::DailyModel& m) {
         m.runSequence({{"stop"}, {"serve", "m"}}, nativeTarget(), "m");
       },
       "runSequence=" + json::array({json::array({json::array({"stop"}), json::array({"serve", "m"})}),
                                     nativeTarget().encoded(), "m"})
                            .dump()},
      {"service steps",
       [](store::DailyModel& m) {
         // A callback cannot be written as JSON, so it is left out of the recorded arguments. It
         // must not be called either, and fails the test if it is.
         m.runDaemon("t", {{"settings.set", {{"target", "engine"}}}}, [](bool) { ADD_FAILURE(); });
       },
       R"(runDaemon=["t",[["settings.set",{"target":"engine"}]]])"},
      {"a pick as the calibration writes it", [pick](store::DailyModel& m) { m.adoptConfig("c", pick); },
       R"(adoptConfig=["c",{"amd_bytes":0.0,"amd_layers":12,"decode_tps":30.5,"mac_bytes":0.0,"objective":null,"objective_value":null}])"},
      {"a URL", [](store::DailyModel& m) { m.open(QUrl("zunor://image")); }, R"(open=["zunor://image"])"},
      {"a list of words",
       [](store::DailyModel& m) {
         // The words are one argument, hence a list within the argument list.
         m.settingsModel().folder({"add", "/x"});
       },
       R"(folder=[["add","/x"]])"},
      {"an engine choice", [](store::DailyModel& m) { m.imageModel().switchEngine(ImageChoice::sd); },
       R"(switchEngine=["sd"])"},
      {"a tool result",
       [](store::DailyModel& m) {
         m.agents().publishClients({0, "{}"}, true);
       },
       R"(publishClients=[{"code":0,"output":"{}"},true])"},
      {"a port", [](store::DailyModel& m) { m.agents().setPort(8080, 10); }, "setPort=[8080,10]"},
      {"a queue check whose continuation never runs",
       [](store::DailyModel& m) { m.imageModel().afterQueues("Load", [] { ADD_FAILURE(); }); },
       R"(afterQueues=["Load"])"},
      {"a rename whose completion never runs",
       [](store::DailyModel& m) { m.renameConfig("a", "b", [] { ADD_FAILURE(); }); },
       R"(renameConfig=["a","b"])"},
      {"the folder chooser is not asked", [](store::DailyModel& m) { m.settingsModel().addFolder(); },
       "addFolder=[]"},
      {"the legacy selection", [](store::DailyModel& m) { m.observeLegacySelection(nativeTarget(), 5); },
       "observeLegacySelection=" + json::array({nativeTarget().encoded(), 5}).dump()},
      {"a local edit", [](store::DailyModel& m) { m.noteUsed("c"); }, R"(noteUsed=["c"])"},
  };
}

class ActionSeamTest : public testing::Test {
 protected:
  StoreFolder folder;
  std::vector<std::string> lines;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    auto deps = folder.dependencies();
    deps.watchHome = false;
    // The hook writes to lines through this. The model is the last member and so is destroyed
    // first, which keeps the hook from outliving the list.
    deps.actionHook = [this](const std::string& name, const json& arguments) {
      lines.push_back(name + "=" + arguments.dump());
    };
    model = std::make_unique<store::DailyModel>(std::move(deps), false);
    // A runner, so that an action that ran would start its work.
    StoreTestAccess(*model).setCli(
        DailyCLI{"/nonexistent/python3", "/nonexistent/pimlax_daily.py", "/nonexistent/home"});
  }
};

TEST_F(ActionSeamTest, ActionsAreRecordedByTheirBenchCallAndNotCarriedOut) {
  for (const auto& c : seamCases()) {
    // Cleared for each case, so the comparison below asks for exactly one line: an action that
    // recorded a second one on its way would fail.
    lines.clear();
    c.act(*model);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(model->jobsInFlight(), 0) << c.what;
    EXPECT_FALSE(model->changePending()) << c.what;
  }
  // Lets events queued by the actions arrive before the last checks, so that work merely put off
  // would still be caught.
  QCoreApplication::processEvents();
  EXPECT_FALSE(model->command());
  // The cases include new configurations, a URL to open and a configuration noted as used; the
  // selection and both lists must show no trace of them.
  EXPECT_EQ(model->selection(), pages::Selection::dashboard());
  EXPECT_TRUE(model->newConfigs().empty());
  EXPECT_TRUE(model->recentConfigs().empty());
}

TEST_F(ActionSeamTest, RelocationAnswersUnchanged) {
  // This action returns a value, so the hooked call has to answer something: it says that nothing
  // changed, and is recorded all the same.
  EXPECT_FALSE(model->relocateIfChanged());
  EXPECT_EQ(lines, std::vector<std::string>{"relocateIfChanged=[]"});
}

TEST_F(ActionSeamTest, QueriesRunAsTheyAre) {
  // Setting the selection takes effect and leaves no record, unlike the actions; the empty list at
  // the end covers this call as well as the two queries.
  model->setSelection(pages::Selection::config("c"));
  EXPECT_EQ(model->selectedConfig(), "c");
  EXPECT_FALSE(model->configModel("c"));
  EXPECT_TRUE(lines.empty());
}

TEST(ActionSeamReplay, RecordedLinesReplayOnTheBench) {
  StoreFolder folder;
  // Name and arguments are kept apart here because the bench takes them as separate words.
  std::vector<std::pair<std::string, std::string>> recorded;
  auto deps = folder.dependencies();
  deps.watchHome = false;
  deps.actionHook = [&](const std::string& name, const json& arguments) {
    recorded.emplace_back(name, arguments.dump());
  };
  store::DailyModel model(std::move(deps), false);
  for (const auto& c : seamCases()) c.act(model);
  std::vector<std::string> arguments{"--home", folder.dir / "home", "--no-observing", "--manual-ticks"};
  for (const auto& [name, args] : recorded) {
    // Each record becomes three words, for example call, eject and ["m"], in the order in which
    // the actions were made.
    arguments.insert(arguments.end(), {"call", name, args});
  }
  auto run = storebench::runBench(arguments, {{"PATH", "/usr/bin:/bin"}});
  // The exit code and the values mean something only for a run that ended, so the test stops here
  // otherwise.
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.code, 0) << run.errors;
  // Looked up by name alone: for an action recorded more than once, such as eject, one reported
  // call satisfies every round. A call that went wrong is left to the exit code above.
  for (const auto& [name, args] : recorded) EXPECT_FALSE(run.values("CALL", name).empty()) << name;
}

}  // namespace
