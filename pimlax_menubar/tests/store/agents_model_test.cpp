// The agents' object on its own: no store, no executor, no process. What it needs of the other
// concerns is the test's, its tool runs and the port's write are scripted, and its jobs run when
// the test says.

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "agents/agent_settings_recommendation.h"
#include "language_scope.h"
#include "placement/native_runtime_target.h"
#include "records/shown_text.h"
#include "scripted_env.h"
#include "status/daily_status.h"
#include "store/agents_model.h"

namespace {

using store::AgentsModel;
using store::Property;
using support::ScriptedEnv;

const std::string agentsClientsJSON = R"({"base_url":"http://127.0.0.1:8081/v1","port":8081})";
const std::string agentsPortUnsupported = "選択中の実行環境はポートの変更に対応していません。";
const std::string agentsPortNotReadBack =
    "ポートは保存しましたが、接続情報を読み取れません。「更新」で再取得してください。";
const std::string agentsPortReadTimedOut =
    "ポートは保存しましたが、接続情報の確認がタイムアウトしました。「更新」で再取得してください。";

NativeRuntimeTarget agentsRuntime(const std::string& name) {
  NativeRuntimeTarget t;
  t.bundle = "/bundles/" + name;
  t.controller_home = "/controllers/" + name;
  t.controller_socket = "/controllers/" + name + "/sock";
  t.registry_id = name;
  return t;
}

// The model with everything it is handed: the runner, the native runtime and the status are the
// test's to set, the port's write answers what `written` says, jobs wait in a queue, and the
// changes are written down.
struct AgentsRig {
  LanguageScope language{"ja"};
  ScriptedEnv env;
  std::optional<DailyCLI> runner = DailyCLI{"/usr/bin/python3", "/runner/pimlax_daily.py", "/daily", false};
  std::optional<NativeRuntimeTarget> native;
  std::optional<DailyStatus> status;
  std::optional<std::string> statusError;
  Environment environment{{"PIMLAX_DAILY_HOME", "/daily"}};
  CommandResult written{0, ""};
  std::vector<std::vector<std::string>> performed;
  std::deque<AgentsModel::Job> jobs;
  std::vector<Property> changes;
  AgentsModel model{{
      .env = env,
      .runner = [this]() -> const std::optional<DailyCLI>& { return runner; },
      .nativeRuntime = [this]() -> const std::optional<NativeRuntimeTarget>& { return native; },
      .status = [this]() -> const std::optional<DailyStatus>& { return status; },
      .statusError = [this]() -> const std::optional<std::string>& { return statusError; },
      .environment = [this]() -> const Environment& { return environment; },
      .settings = {},
      .resources = {},
      .executor = {},
      .perform =
          [this](const store::StoreEnv&, const DailyCLI&, const std::vector<std::string>& words,
                 const Environment&, const std::stop_token&) {
            performed.push_back(words);
            return written;
          },
      .background = [this](AgentsModel::Job job) { jobs.push_back(std::move(job)); },
      .changed = [this](Property property) { changes.push_back(property); },
      .onChanged = {},
      .actionHook = {},
  }};

  void drain() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job(std::stop_token{})();
    }
  }
};

