// A caller that can be stopped (the store at teardown) ends the polling of an
// operation without waiting for its end, and an exchange with a service that
// never answers without waiting out its deadline; the operation itself runs
// on.
#include <chrono>

#include <gtest/gtest.h>

#include "client/daemon_client.h"
#include "scripted_control_socket.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace {

TEST(DaemonClientStop, AStoppedCallerEndsPollingAndLeavesTheOpRunning) {
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  const auto status = m.request("status", nlohmann::ordered_json::object(), false);
  m.knobs({{"serve",
            {{"delay", 1.5}, {"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  const DaemonClient client(m.socket.string(), "operator", std::nullopt);
  // Stopped once the service has accepted the load: the load takes 1.5 s,
  // so a caller that waited for its end would still find it running.
  const auto got = client.run("models.serve", {{"model", "demo-7b"}}, 1.0, 30,
                              [&] { return !m.records("op-start").empty(); });
  ASSERT_NE(got.failure(), nullptr) << got.description();
  EXPECT_EQ(got.failure()->text, "stopped");
  EXPECT_EQ(m.records("op-start").size(), 1u);
  EXPECT_EQ(m.records("op-end").size(), 0u) << "the caller waited for the load's end";
  EXPECT_TRUE(m.settled());
  EXPECT_EQ(m.records("op-end").size(), 1u);
}

TEST(DaemonClientStop, AStoppedCallerEndsAnExchangeTheServiceNeverAnswers) {
  TempDir dir;
  ScriptedControlSocket silent(dir / "control.sock", std::nullopt);
  const DaemonClient client(silent.path().string(), "operator", std::nullopt);
  struct Case {
    const char* what;
    std::function<std::string(const std::function<bool()>&)> ask;
  };
  const std::vector<Case> cases = {
      {"call without a deadline (the 60-s exchange limit)",
       [&](const std::function<bool()>& stopped) {
         return client
             .call("status", nlohmann::json::object(), std::nullopt, std::nullopt, std::nullopt, stopped)
             .description();
       }},
      {"run, at its status exchange",
       [&](const std::function<bool()>& stopped) {
         return client.run("models.serve", {{"model", "m"}}, 1.0, 1500, stopped).description();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double began = DaemonClient::now();
    const std::string failure = c.ask([&] { return DaemonClient::now() - began > 0.2; });
    EXPECT_EQ(failure, "zuNOR daemon unreachable: stopped");
    EXPECT_LT(DaemonClient::now() - began, 5.0);
  }
  EXPECT_EQ(silent.connections(), 2);
}

}  // namespace
