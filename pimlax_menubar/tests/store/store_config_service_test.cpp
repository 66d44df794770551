// Loading, saving, renaming, deleting and calibrating configurations against
// the real service on the fake machine, through the relay that records each
// request, with the stand-in runtime behind the service.
#include <gtest/gtest.h>

#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "client/daemon_client.h"
#include "configs/settings_objects.h"
#include "language_scope.h"
#include "native_controller.h"
#include "recording_relay.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_model.h"
#include "store/settings_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store/store_env.h"
#include "store_bench_fixture.h"
#include "store_test_access.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

const std::string key = "◆config:";
// The fake machine's R9700 as the service names it; a configuration saved on
// it is one the service can measure.
const std::vector<ConfigGPU> serviceOnR9700 = {{"pci:1002:7551:3:0:0", "hip", "R9700"}};

class ServedConfigs : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  TempDir logs;
  std::string toolLog = logs / "tool.log";
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", toolLog}};
  support::ServingMachine m;
  RecordingRelay relay{m.home / "daemon/control.sock", m.socket, logs / "service.jsonl"};
  StoreFolder folder;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    // Settings changes are the operator's.
    m.owners({{"llm", "operator"}});
    // Loads on the machine's GPU record the driver's registry id.
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    serveKnob = {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}};
    knobs({});
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = toolLog;
    model = std::make_unique<store::DailyModel>(folder.dependencies(environment), true);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] { return settled(); })) << observation(*model);
    model->loadPlan("demo-7b", false, false, DaemonClient::now() + 30);
    ASSERT_TRUE(spinUntil([&] { return settled() && model->plans().contains("demo-7b"); }));
  }

  json serveKnob;

  // The stand-in's knobs, with serves that record the driver.
  void knobs(json extra) {
    json all = std::move(extra);
    for (const auto& [k, v] : serveKnob.items())
      if (!all["serve"].contains(k)) all["serve"][k] = v;
    m.knobs(nlohmann::ordered_json::parse(all.dump()));
  }

  bool settled() const { return model->jobsInFlight() == 0 && !model->refreshing() && !model->command(); }

  // Waits until the store is idle with the model's plan read again.
  void settle() {
    ASSERT_TRUE(spinUntil([&] { return settled() && model->plans().contains("demo-7b"); }));
  }

  // The changes sent so far, from the `from`-th request on: op and params
  // without the fields every operation carries.
  std::vector<json> sent(std::size_t from = 0) const {
    static const std::set<std::string> changes = {"settings.set", "workers.stop", "models.serve",
                                                  "calibration.run"};
    std::vector<json> out;
    auto all = relay.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      json request = all[i];
      if (!changes.contains(request["op"].get<std::string>())) continue;
      for (const char* field : {"by", "expected_epoch", "expected_revision"}) request["params"].erase(field);
      out.push_back(request);
    }
    return out;
  }
  std::vector<std::string> sentOps(std::size_t from = 0) const {
    std::vector<std::string> ops;
    for (const auto& request : sent(from)) ops.push_back(request["op"]);
    return ops;
  }
  std::size_t requestsSoFar() const { return relay.requests().size(); }
  long reads(const std::string& op) const {
    auto ops = relay.ops();
    return std::count(ops.begin(), ops.end(), op);
  }
  long toolRuns(const std::string& words) const {
    long count = 0;
    std::istringstream text(readFile(toolLog));
    for (std::string line; std::getline(text, line);) {
      auto record = json::parse(line.substr(line.find('{')), nullptr, false);
      if (!record.is_object()) continue;
      std::string seen;
      const auto& argv = record["argv"];
      for (std::size_t i = 1; i < argv.size(); ++i) seen += (i > 1 ? " " : "") + argv[i].get<std::string>();
      count += seen == words;
    }
    return count;
  }

  // A status the store reads as able to stop: another model serves (the
  // machine serves the model itself, so that a stop has a worker to stop).
  void canStopNow() {
    m.call("models.serve", {{"model", "demo-7b"}});
    DailyStatus status;
    status.health = "healthy";
    status.model = "other";
    status.ownerState = "ready";
    status.calibrationReservations = CalibrationReservations::known({});
    StoreTestAccess(*model).setStatus(status);
    StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
  }

  // The reads of configuration "c"'s calibration (the model's own carry no
  // configuration).
  long configurationReads() const {
    long count = 0;
    for (const auto& request : relay.requests())
      count += request["op"] == "calibration.show" && request["params"].value("configuration", "") == "c";
    return count;
  }

  // Saves a configuration on the service as the tool would, then reads the store.
  void savedOnService(const std::string& name, std::vector<ConfigGPU> gpus = {},
                      std::optional<std::int64_t> contextTokens = std::nullopt) {
    ModelSettings settings = ModelSettings::initial(model->plans().at("demo-7b"));
    if (contextTokens) settings.contextTokens = *contextTokens;
    auto op = store::DailyModel::configOp(
        "save", name,
        {{"model", "demo-7b"},
         {"config",
          Configuration(name, "demo-7b", Configuration::Kind::llm, settings, std::move(gpus)).object()}});
    ASSERT_EQ(m.call(op.first, op.second, {"--by", "operator"}).exit_code, 0);
    model->loadConfigs(30);
    ASSERT_TRUE(spinUntil([&] { return settled() && model->configs().configurations.contains(name); }));
  }
};

// The running configuration changed outside the application. Renamed, it keeps its id: the store
// follows it under its new name everywhere it names what runs, and the others' Loads stay offered.
// Deleted, the status names none of the saved ones, so the store cannot tell which of the model's
// configurations runs: it says so, in the same words, wherever a Load of one of them is offered or
// chosen, and sends nothing.
TEST_F(ServedConfigs, ARunningConfigurationChangedOutsideIsFollowedOrRefusedAlikeEverywhere) {
  const std::string cannotTell =
      "稼働中の構成を確認できないため、Load は送信していません。更新して状態を確認してください。";
  struct Case {
    const char* what;
    std::string op;
    nlohmann::json extra;
    std::optional<std::string> runs;  // the name the running configuration is followed under
  };
  const std::vector<Case> cases = {
      {"renamed", "rename", {{"new_name", "b"}}, "b"},
      {"deleted", "delete", nlohmann::json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    savedOnService("a", serviceOnR9700);
    savedOnService("other", serviceOnR9700);
    ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}, {"configuration", "a"}}).exit_code, 0);
    model->refresh(30);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] { return settled() && model->configRunning("a"); }))
        << observation(*model);
    const auto changed = store::DailyModel::configOp(c.op, "a", c.extra);
    ASSERT_EQ(m.call(changed.first, changed.second, {"--by", "operator"}).exit_code, 0);
    model->loadConfigs(30);
    model->refresh(30);
    ASSERT_TRUE(settledOnACurrentStatus(
        *model, true, [&] { return settled() && !model->configs().configurations.contains("a"); }));
    if (c.runs) {
      EXPECT_TRUE(model->configRunning(*c.runs));
      EXPECT_EQ(model->loadedConfigName(), c.runs);
      const auto ejectables = model->shell().ejectables();
      ASSERT_EQ(ejectables.size(), 1u);
      EXPECT_EQ(ejectables[0].title, *c.runs);
      EXPECT_NE(model->configLoadRefusal("other"), cannotTell);
    } else {
      EXPECT_FALSE(model->configRunning("other"));
      EXPECT_EQ(model->configLoadRefusal("other"), cannotTell);
      const std::size_t before = requestsSoFar();
      model->loadConfig("other", false);
      EXPECT_EQ(model->output(), cannotTell);
      settle();
      EXPECT_TRUE(sent(before).empty()) << json(sent(before)).dump();
    }
    // The machine back to nothing running and nothing saved, for the next case.
    ASSERT_EQ(m.call("workers.stop", {{"lane", "llm"}}, {"--by", "operator"}).exit_code, 0);
    for (const auto& [name, config] : model->configs().configurations) {
      const auto removed = store::DailyModel::configOp("delete", name, nlohmann::json::object());
      ASSERT_EQ(m.call(removed.first, removed.second, {"--by", "operator"}).exit_code, 0);
    }
    model->loadConfigs(30);
    model->refresh(30);
    ASSERT_TRUE(settledOnACurrentStatus(
        *model, true, [&] { return settled() && model->configs().configurations.empty(); }));
  }
}

