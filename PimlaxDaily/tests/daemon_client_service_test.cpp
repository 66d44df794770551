// The client against the real service on the fake machine, with the stand-in
// runtime doing the work: the status-first run with its identity check, a
// stop deferred behind a load, a settings write, an operation followed to its
// end, a time-out, a read answered as the tool would print it, and a socket
// in a folder whose path is longer than a socket address holds.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "client/daemon_client.h"
#include "support/daily_home.h"
#include "support/scoped_env.h"
#include "support/service_process.h"
#include "support/serving_machine.h"
#include "support/temp_dir.h"

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class DaemonClientService : public ::testing::Test {
 protected:
  // The stand-in's start line stays out of the operations' log tails.
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  DaemonClient client{m.socket.string(), "operator", std::nullopt};

  // Loads record the driver's registry id, as a real one does, and take
  // `seconds` holding the lane's lock.
  void loadsTake(double seconds) {
    const auto status = m.request("status", ordered_json::object(), false);
    m.knobs({{"serve",
              {{"delay", seconds},
               {"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : m.records()) out.push_back(r["kind"]);
    return out;
  }
};

TEST_F(DaemonClientService, AnotherGPUsControllerGetsNoOperation) {
  const auto before = kinds();
  const DaemonClient forOtherGPU(m.socket.string(), "operator", "0x00000000000000aa");
  const auto got = forOtherGPU.run("models.serve", {{"model", "demo-7b"}}, 0.05, 30);
  ASSERT_NE(got.failure(), nullptr) << got.description();
  EXPECT_EQ(got.failure()->kind, DaemonClient::Failure::refused);
  EXPECT_EQ(got.description(), "IDENTITY_MISMATCH: controller belongs to another GPU; no operation sent");
  EXPECT_EQ(kinds(), before) << "only status was asked";
}

TEST_F(DaemonClientService, AStopDuringALoadIsDeferredWithoutPolling) {
  loadsTake(1.5);
  const auto serve = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  ASSERT_EQ(serve["ok"], true) << serve;
  ASSERT_TRUE(m.state_is("loading"));
  const auto got = client.run("workers.stop", json::object(), 0.05, 30);
  ASSERT_TRUE(got.ok()) << got.description();
  EXPECT_EQ(*got, (CommandResult{0, "stop deferred until the load is ready (checked unload then)"}));
  EXPECT_TRUE(m.settled());
}

TEST_F(DaemonClientService, AnEngineWriteAnswersWhatItWrote) {
  m.owners({{"llm", "operator"}});
  const auto got =
      client.run("settings.set", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}}, 0.05, 30);
  ASSERT_TRUE(got.ok()) << got.description();
  EXPECT_EQ(*got, (CommandResult{0, "written: engine"}));
  EXPECT_EQ(m.records("write").back()["by"], "operator");
}

TEST_F(DaemonClientService, AnOperationIsFollowedToItsEndRecord) {
  const auto got = client.run("workers.stop", {{"lane", "llm"}, {"by", "someone-else"}}, 0.05, 30);
  ASSERT_TRUE(got.ok()) << got.description();

  const auto starts = m.records("op-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["by"], "operator");
  const auto ends = m.records("op-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(got->code, ends[0]["rc"].get<int>());
  const auto record = client.call("operations.get", {{"operation_id", starts[0]["op_id"]}});
  ASSERT_TRUE(record.ok()) << record.description();
  EXPECT_EQ(got->output, (*record)["log_tail"].get<std::string>());
}

TEST_F(DaemonClientService, AnOperationOutlivingTheTimeOutIsReportedNotCancelled) {
  // The load waits for a file the test writes only after its checks, so a slow
  // poll on a loaded machine still finds it running.
  const auto release = m.dir / "release-load";
  const auto status = m.request("status", ordered_json::object(), false);
  m.knobs({{"serve",
            {{"hold", release.string()},
             {"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  const auto got = client.run("models.serve", {{"model", "demo-7b"}}, 0.1, 2);
  EXPECT_EQ(got.description(),
            "zuNOR daemon unreachable: operation models.serve did not end within 0 min; it was not resent or "
            "cancelled");
  EXPECT_EQ(m.records("op-start").size(), 1u);
  EXPECT_TRUE(m.records("op-end").empty()) << "still running on the service";
  std::ofstream{release};
}

TEST_F(DaemonClientService, AReadIsAnsweredAsTheToolPrintsIt) {
  const auto got = client.readCommand({"plan", "demo-7b", "--json"});
  ASSERT_TRUE(got.ok()) << got.description();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->code, 0);
  const json plan = json::parse((*got)->output);
  EXPECT_EQ((*got)->output, plan.dump()) << "compact, keys sorted";
  EXPECT_TRUE(plan.is_object() && !plan.empty());
}

// The service binds a socket path of any length through its folder; the
// application reaches it the same way, so a long data folder serves both.
TEST(DaemonClientLongPath, ReachesTheServiceOnASocketPathPastTheAddressField) {
  support::TempDir dir;
  const auto deep = dir / std::string(100, 'l') / std::string(100, 'o') / "daemon";
  const auto socket = deep / "control.sock";
  ASSERT_GT(socket.native().size(), 108u);
  support::make_daily_home(dir / "daily");
  support::ServiceProcess service(
      {"serve", "--socket", socket.string(), "--home", (dir / "daily").string()},
      support::Env{{"ZUNOR_ROOT", (dir / "root").string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(service.wait_for_stderr("pimlax-service on " + socket.string() + "\n")) << service.err();

  const auto got = DaemonClient(socket.string(), "operator", std::nullopt).call("status", json::object());
  ASSERT_TRUE(got.ok()) << got.description();
  EXPECT_TRUE(got->contains("epoch")) << got->dump();
}

}  // namespace
