// The real service on the fake machine killed under the store: what the menus offer and what a Load or
// an Eject chosen in them says, while the runtime still answers from its own files.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>
#include <fstream>

#include "client/daemon_client.h"
#include "language_scope.h"
#include "standin_home.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_image_support.h"
#include "store_test_access.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

const std::string silentPrefix = "zuNOR daemon unreachable";

// The service on the home's own socket, where the store looks: killing it leaves nothing answering.
class SilencedService : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  TempDir logs;
  std::string toolLog = logs / "tool.log";
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", toolLog}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  StoreFolder folder;
  image_test::RecordingUi ui;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    m.owners({{"llm", "operator"}});
    // Loads on the machine's GPU record the driver's registry id.
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    m.knobs({{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = toolLog;
    auto dependencies = folder.dependencies(environment);
    dependencies.ui = &ui;
    model = std::make_unique<store::DailyModel>(dependencies, true);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
  }

  bool settled() const { return model->jobsInFlight() == 0 && !model->refreshing() && !model->command(); }

  // demo-7b served through the service, the store having seen it run.
  void serve() {
    const auto served = m.call("models.serve", {{"model", "demo-7b"}});
    ASSERT_EQ(served.exit_code, 0) << served.out << served.err;
    model->refresh(30);
    ASSERT_TRUE(spinUntil([&] { return settled() && model->isRunning("demo-7b") && model->canStop(); }));
  }

  void silence() {
    m.daemon->kill(SIGKILL);
    m.daemon.reset();
  }

  // The store's next look finds the service gone.
  void notice() {
    model->refresh(30);
    ASSERT_TRUE(spinUntil([&] { return settled() && model->serviceError(); }));
  }

  // The alerts told so far, once the store's queued ones have run.
  const std::vector<std::pair<std::string, std::string>>& told() {
    QCoreApplication::processEvents();
    return ui.told;
  }
};

// An Eject chosen before the store noticed the service is gone fails, and the menu's alert says why,
// once. Once noticed, the Eject item and the Load items are off, and a Load chosen anyway is refused
// with the service's own words, nothing sent.
TEST_F(SilencedService, AnEjectThatCannotReachTheServiceIsToldOnceThenTheMenuItemsAreOff) {
  serve();
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  auto entries = model->shell().ejectables();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].enabled);

  silence();
  model->shell().fromMenu("Eject（demo-7b）", entries[0].eject);
  ASSERT_TRUE(spinUntil([&] { return settled() && !told().empty(); }));
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0].first, "Eject（demo-7b）");
  EXPECT_TRUE(told()[0].second.starts_with(silentPrefix)) << told()[0].second;

  notice();
  // The runtime's files still say the model runs: only the service's silence turns the items off.
  EXPECT_TRUE(model->isRunning("demo-7b"));
  entries = model->shell().ejectables();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_FALSE(model->canStart() || model->canStop() || model->canDeferEject());
  EXPECT_EQ(model->configLoadRefusal("c"), model->serviceError());

  model->shell().fromMenu("構成「c」を Load", [&] { model->loadConfig("c", false); });
  ASSERT_TRUE(spinUntil([&] { return told().size() == 2; }));
  EXPECT_EQ(told()[1], (std::pair<std::string, std::string>("構成「c」を Load", *model->serviceError())));
  EXPECT_TRUE(settled());
  // Nothing more comes of either.
  model->refresh(30);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(told().size(), 2u);
}

// A Load chosen in the menu whose model plan must first be read through the silent service ends with
// the reason in one alert; the same Load from a page tells nothing beyond its output.
TEST_F(SilencedService, ALoadWaitingForAPlanTheServiceCannotGiveIsToldOnce) {
  StoreTestAccess(*model).setNewConfigs({{"c", "demo-7b"}});
  StoreTestAccess(*model).setPlans({});
  silence();
  model->shell().fromMenu("構成「c」を Load", [&] { model->loadConfig("c", false); });
  ASSERT_TRUE(spinUntil([&] { return settled() && !told().empty(); }));
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0].first, "構成「c」を Load");
  EXPECT_TRUE(told()[0].second.starts_with("⚠︎ 構成「c」を Load できません："))
      << told()[0].second;
  EXPECT_EQ(told()[0].second, model->output());

  model->loadConfig("c", false);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(told().size(), 1u);
}

// The service killed while a load it started is held by the runtime: the action that sent it says the
// outcome is unconfirmed, tells no failure, and once the service is back the status it gives is what
// the store shows: the model loaded.
TEST_F(SilencedService, AServiceLostAfterTheLoadWentOutLeavesItUnconfirmedAndTheStatusDecides) {
  const std::string release = logs / "release-load";
  auto status = m.request("status", nlohmann::ordered_json::object(), false);
  m.knobs(
      {{"serve",
        {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}, {"hold", release}}}});
  std::optional<bool> passed;
  model->shell().fromMenu("構成「c」を Load", [&] {
    model->runDaemon("構成「c」を Load", {{"models.serve", {{"model", "demo-7b"}}}},
                     [&](bool ok) { passed = ok; });
  });
  ASSERT_TRUE(spinUntil([&] { return !m.records("op-start").empty(); }));
  silence();
  ASSERT_TRUE(spinUntil([&] { return passed.has_value() && settled(); }));
  EXPECT_FALSE(*passed);
  const std::string& out = model->output();
  EXPECT_TRUE(
      out.starts_with("⚠︎ 構成「c」を "
                      "Load：送信後にサービスが応答しなくなり、結果は未確認です\n"
                      "$ models.serve demo-7b  (outcome unconfirmed)\n"))
      << out;
  // Worded as the service's own `call` words it, whether the request or its end went unanswered.
  EXPECT_NE(out.find("; no retry or owner action\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("失敗"), std::string::npos) << out;
  EXPECT_EQ(out.find("(exit"), std::string::npos) << out;
  EXPECT_TRUE(told().empty()) << told()[0].second;

  // The service again, the load released: the store follows what it reports.
  m.daemon.emplace(
      std::vector<std::string>{"serve", "--home", m.home.string(), "--socket", m.socket.string()}, m.env);
  ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
  std::ofstream(release) << "go";
  ASSERT_TRUE(m.settled());
  // The store reads the service again, and tells nothing of the load it lost sight of.
  ASSERT_TRUE(spinUntil([&] {
    if (settled() && model->serviceError()) model->refresh(30);
    return settled() && !model->serviceError() && model->status();
  }));
  EXPECT_TRUE(told().empty());
}

}  // namespace