TEST_F(ServedConfigs, AnUnsavedConfigurationIsSavedAppliedAndServedOnTheDefaultService) {
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  canStopNow();
  const long configReads = toolRuns("configs --json");
  const long planReads = reads("models.plan");
  model->loadConfig("c", false);
  // Marked used once the Load passed, not before.
  EXPECT_TRUE(model->recentConfigs().empty());
  EXPECT_EQ(model->command(), "構成「c」を Load");
  settle();
  ASSERT_FALSE(model->recentConfigs().empty());
  EXPECT_EQ(model->recentConfigs().front(), "c");
  EXPECT_EQ(folder.settings->value("recentConfigurations").toStringList().value(0), "c");

  auto requests = sent();
  ASSERT_EQ(sentOps(),
            (std::vector<std::string>{"settings.set", "settings.set", "workers.stop", "models.serve"}))
      << json(requests).dump() << model->output();
  const json& save = requests[0]["params"];
  EXPECT_EQ(save["target"], "configurations");
  EXPECT_EQ(save["action"], "save");
  EXPECT_EQ(save["name"], "c");
  EXPECT_EQ(save["model"], "demo-7b");
  EXPECT_EQ(save["config"]["kind"], "llm");
  EXPECT_TRUE(save["config"]["settings"].is_object());
  EXPECT_TRUE(save["config"]["gpus"].is_array());
  EXPECT_EQ(requests[1]["params"], (json{{"target", "configurations"}, {"action", "apply"}, {"name", "c"}}));
  EXPECT_EQ(requests[2]["params"], json::object());
  EXPECT_EQ(requests[3]["params"],
            (json{{"model", "demo-7b"}, {"configuration", "c"}, {"common_api", false}}));

  EXPECT_FALSE(model->newConfigs().contains("c"));
  EXPECT_FALSE(model->drafts().contains(key + "c"));
  EXPECT_GT(reads("models.plan"), planReads);
  EXPECT_GT(toolRuns("configs --json"), configReads);
  EXPECT_TRUE(model->configs().configurations.contains("c"));
}

TEST_F(ServedConfigs, TheOpListFollowsTheSavedFormThePlacementAndTheTarget) {
  savedOnService("s");
  NativeRuntimeTarget elsewhere;
  elsewhere.registry_id = "0x99";
  elsewhere.controller_socket = "/nowhere";
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::function<void(ModelSettings&)> edit;
    bool targetBefore;
    bool canStop;
    std::vector<std::string> ops;
    std::optional<json> contextPlacement;  // in the apply op; none: no key
  };
  const std::vector<Case> cases = {
      {"saved without an id: saved again first",
       std::nullopt,
       nullptr,
       false,
       false,
       {"settings.set", "settings.set", "models.serve"},
       std::nullopt},
      {"saved with an id and unchanged: applied at once",
       "id-1",
       nullptr,
       false,
       false,
       {"settings.set", "models.serve"},
       std::nullopt},
      {"a stop while the default service can stop",
       "id-1",
       nullptr,
       false,
       true,
       {"settings.set", "workers.stop", "models.serve"},
       std::nullopt},
      {"no stop after a native target was selected",
       "id-1",
       nullptr,
       true,
       true,
       {"settings.set", "models.serve"},
       std::nullopt},
      // Last: the saved form keeps the cleared placement from here on.
      {"a cleared placement",
       "id-1",
       [](ModelSettings& s) {
         s.contextPlacement = std::nullopt;
         s.contextPlacementEdited = true;
       },
       false,
       false,
       {"settings.set", "settings.set", "models.serve"},
       json::object()},
  };
  const PlacementPlan plan = model->plans().at("demo-7b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan read after a Load may meet a busy GPU: the op list needs only the plan.
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
    ConfigStore store = model->configs();
    store.configurations.at("s").edit().id = c.id;
    StoreTestAccess(*model).setConfigs(store);
    store::DailyModel::DraftMap drafts = model->drafts();
    drafts.erase(key + "s");
    if (c.edit) {
      ModelSettings draft = *model->configDraft("s");
      c.edit(draft);
      drafts.insert_or_assign(key + "s", draft);
    }
    model->setDrafts(drafts);
    StoreTestAccess(*model).setNativeRuntime(c.targetBefore ? std::optional(elsewhere) : std::nullopt);
    if (c.canStop) {
      canStopNow();
    } else {
      DailyStatus stopped;
      stopped.health = "stopped";
      stopped.calibrationReservations = CalibrationReservations::known({});
      StoreTestAccess(*model).setStatus(stopped);
      StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
    }
    const std::size_t from = requestsSoFar();
    model->loadConfig("s", false);
    EXPECT_EQ(model->nativeRuntime(), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(sentOps(from), c.ops);
    for (const auto& request : sent(from)) {
      if (request["params"].value("action", "") != "apply") continue;
      EXPECT_EQ(request["params"].contains("context_placement"), c.contextPlacement.has_value());
      if (c.contextPlacement) {
        EXPECT_EQ(request["params"]["context_placement"], *c.contextPlacement);
      }
    }
  }
}

// A Load whose apply the runtime refuses (its settings file cannot be read) serves nothing, marks
// nothing used, and is told for its configuration in the runtime's words; once the file is
// repaired the Load passes, the configuration becomes the most recent one and the failure goes.
TEST_F(ServedConfigs, AFailedLoadMarksNothingUsedAndIsToldForItsConfiguration) {
  savedOnService("s", serviceOnR9700);
  StoreTestAccess(*model).setRecentConfigs({"old"});
  const std::filesystem::path settings = m.home / "settings.json";
  std::ofstream(settings) << "{\"demo-7b\": ";
  std::size_t from = requestsSoFar();
  model->loadConfig("s", false);
  settle();
  EXPECT_EQ(sentOps(from), std::vector<std::string>{"settings.set"}) << model->output();
  EXPECT_EQ(model->recentConfigs(), std::vector<std::string>{"old"});
  ASSERT_TRUE(model->loadFailures().contains("s")) << model->output();
  EXPECT_NE(model->loadFailures().at("s").find("settings.json"), std::string::npos)
      << model->loadFailures().at("s");

  std::filesystem::remove(settings);
  from = requestsSoFar();
  model->loadConfig("s", false);
  settle();
  EXPECT_EQ(sentOps(from), (std::vector<std::string>{"settings.set", "models.serve"})) << model->output();
  EXPECT_EQ(model->recentConfigs(), (std::vector<std::string>{"s", "old"}));
  EXPECT_FALSE(model->loadFailures().contains("s"));
}

