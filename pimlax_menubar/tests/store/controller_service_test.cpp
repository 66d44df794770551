// The controller start against the real service binary on the fake machine:
// the machine's own service is stopped, so the store has to start it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_digest.h"
#include "native_controller.h"
#include "real_env_with.h"
#include "store/daily_model.h"
#include "store/status_state.h"
#include "store/store_env.h"
#include "store_bench_fixture.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

namespace fs = std::filesystem;

using native_controller::processesRunning;

class ControllerStart : public testing::Test {
 protected:
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  std::string registry;
  NativeRuntimeTarget target;
  Environment environment;
  DailyCLI cli;
  support::RealEnvWith startingEnv;

  void SetUp() override {
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    // The GPU's provider entry: the driver's id with the provider's kind in its top byte.
    auto driver =
        std::stoull(status["result"]["identity"]["dext"]["registry_id"].get<std::string>(), nullptr, 16);
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", (driver & 0x00FFFFFFFFFFFFFFull) | (1ull << 56));
    registry = text;
    m.daemon->kill(SIGTERM);  // the socket is now silent
    target.bundle = PIMLAX_STANDIN_RUNTIME;
    target.controller_home = m.home.string();
    target.controller_binary = (m.dir / "controller").string();
    fs::copy_file(PIMLAX_SERVICE_BINARY, target.controller_binary);
    fs::permissions(target.controller_binary, fs::perms::owner_all);
    target.controller_binary_sha256 = digestOf(PIMLAX_SERVICE_BINARY);
    target.registry_id = registry;
    target.controller_socket = m.socket.string();
    for (const auto& [name, value] : m.env) environment[name] = value;
    environment["PIMLAX_STANDIN_LOG"] = "/dev/null";
    cli = DailyCLI{"/usr/bin/python3", std::string(PIMLAX_STANDIN_RUNTIME) + "/native-hip/pimlax_daily.py",
                   m.home.string(), false};
  }

  std::vector<std::string> commandLine() const {
    return {target.controller_binary, "serve",  "--home",   target.controller_home,
            "--registry-id",          registry, "--socket", target.controller_socket};
  }

  void TearDown() override {
    // The started controller outlives the store; the test ends it.
    for (pid_t pid : processesRunning(commandLine())) kill(pid, SIGTERM);
  }
};

TEST_F(ControllerStart, StartsTheCheckedBinaryWhichOutlivesTheCall) {
  // Nothing is loaded, so the started service itself refuses the stop: the
  // op reached it through its registry-id check.
  const CommandResult refused{-1, "NOT_READY: no active worker"};
  EXPECT_EQ(store::DailyModel::perform(store::StoreEnv::real(), cli, {"stop"}, target, 10, environment),
            refused);
  EXPECT_EQ(processesRunning(commandLine()).size(), 1u);
  // An answering controller is neither hashed nor started again.
  target.controller_binary_sha256 = std::string(64, '0');
  EXPECT_EQ(store::DailyModel::perform(store::StoreEnv::real(), cli, {"stop"}, target, 10, environment),
            refused);
  EXPECT_EQ(processesRunning(commandLine()).size(), 1u);
}

TEST_F(ControllerStart, TheControllerTheBenchStartedRunsOnAfterItsEnd) {
  std::map<std::string, std::string> env(m.env.begin(), m.env.end());
  env["PIMLAX_STANDIN_LOG"] = "/dev/null";
  auto run = storebench::runBench({"--home", m.home.string(), "--manual-ticks", "idle", "call", "perform",
                                   nlohmann::json::array({{"stop"}, target.encoded(), 10}).dump(), "idle"},
                                  env, m.dir.path().string());
  ASSERT_EQ(run.code, 0) << run.errors;
  const nlohmann::json refused = {{"code", -1}, {"output", "NOT_READY: no active worker"}};
  EXPECT_EQ(run.values("DONE", "perform"), std::vector<nlohmann::json>{refused});
  // The bench's end stopped its store, not the controller.
  EXPECT_EQ(processesRunning(commandLine()).size(), 1u);
}

TEST_F(ControllerStart, AFileRenamedOverTheBinaryAfterTheHashIsNeverRun) {
  startingEnv.beforeStart = [this] {
    std::string other = (m.dir / "other").string();
    std::ofstream(other) << "#!/bin/sh\nexit 0\n";
    fs::permissions(other, fs::perms::owner_all);
    fs::rename(other, target.controller_binary);
  };
  EXPECT_EQ(store::DailyModel::perform(startingEnv, cli, {"stop"}, target, 10, environment),
            (CommandResult{-1, "NOT_READY: no active worker"}));
  EXPECT_EQ(processesRunning(commandLine()).size(), 1u);
}

}  // namespace