// A port change: the write, then the settings read back, each ending told where the port is typed.
TEST(AgentsModel, APortChangeEndsAsTheWriteAndTheReadBackAnswer) {
  struct Case {
    const char* name;
    CommandResult write;
    CommandResult read;
    double timeout;
    double tick;  // the clock's move at each reading
    bool clients;
    std::optional<std::string> error;
    bool readbackFailed;
  };
  const Case cases[] = {
      {"saved and read back", {0, ""}, {0, agentsClientsJSON}, 30, 0, true, std::nullopt, false},
      {"refused: the write's last line",
       {1, "usage\nport taken\n\n"},
       {0, agentsClientsJSON},
       30,
       0,
       true,
       "port taken",
       false},
      {"refused without a word", {1, "\n"}, {1, ""}, 30, 0, false, "保存できません", false},
      {"saved, not read back", {0, ""}, {1, "broken"}, 30, 0, false, agentsPortNotReadBack, true},
      {"saved, the read back timed out",
       {0, ""},
       {0, agentsClientsJSON},
       0,
       1,
       false,
       agentsPortReadTimedOut,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsRig a;
    a.env.tick = c.tick;
    a.written = c.write;
    a.env.tool = [&c](const ScriptedEnv::Ask&) { return c.read; };
    a.model.setPort(8081, c.timeout);
    EXPECT_TRUE(a.model.savingPort());
    a.drain();
    EXPECT_FALSE(a.model.savingPort());
    EXPECT_EQ(a.performed, (std::vector<std::vector<std::string>>{{"clients", "--port", "8081"}}));
    EXPECT_EQ(a.model.clients().has_value(), c.clients);
    EXPECT_EQ(a.model.portError(), c.error);
    EXPECT_EQ(a.model.portReadbackFailed(), c.readbackFailed);
    if (c.tick == 0) {
      const auto asked = a.env.asked();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0],
                (ScriptedEnv::Ask{"tool", "/runner/pimlax_daily.py", {"clients", "--json"}, "/daily", {}}));
    }
  }
}

// What keeps a port change from running, or its answer from being shown.
TEST(AgentsModel, APortChangeIsRefusedOrItsAnswerDropped) {
  struct Case {
    const char* name;
    std::function<void(AgentsRig&)> before;  // before the change is asked for
    std::function<void(AgentsRig&)> during;  // while its job runs
    std::size_t writes;
    bool clients;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no runner", [](AgentsRig& a) { a.runner.reset(); }, {}, 0, false, std::nullopt},
      {"a native runtime's port is its own",
       [](AgentsRig& a) { a.native = agentsRuntime("n"); },
       {},
       0,
       false,
       agentsPortUnsupported},
      {"a second change while one runs",
       {},
       [](AgentsRig& a) { a.model.setPort(9090, 30); },
       1,
       true,
       std::nullopt},
      {"the runner changed meanwhile",
       {},
       [](AgentsRig& a) { a.runner->home = "/other"; },
       1,
       false,
       std::nullopt},
      {"a native runtime chosen meanwhile",
       {},
       [](AgentsRig& a) { a.native = agentsRuntime("n"); },
       1,
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsRig a;
    a.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{0, agentsClientsJSON}; };
    if (c.before) c.before(a);
    a.model.setPort(8081, 30);
    if (c.during) c.during(a);
    a.drain();
    EXPECT_EQ(a.performed.size(), c.writes);
    EXPECT_FALSE(a.model.savingPort());
    EXPECT_EQ(a.model.clients().has_value(), c.clients);
    EXPECT_EQ(a.model.portError(), c.error);
  }
}