// The stand-in's plan offers a Context of 32768 alone: a configuration saved with a smaller one is
// refused for that, naming what the plan offers, never as over the GPU budget; nothing is sent.
TEST_F(ServedConfigs, AContextThePlanDoesNotOfferIsRefusedAsSuch) {
  for (const std::int64_t tokens : {8192, 16384}) {
    SCOPED_TRACE(tokens);
    const std::string name = "small " + std::to_string(tokens);
    savedOnService(name, {}, tokens);
    const std::size_t from = requestsSoFar();
    model->loadConfig(name, false);
    settle();
    EXPECT_EQ(model->output(), "構成「" + name + "」を Load できません：Context " + std::to_string(tokens) +
                                   " は配置プランの候補にないため Load できません（候補：32768）");
    EXPECT_TRUE(sent(from).empty()) << json(sent(from)).dump();
  }
}

TEST_F(ServedConfigs, WithoutAPlanThePlanIsReadAndTheLoadGoesOn) {
  savedOnService("s", serviceOnR9700);
  StoreTestAccess(*model).setPlans({});
  const long planReads = reads("models.plan");
  model->loadConfig("s", false);
  EXPECT_EQ(model->command(), std::nullopt);
  settle();
  EXPECT_GT(reads("models.plan"), planReads);
  // Saved with its id by the tool: applied and served, not saved again.
  EXPECT_EQ(sentOps(), (std::vector<std::string>{"settings.set", "models.serve"}));
  EXPECT_EQ(model->recentConfigs(), std::vector<std::string>{"s"}) << model->output();
}

TEST_F(ServedConfigs, AProfileBoundAgainGoesBetweenTheApplyAndTheStop) {
  PlacementPlan plan = model->plans().at("demo-7b");
  plan.settings.httpProfileBindingMatches = false;
  plan.settings.httpProfileJSON = R"({"version": 1, "chat": {"template": "x"}})";
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  canStopNow();
  model->loadConfig("c", true);
  EXPECT_EQ(model->command(), "構成「c」を Load");
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  auto requests = sent();
  ASSERT_EQ(sentOps(), (std::vector<std::string>{"settings.set", "settings.set", "settings.set",
                                                 "workers.stop", "models.serve"}))
      << json(requests).dump() << model->output();
  EXPECT_EQ(requests[0]["params"]["action"], "save");
  EXPECT_EQ(requests[1]["params"]["action"], "apply");
  EXPECT_EQ(requests[2]["params"],
            (json{{"model", "demo-7b"}, {"http_profile", {{"version", 1}, {"chat", {{"template", "x"}}}}}}));
}

// A Load whose model plan cannot be read is said once in the output; nothing is sent.
TEST_F(ServedConfigs, ALoadWhosePlanCannotBeReadSaysSo) {
  knobs({{"plan", {{"exit", 1}, {"message", "plan refused here"}}}});
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  StoreTestAccess(*model).setPlans({});
  StoreTestAccess(*model).setOutput("");
  const std::size_t from = requestsSoFar();
  model->loadConfig("c", false);
  // No plan comes: only the store's own idleness is waited for.
  ASSERT_TRUE(spinUntil([&] { return settled() && model->planErrors().contains("demo-7b"); }));
  EXPECT_TRUE(model->output().starts_with("⚠︎ 構成「c」を Load できません："))
      << model->output();
  EXPECT_NE(model->output().find("plan refused here"), std::string::npos) << model->output();
  EXPECT_TRUE(sent(from).empty()) << json(sent(from)).dump();
}

TEST_F(ServedConfigs, AServeThatFailsAfterTheSaveLeavesTheConfigurationSaved) {
  knobs({{"serve", {{"exit", 1}}}});
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  model->loadConfig("c", false);
  settle();
  ASSERT_TRUE(spinUntil([&] { return model->configs().configurations.contains("c"); }))
      << json(sent()).dump() << "\n"
      << model->output();
  EXPECT_TRUE(model->output().starts_with("⚠︎ 構成「c」を Load：失敗\n")) << model->output();
  EXPECT_FALSE(model->newConfigs().contains("c"));

  const std::size_t from = requestsSoFar();
  model->deleteConfig("c");
  settle();
  EXPECT_EQ(
      sent(from),
      (std::vector<json>{{{"op", "settings.set"},
                          {"params", {{"target", "configurations"}, {"action", "delete"}, {"name", "c"}}}}}));
  EXPECT_FALSE(model->configs().configurations.contains("c"));
}

TEST_F(ServedConfigs, SavingKeepsTheEditsUntilTheServiceHasThem) {
  StoreTestAccess(*model).setNewConfigs({{"n", "demo-7b"}});
  ModelSettings edited = *model->configDraft("n");
  edited.defaultMaxTokens = 1234;
  model->setDrafts({{key + "n", edited}});

  // A save the service refuses keeps both; the store is read again anyway.
  knobs({{"configs", {{"exit", 1}}}});
  long configReads = toolRuns("configs --json");
  bool saved = false;
  model->saveConfig("n", [&] { saved = true; });
  EXPECT_EQ(model->command(), "構成「n」を保存");
  settle();
  ASSERT_TRUE(spinUntil([&] { return toolRuns("configs --json") > configReads; }));
  EXPECT_FALSE(saved);
  EXPECT_TRUE(model->newConfigs().contains("n"));
  EXPECT_EQ(model->drafts().at(key + "n").defaultMaxTokens, 1234);
  EXPECT_TRUE(model->configChanged("n"));

  knobs(json::object());
  configReads = toolRuns("configs --json");
  model->saveConfig("n", [&] { saved = true; });
  settle();
  EXPECT_TRUE(saved);
  EXPECT_FALSE(model->newConfigs().contains("n"));
  EXPECT_FALSE(model->drafts().contains(key + "n"));
  ASSERT_TRUE(spinUntil([&] { return model->configs().configurations.contains("n"); }));
  EXPECT_GT(toolRuns("configs --json"), configReads);
  EXPECT_EQ(model->configs().configurations.at("n")->settings.defaultMaxTokens, 1234);
  EXPECT_FALSE(model->configChanged("n"));
}

// The runtime refuses to write over a configurations file it cannot parse, and to read it: the
// refusal is kept under the configuration acted on, in the runtime's own line, and the read's
// failure says the file cannot be read. Both go once the runtime has its way again.
TEST_F(ServedConfigs, ARefusalIsKeptForItsConfigurationAndAnUnreadableFileIsSaid) {
  savedOnService("c");
  StoreTestAccess(*model).setNewConfigs({{"n", "demo-7b"}});
  const std::string line =
      m.home.string() + "/configurations.json: Expecting ',' delimiter: line 3 column 5 (char 40)";
  knobs({{"configs", {{"exit", 1}, {"message", line}}}});
  const auto refusedAndRead = [&](const std::string& name) {
    return spinUntil(
        [&] { return settled() && model->configRefusals().contains(name) && model->configsError(); });
  };

  model->saveConfig("n");
  ASSERT_TRUE(refusedAndRead("n")) << model->output();
  EXPECT_TRUE(model->configRefusals().at("n").ends_with(line)) << model->configRefusals().at("n");
  EXPECT_EQ(*model->configsError(), "構成ファイルを読めません：" + line);
  // What was read before stays, as does the unsaved one.
  EXPECT_TRUE(model->configs().configurations.contains("c"));
  EXPECT_TRUE(model->newConfigs().contains("n"));

  for (const auto& change : std::vector<std::function<void()>>{[&] { model->deleteConfig("c"); },
                                                               [&] { model->setDefaultConfig("c"); },
                                                               [&] { model->renameConfig("c", "d"); }}) {
    StoreTestAccess(*model).setConfigRefusals({});
    change();
    ASSERT_TRUE(refusedAndRead("c")) << model->output();
    EXPECT_TRUE(model->configRefusals().at("c").ends_with(line));
    EXPECT_TRUE(model->configs().configurations.contains("c"));
  }

  knobs(json::object());
  model->saveConfig("n");
  ASSERT_TRUE(spinUntil([&] {
    return settled() && !model->configRefusals().contains("n") && !model->configsError() &&
           model->configs().configurations.contains("n");
  })) << model->output();
  // Once the file reads again, a refusal it caused no longer stands: no stale "cannot be parsed".
  EXPECT_FALSE(model->configRefusals().contains("c"));
}

