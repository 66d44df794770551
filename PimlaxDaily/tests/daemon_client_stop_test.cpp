// A caller that can be stopped (the store at teardown) ends the polling of an
// operation without waiting for its end; the operation itself runs on.
#include <chrono>

#include <gtest/gtest.h>

#include "client/daemon_client.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

TEST(DaemonClientStop, AStoppedCallerEndsPollingAndLeavesTheOpRunning) {
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  const auto status = m.request("status", nlohmann::ordered_json::object(), false);
  m.knobs({{"serve",
            {{"delay", 1.5}, {"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  const DaemonClient client(m.socket.string(), "operator", std::nullopt);
  const double began = DaemonClient::now();
  const auto got = client.run("models.serve", {{"model", "demo-7b"}}, 1.0, 30,
                              [&] { return DaemonClient::now() - began > 0.2; });
  ASSERT_NE(got.failure(), nullptr) << got.description();
  EXPECT_EQ(got.failure()->text, "stopped");
  EXPECT_LT(DaemonClient::now() - began, 1.0);
  EXPECT_TRUE(m.settled());
  EXPECT_EQ(m.records("op-end").size(), 1u);
}

}  // namespace