// A read begun elsewhere applies only to the runtime it read, while no newer read began and no
// port is being saved.
TEST(AgentsModel, AClientReadAppliesOnlyWhileItIsTheLatest) {
  struct Case {
    const char* name;
    std::function<void(AgentsRig&)> before;     // before the read begins
    std::function<void(AgentsRig&)> meanwhile;  // while it runs
    bool applies;
  };
  const auto noop = [](AgentsRig&) {};
  const auto savePort = [](AgentsRig& a) { a.model.setPort(8081, 30); };
  const Case cases[] = {
      {"nothing happened", noop, noop, true},
      {"another runtime chosen", noop, [](AgentsRig& a) { a.native = agentsRuntime("other"); }, false},
      {"the runner changed", noop, [](AgentsRig& a) { a.model.forgetClients(false); }, false},
      {"a port change begun", noop, savePort, false},
      {"a port change that ended", noop,
       [&](AgentsRig& a) {
         savePort(a);
         a.drain();
       },
       false},
      {"begun while a port is being saved", savePort, noop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsRig a;
    c.before(a);
    const auto token = a.model.latestClientRead();
    c.meanwhile(a);
    EXPECT_EQ(a.model.acceptsClientObservation(std::nullopt, token), c.applies);
  }
}

TEST(AgentsModel, AReadThatDecodesClearsTheNoticeOfAPortNotReadBack) {
  AgentsRig a;
  a.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{1, ""}; };
  a.model.setPort(8081, 30);
  a.drain();
  ASSERT_EQ(a.model.portError(), agentsPortNotReadBack);

  // A failed read keeps the notice, and the settings when asked to.
  a.model.setClients(ClientSettings::decode(agentsClientsJSON));
  a.model.publishClients({1, "gone"}, true);
  EXPECT_TRUE(a.model.clients());
  EXPECT_EQ(a.model.portError(), agentsPortNotReadBack);
  a.model.publishClients({0, "not settings"}, false);
  EXPECT_FALSE(a.model.clients());
  EXPECT_EQ(a.model.portError(), agentsPortNotReadBack);

  a.model.publishClients({0, agentsClientsJSON}, false);
  EXPECT_TRUE(a.model.clients());
  EXPECT_EQ(a.model.portError(), std::nullopt);
  EXPECT_FALSE(a.model.portReadbackFailed());

  // A refused write's notice is no read-back failure: a good read leaves it.
  a.written = {1, "port taken\n"};
  a.model.setPort(8082, 30);
  a.drain();
  a.model.publishClients({0, agentsClientsJSON}, false);
  EXPECT_EQ(a.model.portError(), "port taken");
}

// A native runtime's settings come from its bundle's tool with its controller's home; a read
// whose time is up starts nothing.
TEST(AgentsModel, TheSettingsAreReadWhereTheRuntimeServes) {
  ScriptedEnv env;
  const DailyCLI runner{"/usr/bin/python3", "/runner/pimlax_daily.py", "/daily", false};
  const Environment environment{{"PIMLAX_DAILY_HOME", "/daily"}};
  env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{0, agentsClientsJSON}; };
  EXPECT_EQ(AgentsModel::readClients(env, runner, agentsRuntime("n"), env.now() + 30, environment).output,
            agentsClientsJSON);
  EXPECT_EQ(AgentsModel::readClients(env, runner, std::nullopt, env.now() + 30, environment).output,
            agentsClientsJSON);
  EXPECT_EQ(AgentsModel::readClients(env, runner, std::nullopt, env.now(), environment).code, -1);
  EXPECT_EQ(
      env.asked(),
      (std::vector<ScriptedEnv::Ask>{
          {"tool", "/bundles/n/native-hip/pimlax_daily.py", {"clients", "--json"}, "/controllers/n", {}},
          {"tool", "/runner/pimlax_daily.py", {"clients", "--json"}, "/daily", {}},
      }));
}

TEST(AgentsModel, TheRecommendationIsTheStatusOnlyWhileItIsRead) {
  AgentsRig a;
  EXPECT_EQ(a.model.agentSettings(), std::nullopt);
  a.status = DailyStatus{};
  a.status->agentSettings = AgentSettingsRecommendation::make("m", 65536, 4096);
  ASSERT_TRUE(a.status->agentSettings);
  EXPECT_EQ(a.model.agentSettings(), a.status->agentSettings);
  a.statusError = "unreachable";
  EXPECT_EQ(a.model.agentSettings(), std::nullopt);
}

TEST(AgentsModel, TheRunnersWordsAreShownBoundedAndTheChangesTold) {
  AgentsRig a;
  std::vector<std::string> logged;
  records::setTextLog([&](std::string_view where, std::string_view) { logged.emplace_back(where); });
  a.written = {1, std::string(2000, 'x') + "\n"};
  a.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{0, agentsClientsJSON}; };
  a.model.setPort(8081, 30);
  a.drain();
  records::setTextLog({});
  ASSERT_TRUE(a.model.portError());
  EXPECT_LT(a.model.portError()->size(), 1000u);
  EXPECT_EQ(logged, std::vector<std::string>{"portError"});
  EXPECT_EQ(a.changes, (std::vector<Property>{Property::savingPort, Property::savingPort, Property::clients,
                                              Property::portError}));
}

}  // namespace