// A second writer on the same home (the command line, a hand edit, another application). Its save
// is seen while the application is idle; edits started before it are not saved over it, even when
// Save comes before the next look at the file, and the values now saved are offered; a
// configuration it deleted is no longer offered for a Load.
TEST_F(ServedConfigs, ASecondWritersSaveIsSeenAndNeverOverwrittenUnseen) {
  savedOnService("c");
  // One look of the timer's at the files, and the reads it starts.
  const auto look = [&] {
    model->watchHomeFiles();
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->watchingHome(); }));
  };
  look();
  const auto otherWriter = [&](std::int64_t context) {
    ModelSettings settings = ModelSettings::initial(model->plans().at("demo-7b"));
    settings.contextTokens = context;
    auto op = store::DailyModel::configOp(
        "save", "c",
        {{"model", "demo-7b"},
         {"config", Configuration("c", "demo-7b", Configuration::Kind::llm, settings, {}).object()}});
    ASSERT_EQ(m.call(op.first, op.second, {"--by", "operator"}).exit_code, 0);
  };
  const auto file = [&] {
    return json::parse(readFile(m.home / "configurations.json"))["configurations"]["c"];
  };
  const auto edit = [&] {
    ModelSettings edited = *model->configDraft("c");
    edited.defaultMaxTokens = 1234;
    model->setDrafts({{key + "c", edited}});
  };
  const std::int64_t first = model->configs().configurations.at("c")->settings.contextTokens;
  ASSERT_NE(first, 8192);

  edit();
  otherWriter(8192);
  const std::size_t from = requestsSoFar();
  model->saveConfig("c");
  ASSERT_TRUE(spinUntil([&] { return settled() && model->configConflict("c"); })) << model->output();
  EXPECT_TRUE(sentOps(from).empty());
  const auto conflict = *model->configConflict("c");
  EXPECT_EQ(model->output(), conflict.message());
  EXPECT_FALSE(conflict.deleted);
  EXPECT_EQ(conflict.lines,
            std::vector<std::string>{"settings.context_tokens: " + std::to_string(first) + " \u2192 8192"});
  EXPECT_EQ(file()["settings"]["context_tokens"], 8192);
  EXPECT_NE(file()["settings"]["default_max_tokens"], 1234);
  // Nor is it saved on the way to a Load.
  model->loadConfig("c", false);
  settle();
  EXPECT_TRUE(sentOps(from).empty());
  EXPECT_EQ(model->output(), conflict.message());

  // The values now saved are taken; an edit of them is saved, keeping the other writer's Context.
  model->takeCurrentConfig("c");
  EXPECT_FALSE(model->configConflict("c"));
  EXPECT_FALSE(model->configChanged("c"));
  EXPECT_EQ(model->configDraft("c")->contextTokens, 8192);
  edit();
  model->saveConfig("c");
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->configChanged("c"); })) << model->output();
  EXPECT_EQ(file()["settings"]["context_tokens"], 8192);
  EXPECT_EQ(file()["settings"]["default_max_tokens"], 1234);

  // While idle: a look at the file's stamp reads it again once it moved, and only then.
  look();
  const long configReads = toolRuns("configs --json");
  look();
  EXPECT_EQ(toolRuns("configs --json"), configReads);
  otherWriter(16384);
  look();
  ASSERT_TRUE(spinUntil(
      [&] { return settled() && model->configs().configurations.at("c")->settings.contextTokens == 16384; }));
  EXPECT_FALSE(model->configConflict("c"));

  ASSERT_EQ(m.call("settings.set", {{"target", "configurations"}, {"action", "delete"}, {"name", "c"}},
                   {"--by", "operator"})
                .exit_code,
            0);
  const auto order = model->configOrder();
  EXPECT_NE(std::find(order.begin(), order.end(), "c"), order.end());
  look();
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->configs().configurations.contains("c"); }));
  const auto after = model->configOrder();
  EXPECT_EQ(std::find(after.begin(), after.end(), "c"), after.end());
}

// Deleted by another writer while its page holds an edit: the edit stays, offered for a save under
// its name, and the page says why. Saved again elsewhere under the same name with the same values,
// the refusal says so without an empty list of changes, and a Load says it rather than nothing.
TEST_F(ServedConfigs, AnEditOfAConfigurationDeletedElsewhereIsKeptAndNoLoadIsSilent) {
  struct Case {
    const char* name;
    bool savedAgain;  // the command line saves the name again, as it was, before the page acts
  };
  for (const Case c : {Case{"deleted", false}, Case{"deleted and saved again", true}}) {
    SCOPED_TRACE(c.name);
    savedOnService("c");
    const auto look = [&] {
      model->watchHomeFiles();
      ASSERT_TRUE(spinUntil([&] { return settled() && !model->watchingHome(); }));
    };
    look();
    ModelSettings edited = *model->configDraft("c");
    edited.defaultMaxTokens = 1234;
    model->setDrafts({{key + "c", edited}});
    const json before = json::parse(readFile(m.home / "configurations.json"))["configurations"]["c"];

    ASSERT_EQ(m.call("settings.set", {{"target", "configurations"}, {"action", "delete"}, {"name", "c"}},
                     {"--by", "operator"})
                  .exit_code,
              0);
    look();
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->configs().configurations.contains("c"); }));
    // The edit is kept, as an unsaved configuration of the same model, and the page says what happened.
    EXPECT_EQ(model->newConfigs().count("c"), 1u);
    ASSERT_TRUE(model->configDraft("c"));
    EXPECT_EQ(model->configDraft("c")->defaultMaxTokens, 1234);
    ASSERT_TRUE(model->configConflict("c"));
    EXPECT_TRUE(model->configConflict("c")->deleted);
    EXPECT_NE(model->configConflict("c")->text.find("削除"), std::string::npos);
    EXPECT_FALSE(model->configLoadRefusal("c"));

    const std::size_t from = requestsSoFar();
    if (!c.savedAgain) {
      // Nothing is overwritten: the save goes, under the same name.
      model->saveConfig("c");
      ASSERT_TRUE(spinUntil([&] { return settled() && model->configs().configurations.contains("c"); }))
          << model->output();
      EXPECT_EQ(sentOps(from), std::vector<std::string>{"settings.set"});
      EXPECT_FALSE(model->configConflict("c"));
      EXPECT_EQ(json::parse(readFile(
                    m.home / "configurations.json"))["configurations"]["c"]["settings"]["default_max_tokens"],
                1234);
    } else {
      auto op = store::DailyModel::configOp("save", "c", {{"model", "demo-7b"}, {"config", before}});
      op.second["config"].erase("id");
      ASSERT_EQ(m.call(op.first, op.second, {"--by", "operator"}).exit_code, 0);
      look();
      ASSERT_TRUE(spinUntil([&] { return settled() && model->configs().configurations.contains("c"); }));
      const auto conflict = model->configConflict("c");
      ASSERT_TRUE(conflict);
      EXPECT_FALSE(conflict->deleted);
      EXPECT_TRUE(conflict->lines.empty());
      EXPECT_EQ(conflict->text.find("現在の値"), std::string::npos) << conflict->text;
      EXPECT_NE(conflict->text.find("削除"), std::string::npos) << conflict->text;
      // Every Load is refused with it: the card's, the menu's and the page's.
      EXPECT_EQ(model->configLoadRefusal("c"), conflict->message());
      model->loadConfig("c", false);
      settle();
      EXPECT_TRUE(sentOps(from).empty());
      EXPECT_EQ(model->output(), conflict->message());
      model->takeCurrentConfig("c");
    }
    ASSERT_EQ(m.call("settings.set", {{"target", "configurations"}, {"action", "delete"}, {"name", "c"}},
                     {"--by", "operator"})
                  .exit_code,
              0);
    model->forgetConfig("c");
    model->loadConfigs(30);
    settle();
  }
}

// The service killed after a save was sent, before it answered: at each stage the kill can land in,
// the page says the outcome is not known (neither "saved elsewhere" nor "not changed"), reads the file
// once the service answers again and says what it holds.
TEST_F(ServedConfigs, ASaveTheServiceDidNotConfirmIsToldByTheFileOnceItAnswers) {
  struct Stage {
    const char* name;
    bool written;  // the tool wrote the file before its run ended
  };
  for (const Stage stage : {Stage{"killed before the write", false}, Stage{"killed after the write", true}}) {
    SCOPED_TRACE(stage.name);
    savedOnService("c");
    model->watchHomeFiles();
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->watchingHome(); }));
    ModelSettings edited = *model->configDraft("c");
    edited.defaultMaxTokens = 1234;
    model->setDrafts({{key + "c", edited}});
    const auto file = [&] {
      return json::parse(
          readFile(m.home / "configurations.json"))["configurations"]["c"]["settings"]["default_max_tokens"];
    };
    const json old = file();

    // The tool's save waits for the test; the one that is not to write fails after the wait.
    const std::string go = logs / (std::string("go-") + (stage.written ? "w" : "n"));
    json hold = {{"hold", go}};
    if (!stage.written) hold["exit"] = 1;
    knobs({{"configs", hold}});
    const std::size_t started = m.records("op-pid").size();
    model->saveConfig("c");
    ASSERT_TRUE(spinUntil([&] { return m.records("op-pid").size() > started; }));
    const int worker = m.records("op-pid").back()["pid"].get<int>();
    m.daemon->kill(SIGKILL);
    m.daemon.reset();
    std::ofstream(go) << "go";
    ASSERT_TRUE(spinUntil([&] { return ::kill(worker, 0) != 0; }));
    knobs(json::object());
    ASSERT_TRUE(spinUntil([&] { return settled() && model->configOutcomes().contains("c"); }))
        << model->output();
    EXPECT_EQ(file() == 1234, stage.written);

    const std::string unknown = model->configOutcomes().at("c");
    const auto unsettled = [&] {
      EXPECT_NE(unknown.find("未確認"), std::string::npos) << unknown;
      EXPECT_FALSE(model->configRefusals().contains("c")) << model->configRefusals().at("c");
      EXPECT_FALSE(model->configConflict("c")) << model->configConflict("c")->text;
      // The edits stay until the file tells.
      EXPECT_TRUE(model->drafts().contains(key + "c"));
    };
    unsettled();
    // While the service is silent the file is not taken as the answer.
    model->refresh(30);
    ASSERT_TRUE(spinUntil([&] { return settled() && model->serviceError(); }));
    model->loadConfigs(30);
    settle();
    EXPECT_EQ(model->configOutcomes().at("c"), unknown);
    unsettled();

    m.daemon.emplace(std::vector<std::string>{"serve", "--home", m.home.string()}, m.env);
    ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
    ASSERT_TRUE(m.settled());
    model->refresh(30);
    ASSERT_TRUE(spinUntil([&] {
      return settled() && !model->serviceError() && model->configOutcomes().count("c") &&
             model->configOutcomes().at("c") != unknown;
    })) << model->output();
    const std::string told = model->configOutcomes().at("c");
    EXPECT_FALSE(model->configRefusals().contains("c"));
    EXPECT_FALSE(model->configConflict("c"));
    if (stage.written) {
      EXPECT_TRUE(told.starts_with("保存されました")) << told;
      EXPECT_FALSE(model->configChanged("c"));
      EXPECT_EQ(model->configs().configurations.at("c")->settings.defaultMaxTokens, 1234);
    } else {
      EXPECT_TRUE(told.starts_with("保存されていません")) << told;
      EXPECT_EQ(file(), old);
      EXPECT_TRUE(model->configChanged("c"));
      EXPECT_EQ(model->configDraft("c")->defaultMaxTokens, 1234);
    }
    // The next change's own outcome replaces it.
    model->setDefaultConfig("c");
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->configOutcomes().contains("c"); }));
    model->setDrafts({});
  }
}

// A hand edit that names a configuration twice: the read says which name, in one line naming the
// file, wherever the list and the Load menu say that the file cannot be read; the repair clears it.
TEST_F(ServedConfigs, ANameTheFileHoldsTwiceIsSaid) {
  savedOnService("c");
  const std::string path = (m.home / "configurations.json").string();
  const std::string whole = readFile(path);
  const std::size_t at = whole.find("\"c\":");
  ASSERT_NE(at, std::string::npos) << whole;
  // The entry written again before itself, with another output limit.
  json entry = json::parse(whole)["configurations"]["c"];
  entry["settings"]["default_max_tokens"] = 777;
  std::ofstream(path) << whole.substr(0, at) << "\"c\": " << entry.dump() << ", " << whole.substr(at);
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return settled() && model->configsError(); })) << model->output();
  EXPECT_EQ(*model->configsError(), "構成ファイルを読めません：" + path + ": holds the name \"c\" twice");

  std::ofstream(path) << whole;
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->configsError(); }));
}

// A named pipe as the configurations file and as the model folders' list: the reads end at once,
// each saying that its file cannot be read and why, as the lists' panes show it; nothing opens the
// pipe to wait on it.
TEST_F(ServedConfigs, ListFilesThatAreNamedPipesAreSaidAtOnce) {
  const std::filesystem::path configs = m.home / "configurations.json";
  const std::filesystem::path folders = m.home / "model-folders.json";
  for (const auto& path : {configs, folders}) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  model->loadConfigs(30);
  model->loadLists(30);
  ASSERT_TRUE(spinUntil([&] { return settled() && model->configsError() && model->folderListError(); }))
      << model->output();
  const std::string why = ": cannot be read (a named pipe, not a regular file)";
  EXPECT_EQ(*model->configsError(), "構成ファイルを読めません：" + configs.string() + why);
  EXPECT_EQ(*model->folderListError(), "モデルフォルダの一覧を読めません：" + folders.string() + why);
}

// The model folders and the external APIs files, broken by hand: the store says that each cannot be
// read, keeps the entries last read, and takes the repaired files at the next look, where a refusal
// the broken file caused goes too.
TEST_F(ServedConfigs, AListFileThatCannotBeReadIsSaidAndTheRepairSeen) {
  model->loadLists(30);
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->folders().empty(); }));
  const auto folders = model->folders();
  model->watchHomeFiles();
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->homeStamps().empty(); }));

  std::ofstream(m.home / "model-folders.json") << "[{\"name\": \"kept\", ";
  std::ofstream(m.home / "external-apis.json") << "{\"name\": \"box\"}";
  model->watchHomeFiles();
  ASSERT_TRUE(spinUntil([&] { return settled() && model->folderListError() && model->apisError(); }));
  EXPECT_TRUE(model->folderListError()->starts_with("モデルフォルダの一覧を読めません：" +
                                                    (m.home / "model-folders.json").string()))
      << *model->folderListError();
  EXPECT_TRUE(model->apisError()->starts_with("外部 API の一覧を読めません：" +
                                              (m.home / "external-apis.json").string()))
      << *model->apisError();
  EXPECT_EQ(model->folders(), folders);
  // A folder command the broken file refused: its notice stands while the file is broken and goes
  // with the repair, not with the next folder command that passes.
  model->settingsModel().folder({"--add", m.home.string()});
  ASSERT_TRUE(spinUntil([&] { return settled() && model->folderAddError(); }));
  model->watchHomeFiles();
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_TRUE(model->folderAddError());

  std::filesystem::remove(m.home / "model-folders.json");
  std::ofstream(m.home / "external-apis.json") << "[]";
  model->watchHomeFiles();
  ASSERT_TRUE(spinUntil([&] { return settled() && !model->folderListError() && !model->apisError(); }));
  EXPECT_EQ(model->folders(), folders);
  EXPECT_EQ(model->folderAddError(), std::nullopt);
}

// A change refused because a folder would not take the write (a read-only home): each notice of a
// refused change stands while the folder still refuses and goes at the next look that finds it
// taking writes again, not with the next change that passes. A file where the folder should be
// refuses even the superuser, as a read-only file system does.
TEST_F(ServedConfigs, ARefusedWriteIsToldUntilItsFolderTakesWritesAgain) {
  savedOnService("c");
  const auto blocked = m.home / "blocked";
  const auto said = [&](const std::string& file, int error) {
    return "refused: " + (blocked / file).string() + ": " + std::strerror(error);
  };
  struct Case {
    const char* word;
    std::string line;  // in the tool's words, or the service's with the error's number
    std::function<void()> change;
    std::function<std::optional<std::string>()> notice;
  };
  const std::vector<Case> cases{
      {"configs", said("configurations.json", EROFS) + " (os error 30)",
       [&] { model->setDefaultConfig("c"); },
       [&]() -> std::optional<std::string> {
         const auto it = model->configRefusals().find("c");
         return it == model->configRefusals().end() ? std::nullopt : std::optional(it->second);
       }},
      {"folders", said("model-folders.json", EACCES),
       [&] {
         model->settingsModel().folder({"--add", m.home.string()});
       },
       [&] { return model->folderAddError(); }},
      {"apis", said("external-apis.json", EPERM),
       [&] {
         model->settingsModel().externalAPI({"--check", "a"});
       },
       [&] { return model->apiError(); }},
      {"nodes", said("standin-settings.json", EROFS),
       [&] {
         model->settingsModel().node({"--add", "n1"});
       },
       [&] { return model->nodeMutationError(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::filesystem::remove_all(blocked);
    std::ofstream(blocked) << "not a folder";
    knobs({{c.word, {{"exit", 1}, {"message", c.line}}}});
    c.change();
    ASSERT_TRUE(spinUntil([&] { return settled() && c.notice(); })) << model->output();
    EXPECT_TRUE(c.notice()->ends_with(c.line)) << *c.notice();
    knobs(json::object());

    model->watchHomeFiles();
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->watchingHome(); }));
    EXPECT_TRUE(c.notice()) << "the folder still refuses";

    std::filesystem::remove(blocked);
    std::filesystem::create_directory(blocked);
    model->watchHomeFiles();
    ASSERT_TRUE(spinUntil([&] { return settled() && !model->watchingHome() && !c.notice(); })) << *c.notice();
  }
}

TEST_F(ServedConfigs, ARenameMovesEveryLocalTraceAndAFailedOneOnlyReads) {
  savedOnService("old");
  const auto makeDefault = store::DailyModel::configOp("default", "old");
  ASSERT_EQ(m.call(makeDefault.first, makeDefault.second, {"--by", "operator"}).exit_code, 0);
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return settled() && model->configs().defaults.contains("demo-7b"); }));
  ConfigStore store = model->configs();
  store.configurations.at("old").edit().id = "id-1";  // kept by the local rename
  StoreTestAccess(*model).setConfigs(store);
  ModelSettings edited = *model->configDraft("old");
  edited.defaultMaxTokens = 777;
  model->setDrafts({{key + "old", edited}});
  StoreTestAccess(*model).setRecentConfigs({"x", "old"});

  std::optional<ConfigStore> atCompletion;
  long configReads = toolRuns("configs --json");
  model->renameConfig("old", "new", [&] { atCompletion = model->configs(); });
  EXPECT_EQ(model->command(), "構成の名前を変更");
  settle();
  ASSERT_TRUE(atCompletion);
  EXPECT_FALSE(atCompletion->configurations.contains("old"));
  const Configuration& renamed = atCompletion->configurations.at("new");
  EXPECT_EQ(renamed.name, "new");
  EXPECT_EQ(renamed.id, "id-1");
  EXPECT_EQ(renamed.settings, store.configurations.at("old")->settings);
  EXPECT_EQ(atCompletion->defaults.at("demo-7b"), "new");
  EXPECT_EQ(model->recentConfigs(), (std::vector<std::string>{"x", "new"}));
  EXPECT_EQ(folder.settings->value("recentConfigurations").toStringList(), (QStringList{"x", "new"}));
  EXPECT_EQ(model->drafts().at(key + "new").defaultMaxTokens, 777);
  EXPECT_FALSE(model->drafts().contains(key + "old"));
  EXPECT_EQ(model->selection(), pages::Selection::config("new"));
  ASSERT_TRUE(spinUntil([&] { return toolRuns("configs --json") > configReads; }));

  // The service knows no "gone": nothing changes here but a read.
  const ConfigStore before = model->configs();
  model->setSelection(pages::Selection::dashboard());
  configReads = toolRuns("configs --json");
  bool called = false;
  model->renameConfig("gone", "other", [&] { called = true; });
  settle();
  ASSERT_TRUE(spinUntil([&] { return toolRuns("configs --json") > configReads; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(model->selection(), pages::Selection::dashboard());
  EXPECT_EQ(model->recentConfigs(), (std::vector<std::string>{"x", "new"}));
}

TEST_F(ServedConfigs, TheDefaultIsSetByTheServiceAndReadBackWhateverTheResult) {
  savedOnService("c");
  const std::size_t from = requestsSoFar();
  model->setDefaultConfig("c");
  EXPECT_EQ(model->command(), "既定の構成を変更");
  settle();
  EXPECT_EQ(sent(from),
            (std::vector<json>{
                {{"op", "settings.set"},
                 {"params", {{"target", "configurations"}, {"action", "default"}, {"name", "c"}}}}}));
  ASSERT_TRUE(spinUntil([&] { return model->configs().defaults.count("demo-7b") == 1; }));
  EXPECT_EQ(model->configs().defaults.at("demo-7b"), "c");

  const long configReads = toolRuns("configs --json");
  model->setDefaultConfig("gone");
  settle();
  EXPECT_TRUE(model->output().starts_with("⚠︎ 既定の構成を変更：失敗\n")) << model->output();
  ASSERT_TRUE(spinUntil([&] { return toolRuns("configs --json") > configReads; }));
}

TEST_F(ServedConfigs, AMeasurementReadsThePlanAgainAndTheCalibrationOnlyAfterSuccess) {
  savedOnService("c", serviceOnR9700);
  DailyStatus stopped;
  stopped.health = "stopped";
  stopped.calibrationReservations = CalibrationReservations::known({});
  struct Case {
    json calibrate;  // the stand-in's knob for the run (it answers the reads too)
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {{{"exit", 1}, {"message", "no run"}}, false},
      {{{"duration", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibrate.dump());
    knobs({});
    StoreTestAccess(*model).setStatus(stopped);
    StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
    model->loadConfigCalibration("c");
    ASSERT_TRUE(spinUntil([&] { return settled() && model->configCalibrations().contains("c"); }));
    EXPECT_EQ(model->configCalibrations().at("c").status, "not-measured");
    ASSERT_EQ(model->configMeasureRefusal("c"), std::nullopt);

    knobs({{"calibrate", c.calibrate}});
    const long planReads = reads("models.plan");
    const long before = configurationReads();
    const std::size_t from = requestsSoFar();
    model->measureConfig("c");
    EXPECT_EQ(model->command(), "calibrate demo-7b --configuration c");
    settle();
    EXPECT_EQ(sent(from), (std::vector<json>{{{"op", "calibration.run"},
                                              {"params", {{"model", "demo-7b"}, {"configuration", "c"}}}}}));
    EXPECT_EQ(model->output().find("(exit 0)") != std::string::npos, c.succeeds) << model->output();
    EXPECT_GT(reads("models.plan"), planReads);
    if (!c.succeeds) {
      EXPECT_EQ(configurationReads(), before);
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return settled() && configurationReads() > before; }));
    ASSERT_TRUE(
        spinUntil([&] { return settled() && model->configCalibrations().at("c").status == "calibrated"; }));
  }
}

TEST_F(ServedConfigs, AnAdoptedPickIsSavedWithItsLayerCountAndEveryOtherSettingKept) {
  savedOnService("c");
  Calibration result;
  result.status = "calibrated";
  result.configuration = "c";
  const Calibration::Pick fastest{7, 47, 1, 1, std::nullopt, std::nullopt};
  result.picks = {{"fastest", fastest}};
  StoreTestAccess(*model).setConfigCalibrations({{"c", result}});
  StoreTestAccess(*model).setConfigCalibrationSources({{"c", *model->calibrationSource("c")}});
  const ModelSettings before = *model->configDraft("c");
  const std::size_t from = requestsSoFar();
  model->adoptConfig("c", fastest);
  EXPECT_EQ(model->command(), "構成「c」を保存");
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  auto saves = sent(from);
  ASSERT_EQ(saves.size(), 1u);
  ModelSettings expected = before;
  expected.amdLayers = 7;
  const PlacementPlan plan = *model->plan("c");
  EXPECT_EQ(saves[0]["params"]["config"]["settings"], configObject(plan.withContextSelection(expected)));
  EXPECT_EQ(saves[0]["params"]["config"]["settings"]["amd_layers"], 7);
  ASSERT_TRUE(spinUntil([&] { return model->configs().configurations.at("c")->settings.amdLayers == 7; }));
}

TEST_F(ServedConfigs, AFailedCalibrationReadIsUnavailableAndAStaleOneIsDropped) {
  savedOnService("c");
  knobs({{"calibrate", {{"exit", 1}, {"message", "x\nboom"}}}});
  model->loadConfigCalibration("c");
  ASSERT_TRUE(spinUntil([&] { return settled() && model->configCalibrations().contains("c"); }));
  EXPECT_EQ(model->configCalibrations().at("c").status, "unavailable");
  EXPECT_EQ(model->configCalibrations().at("c").changed, std::vector<std::string>{"boom"});

  // The inventory changes while a read is on its way: its answer is dropped.
  knobs({{"calibrate", {{"delay", 0.5}}}});
  model->loadConfigCalibration("c");
  StoreTestAccess(*model).outdateInventory();
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(model->configCalibrations().at("c").status, "unavailable");
  EXPECT_EQ(model->configMeasureRefusal("c"), "この構成のキャリブレーション状態を確認中です。");
}

// The native road: a configuration whose saved placement belongs to a native
// runtime target.
class NativeConfigs : public ServedConfigs {
 protected:
  NativeRuntimeTarget target;

  void SetUp() override {
    ServedConfigs::SetUp();
    if (HasFatalFailure()) return;
    savedOnService("s");
    PlacementPlan plan = model->plans().at("demo-7b");
    ASSERT_TRUE(plan.gpuInventory && !plan.gpuInventory->devices.empty());
    const GPUDevice& gpu = plan.gpuInventory->devices.front();
    const std::int64_t layers = plan.gpuInventory->total_layers.value_or(plan.layers);
    target.placement =
        GPUPlacementRequest(layers, {{gpu.device_id, gpu.backend, gpu.connection_epoch, layers}});
    target.context_tokens = ModelSettings::initial(plan).contextTokens;
    target.bundle = PIMLAX_STANDIN_RUNTIME;
    target.controller_home = m.home.string();
    target.controller_binary = "/bin/true";
    target.controller_binary_sha256 = std::string(64, 'a');
    target.registry_id = "0x1";  // no step reaches it here
    target.controller_socket = (m.home / "daemon/control.sock").string();
  }

  // The plan offers the target; "s" is saved on its placement with an id.
  void placed(const NativeRuntimeTarget& offered) {
    PlacementPlan plan = model->plans().at("demo-7b");
    plan.nativeRuntimeTargets = {offered};
    StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
    ConfigStore store = model->configs();
    Configuration& s = store.configurations.at("s").edit();
    s.id = "id-1";
    s.settings.gpuPlacement = offered.placement;
    s.settings.contextTokens = offered.context_tokens;
    StoreTestAccess(*model).setConfigs(store);
    model->setDrafts({});
  }
};

TEST_F(NativeConfigs, AFailedSaveFirstLeavesTheTargetSelectedAndSendsNoStep) {
  placed(target);
  ModelSettings edited = *model->configDraft("s");
  edited.defaultMaxTokens = 1234;
  model->setDrafts({{key + "s", edited}});
  knobs({{"configs", {{"exit", 1}}}});
  const std::size_t from = requestsSoFar();
  model->loadConfig("s", false);
  EXPECT_EQ(model->nativeRuntime(), target);
  EXPECT_EQ(model->command(), "構成「s」を保存");
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(sentOps(from), std::vector<std::string>{"settings.set"});
  EXPECT_EQ(model->nativeRuntime(), target);
  EXPECT_TRUE(model->drafts().contains(key + "s"));
}

// The native road against a controller that is the real service: the
// store started it on the machine's socket, and a second relay in front of
// it records what the controller receives. The standard socket's relay
// reaches it too.
class ControllerConfigs : public NativeConfigs {
 protected:
  RecordingRelay controllerRelay{logs / "controller.sock", m.socket, logs / "controller.jsonl"};
  std::vector<std::string> controllerLine;
  NativeRuntimeTarget direct;  // the target on the controller's own socket

  void SetUp() override {
    NativeConfigs::SetUp();
    if (HasFatalFailure()) return;
    m.knobs(nlohmann::ordered_json::object());
    controllerLine = native_controller::replaceService(m, target);
    store::DailyModel::perform(store::StoreEnv::real(), *model->cli(), {"stop"}, target, 10,
                               model->environment());
    ASSERT_EQ(native_controller::processesRunning(controllerLine).size(), 1u);
    direct = target;
    target.controller_socket = logs / "controller.sock";
  }
  void TearDown() override {
    for (pid_t pid : native_controller::processesRunning(controllerLine)) kill(pid, SIGTERM);
  }

  // What the controller received from `from` on: its changes, without the
  // caller's name.
  std::vector<json> received(std::size_t from) const {
    std::vector<json> out;
    auto all = controllerRelay.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string op = all[i]["op"];
      if (op != "workers.stop" && op != "models.serve" && op != "settings.set") continue;
      json params = all[i]["params"];
      for (const char* field : {"by", "expected_epoch", "expected_revision"}) params.erase(field);
      out.push_back({{"op", op}, {"params", params}});
    }
    return out;
  }
};

TEST_F(ControllerConfigs, TheControllerStopsOnlyWhenItWasSelectedBeforeAndServesTheConfiguration) {
  NativeRuntimeTarget elsewhere = target;
  elsewhere.registry_id = "0x0100000000000099";
  elsewhere.controller_socket = logs / "nowhere.sock";
  struct Case {
    const char* name;
    bool sameBefore;      // else another controller was selected
    bool canStop;         // a status that can stop when the steps are built
    std::int64_t schema;  // the target's common API schema
    std::vector<json> received;
    bool edited = false;  // unsaved edits: the configuration is saved first
  };
  const json serve = {{"model", "demo-7b"}, {"configuration", "s"}};
  json common = serve;
  common["common_api"] = true;
  const std::vector<Case> cases = {
      {"same controller, a status that can stop, the common API",
       true,
       true,
       1,
       {{{"op", "workers.stop"}, {"params", json::object()}}, {{"op", "models.serve"}, {"params", common}}}},
      {"same controller, nothing to stop", true, false, 0, {{{"op", "models.serve"}, {"params", serve}}}},
      {"another controller before", false, true, 0, {{{"op", "models.serve"}, {"params", serve}}}},
      {"same controller, unsaved edits: the steps follow the save",
       true,
       true,
       0,
       {{{"op", "workers.stop"}, {"params", json::object()}}, {{"op", "models.serve"}, {"params", serve}}},
       true},
  };
  // The plan read after a Load may meet a busy GPU: the steps need only the plan.
  const PlacementPlan plan = model->plans().at("demo-7b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
    NativeRuntimeTarget offered = target;
    offered.common_api_schema = c.schema;
    placed(offered);
    if (c.edited) {
      ModelSettings edited = *model->configDraft("s");
      edited.defaultMaxTokens = 1234;
      model->setDrafts({{key + "s", edited}});
    }
    if (c.sameBefore && c.canStop) {
      // A worker the stop can end.
      auto served = store::DailyModel::perform(store::StoreEnv::real(), *model->cli(), {"serve", "demo-7b"},
                                               direct, 10, model->environment());
      ASSERT_EQ(served.code, 0) << served.output;
    }
    StoreTestAccess(*model).setNativeRuntime(c.sameBefore ? offered : elsewhere);
    DailyStatus status;
    status.health = c.canStop ? "healthy" : "stopped";
    if (c.canStop) status.model = "other";  // not this model: its running configuration is not asked
    status.ownerState = "ready";
    status.calibrationReservations = CalibrationReservations::known({});
    StoreTestAccess(*model).setStatus(status);
    StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
    const std::size_t from = controllerRelay.requests().size();
    const std::size_t standardFrom = requestsSoFar();
    model->loadConfig("s", false);
    EXPECT_EQ(model->nativeRuntime(), offered);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(received(from), c.received) << model->output();
    // The settings step went to the standard socket, without a profile,
    // after the save when there was one to make.
    auto settings = sent(standardFrom);
    ASSERT_EQ(settings.size(), c.edited ? 2u : 1u) << json(settings).dump();
    if (c.edited) {
      EXPECT_EQ(settings[0]["params"]["action"], "save");
      EXPECT_EQ(settings[0]["params"]["config"]["settings"]["default_max_tokens"], 1234);
      EXPECT_FALSE(model->drafts().contains(key + "s"));
    }
    EXPECT_EQ(settings.back()["op"], "settings.set");
    EXPECT_EQ(settings.back()["params"]["model"], "demo-7b");
    EXPECT_FALSE(settings.back()["params"].contains("http_profile")) << settings.back();
  }
}

// A Load that fails is kept for its configuration in the words of whoever refused it, on either
// road, the native runtime's as the service's, whichever step failed. ("s" is saved on no GPU: the
// service refuses to serve it.)
TEST_F(ControllerConfigs, AFailedLoadIsKeptForItsConfigurationOnEitherRoad) {
  const PlacementPlan plan = model->plans().at("demo-7b");
  const ConfigStore saved = model->configs();
  const std::string refused = "stand-in: these settings are refused";
  struct Reason {
    const char* name;
    nlohmann::ordered_json knobs;
    std::string said;  // the failure kept
  };
  const std::vector<Reason> reasons = {
      {"the service refuses the serve", nlohmann::ordered_json::object(),
       "NOT_READY: configuration GPU identity missing"},
      // The settings step: the configuration's on the service's road, the model's on the native one.
      {"the runtime refuses the settings",
       {{"configs", {{"exit", 1}, {"message", refused}}}, {"settings", {{"exit", 1}, {"message", refused}}}},
       refused},
  };
  for (const bool native : {true, false}) {
    for (const auto& reason : reasons) {
      SCOPED_TRACE(std::string(native ? "native road, " : "service's road, ") + reason.name);
      ASSERT_TRUE(spinUntil([&] { return settled(); }));
      // The plan read again after a Load offers no native runtime: each Load has the road's own.
      StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
      if (native) {
        placed(target);
      } else {
        StoreTestAccess(*model).setConfigs(saved);
        model->setDrafts({});
      }
      StoreTestAccess(*model).setNativeRuntime(std::nullopt);
      DailyStatus stopped;
      stopped.health = "stopped";
      stopped.calibrationReservations = CalibrationReservations::known({});
      StoreTestAccess(*model).setStatus(stopped);
      StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
      StoreTestAccess(*model).setLoadFailures({});
      StoreTestAccess(*model).setRecentConfigs({"old"});
      m.knobs(reason.knobs);
      model->loadConfig("s", false);
      EXPECT_EQ(model->nativeRuntime(), native ? std::optional(target) : std::nullopt);
      ASSERT_TRUE(spinUntil([&] { return settled(); }));
      m.knobs(nlohmann::ordered_json::object());
      EXPECT_EQ(model->loadFailures(), (store::TextMap{{"s", reason.said}})) << model->output();
      EXPECT_EQ(model->recentConfigs(), std::vector<std::string>{"old"});
    }
  }
}

// The calls of the bench: an unsaved configuration duplicated, the copy
// saved and made the default.
TEST(StoreBenchConfigurations, ACopyIsSavedAndMadeTheDefault) {
  storebench::RelayedService service;
  service.m.owners({{"llm", "operator"}});
  const std::string copy = "demo-7b のコピー";
  auto run = service.run({"idle",
                          "call",
                          "newConfig",
                          R"(["demo-7b", null])",
                          "idle",
                          "call",
                          "duplicateConfig",
                          R"(["demo-7b"])",
                          "call",
                          "configMeasureRefusal",
                          json::array({copy}).dump(),
                          "call",
                          "saveConfig",
                          json::array({copy}).dump(),
                          "idle",
                          "call",
                          "setDefaultConfig",
                          json::array({copy}).dump(),
                          "idle",
                          "dump",
                          "newConfigs",
                          "selection"},
                         {}, "ja");
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(run.values("CALL", "configMeasureRefusal"),
            std::vector<json>{"この構成のキャリブレーション状態を確認中です。"});
  EXPECT_EQ(run.values("DONE", "saveConfig"), std::vector<json>{copy});
  EXPECT_EQ(run.dump()["newConfigs"], (json{{"demo-7b", "demo-7b"}}));
  EXPECT_EQ(run.dump()["selection"], "◆config:" + copy);
  std::vector<json> changes;
  for (const auto& request : service.sent())
    if (request["op"] == "settings.set") changes.push_back(request["params"]);
  ASSERT_EQ(changes.size(), 2u) << json(changes).dump();
  EXPECT_EQ(changes[0]["action"], "save");
  EXPECT_EQ(changes[0]["name"], copy);
  EXPECT_EQ(changes[0]["model"], "demo-7b");
  EXPECT_EQ(changes[1], (json{{"target", "configurations"}, {"action", "default"}, {"name", copy}}));
}

}  // namespace
