// The store through its headless bench: the built pimlax-store-bench runs
// against the stand-in runtime, the real service on the fake machine behind
// the recording relay, or the scripted fake service where only it can answer.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "file_digest.h"
#include "recording_relay.h"
#include "store/controller_start.h"
#include "store_bench_fixture.h"
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace {

using namespace storebench;

TEST(StoreBenchStartUp, OptionsReachTheStore) {
  const std::string noMetal = "Metal budget unavailable: no Metal device";
  struct Case {
    std::vector<std::string> options;
    std::string output;
    std::vector<json> traced;  // every value `output` took, in order
  };
  const std::vector<Case> cases = {
      {{"--metal-budget", "34359738368"}, "", {}},
      {{}, noMetal, {noMetal}},
      {{"--observer", "fail:boom"},
       "GPU connection notifications unavailable: boom",
       {noMetal, "GPU connection notifications unavailable: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    BenchHome h;
    std::string settings = h.dir / "defaults.ini";
    {
      QSettings stored(QString::fromStdString(settings), QSettings::IniFormat);
      stored.setValue("selectedNativeRuntime", QByteArray("garbage"));
    }
    auto options = c.options;
    options.insert(options.end(), {"--settings", settings, "--trace", "output"});
    auto run = h.run({"idle", "dump"}, options);
    ASSERT_EQ(run.code, 0) << run.errors;
    json state = run.dump();
    EXPECT_EQ(state["output"], c.output);
    EXPECT_EQ(run.values("TRACE", "output"), c.traced);
    EXPECT_EQ(state["status"]["health"], "stopped");
    EXPECT_EQ(state["nativeRuntime"], nullptr);
    EXPECT_FALSE(
        QSettings(QString::fromStdString(settings), QSettings::IniFormat).contains("selectedNativeRuntime"));
    if (c.options.empty() || c.options[0] != "--metal-budget") continue;
    EXPECT_EQ(fileText(h.home + "/metal-budget.json"),
              R"({"metal_budget_bytes":34359738368,"metal_work_reserve_bytes":4294967296,"schema":1})");
  }
}

TEST(StoreBenchStartUp, ASilentEmbeddedServiceHoldsNothingUp) {
  BenchHome h(false);
  // The runtime inside the application, and a Mac-GPU home bound to it.
  std::string resources = h.dir / "app/share/pimlax_menubar";
  std::string runtime = resources + "/runtime";
  fs::create_directories(runtime);
  for (const char* entry : {"STAGE.json", "serve-metal", "python", "native-hip"}) {
    fs::copy(fs::path(PIMLAX_STANDIN_RUNTIME) / entry, fs::path(runtime) / entry,
             fs::copy_options::recursive);
  }
  h.dir.write("h/config.json",
              json{{"schema", 1}, {"execution_mode", "metal-only"}, {"bundle", runtime}}.dump());
  FakeService silent(h.home + "/daemon/control.sock", {{"silent", true}}, h.dir.path());

  auto run =
      h.run({"tick", "dump", "statusError", "wait", "1000"}, {"--resources", resources, "--manual-ticks"});
  ASSERT_TRUE(run.finished) << "the bench waited out the exchange";
  EXPECT_EQ(run.code, 0) << run.errors;
  EXPECT_LT(run.ms, 15000);
  EXPECT_EQ(run.dump(), (json{{"statusError", nullptr}}));
  EXPECT_EQ(silent.ops(), std::vector<std::string>{"status"});
  EXPECT_FALSE(fs::exists(h.home + "/daemon/embedded-daemon.log")) << "nothing was started";
}

TEST(StoreBenchExecutor, TheEndOfTheStoreEndsExchangesWithASilentService) {
  BenchHome h;
  std::string socket = h.home + "/daemon/control.sock";
  FakeService silent(socket, {{"silent", true}}, h.dir.path());
  // A controller on the same silent socket: the probe never gets an answer.
  json target = {{"placement", {{"version", 1}, {"total_layers", 32}, {"devices", json::array()}}},
                 {"context_tokens", 4096},
                 {"bundle", PIMLAX_STANDIN_RUNTIME},
                 {"controller_home", h.home},
                 {"controller_binary", "/bin/true"},
                 {"controller_binary_sha256", std::string(64, '0')},
                 {"registry_id", "0x1"},
                 {"controller_socket", socket}};
  // The start-up refresh reaches its first read of the service before the perform starts; its
  // other read (the calibration and the operation in flight go side by side) and the perform's
  // probe make three.
  const std::string requests = h.dir / "fake-service.jsonl";
  auto run =
      h.run({"await", requests, "1", "call", "perform", json::array({{"serve", "m"}, target, 60}).dump(),
             "await", requests, "3", "dump", "status"},
            {"--manual-ticks"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.code, 0) << run.errors;
  EXPECT_LT(run.ms, 15000) << "neither the refresh's 30-s deadline nor the 60-s start-up was waited out";
  EXPECT_EQ(run.dump(), (json{{"status", nullptr}})) << "the refresh was still reading";
  EXPECT_TRUE(run.values("DONE", "perform").empty());
  auto ops = silent.ops();
  EXPECT_EQ(std::multiset<std::string>(ops.begin(), ops.end()),
            (std::multiset<std::string>{"calibration.status", "doctor", "status"}));
}

TEST(StoreBenchRefresh, AFailedOrLateStatusKeepsThePreviousOne) {
  BenchHome h;
  // Start-up reads the status beside the GPU listing, whose arrival moves the observation generation:
  // it is read twice.
  h.knobs({{"status",
            {{"sequence",
              json::array(
                  {{{"delay", 0.5}}, json::object(), {{"exit", 1}, {"output", "boom"}}, {{"delay", 1}}})}}}});
  auto run =
      h.run({"idle", "call", "refresh", "[30]", "idle", "dump", "status", "statusError", "call", "refresh",
             "[0.3]", "idle", "dump", "status", "statusError", "metalState", "calibrationObservation"},
            {"--manual-ticks"});
  ASSERT_EQ(run.code, 0) << run.errors;
  json failed = run.dump(0);
  EXPECT_EQ(failed["statusError"], "zuNOR の状態を読めません：boom");
  EXPECT_EQ(failed["status"]["health"], "stopped");
  json late = run.dump(1);
  EXPECT_EQ(late["statusError"], "zuNOR の状態を読めません：status observation timed out");
  EXPECT_EQ(late["status"]["health"], "stopped");
  EXPECT_EQ(late["metalState"], "unknown");
  EXPECT_EQ(late["calibrationObservation"]["reservations"], "unknown");
}

TEST(StoreBenchRefresh, CalibrationStatusRefusalsGiveUnsupportedOrUnknown) {
  struct Case {
    json answer;
    json reservations;
  };
  const std::vector<Case> cases = {
      {{{"error",
         {{"code", "INVALID_REQUEST"},
          {"message", "not served by this daemon yet: use pimlax for this operation"}}}},
       "unsupported"},
      {{{"error", {{"code", "INVALID_REQUEST"}, {"message", "unknown kind, id or op"}}}}, "unsupported"},
      {{{"error", {{"code", "INVALID_REQUEST"}, {"message", "bad params"}}}}, "unknown"},
      {{{"error", {{"code", "NOT_READY"}, {"message", "read adapters busy; retry later"}}}}, "unknown"},
      {{{"result", {{"calibration_reservations", json::array()}}}}, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    BenchHome h;
    FakeService fake(h.home + "/daemon/control.sock",
                     {{"ops", {{"calibration.status", {{"default", c.answer}}}}}}, h.dir.path());
    auto run = h.run({"idle", "dump", "calibrationObservation", "status"}, {"--manual-ticks"});
    ASSERT_EQ(run.code, 0) << run.errors;
    json state = run.dump();
    EXPECT_EQ(state["calibrationObservation"]["reservations"], c.reservations);
    EXPECT_EQ(state["status"]["calibration_reservations"], c.reservations);
    // One calibration read per status read (start-up may read twice), each beside one read of the
    // operation in flight, and nothing else.
    auto ops = fake.ops();
    EXPECT_FALSE(ops.empty());
    const auto calibrationReads = std::count(ops.begin(), ops.end(), "calibration.status");
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "doctor"), calibrationReads);
    EXPECT_EQ(2 * calibrationReads, std::ssize(ops));
  }
}

TEST(StoreBenchTick, StatusIsReadOnFifthTicksWhenIdleAndOnEveryTickWhileBusy) {
  BenchHome h;
  // Start-up reads the status first (slowly here), then the GPU listing, whose first listing moves
  // the observation generation: the status is read and published again.
  h.knobs({{"status", {{"sequence", json::array({{{"delay", 0.5}}, json::object()})}}}});
  std::vector<std::string> steps{"idle"};
  for (int tick = 1; tick <= 10; ++tick) steps.insert(steps.end(), {"tick", "idle"});
  steps.insert(steps.end(), {"call", "counters", "[]", "set", "command", R"("x")"});
  for (int tick = 11; tick <= 12; ++tick) steps.insert(steps.end(), {"tick", "idle"});
  auto run = h.run(steps, {"--manual-ticks"});
  ASSERT_EQ(run.code, 0) << run.errors;
  auto counters = run.values("CALL", "counters");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0]["ticks"], 10);
  EXPECT_EQ(counters[0]["statusRevision"], 4) << "two at start-up, tick 5 and tick 10";
  EXPECT_EQ(h.runs("status --json"), 6) << "two at start-up, ticks 5 and 10, ticks 11 and 12";
}

TEST(StoreBenchExecutor, BlockedJobsHoldUpNeitherARefreshNorTheEnd) {
  BenchHome h;
  auto run = h.run({"idle", "call", "counters", "[]", "block", "32", "20", "call", "refresh", "[30]", "idle",
                    "call", "counters", "[]"},
                   {"--manual-ticks"});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_LT(run.ms, 15000) << "the bench's end stops the sleeping jobs";
  auto counters = run.values("CALL", "counters");
  ASSERT_EQ(counters.size(), 2u);
  // Start-up publishes twice (the first status, and again after the GPU list); the refresh
  // publishes once more.
  EXPECT_EQ(counters[1]["statusRevision"], counters[0]["statusRevision"].get<int>() + 1);
}

TEST(StoreBenchControllerStart, AHelperThatNeverBindsIsGivenUpAfterTheStartUpTimeOut) {
  BenchHome h;
  // The shell runs "serve" of the bench's folder with the controller's
  // arguments: it stays up without binding. /bin/true exits at once.
  std::string pidFile = h.dir / "helper.pid";
  h.dir.write("serve", "echo $$ > " + pidFile + "\nexec sleep 30\n");
  auto target = [&](const std::string& binary, const std::string& name) {
    std::string copy = h.dir / name;
    fs::copy_file(binary, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return json{{"placement", {{"version", 1}, {"total_layers", 32}, {"devices", json::array()}}},
                {"context_tokens", 4096},
                {"bundle", PIMLAX_STANDIN_RUNTIME},
                {"controller_home", h.home},
                {"controller_binary", copy},
                {"controller_binary_sha256", digestOf(copy)},
                {"registry_id", "0x1"},
                {"controller_socket", h.dir / (name + ".sock")}};
  };
  json staysUp = target("/bin/sh", "silent-controller");
  json exits = target("/bin/true", "exiting-controller");
  // The helper that exits is given a start-up time-out of a minute: the run
  // ends long before it only when its exit ends the wait.
  auto run = h.run({"idle", "call", "perform", json::array({{"serve", "m"}, staysUp, 1}).dump(), "call",
                    "perform", json::array({{"serve", "m"}, exits, 60}).dump(), "idle"},
                   {"--manual-ticks"});
  std::string pid = fileText(pidFile);
  if (!pid.empty()) kill(pid_t(std::stol(pid)), SIGTERM);
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_LT(run.ms, 30000) << "the exited helper's time-out was waited out";
  const json notReady = {{"code", 3},
                         {"output", "Blackmagic controller did not become ready; no operation sent"}};
  EXPECT_EQ(run.values("DONE", "perform"), (std::vector<json>{notReady, notReady}));
  EXPECT_FALSE(pid.empty()) << "the silent helper ran";
}

// The real service on the fake machine, behind the recording relay on the
// home's own socket.
class StoreBenchService : public testing::Test {
 protected:
  RelayedService service;
};

TEST_F(StoreBenchService, ASequenceAndAServiceStepShowTheirLogs) {
  support::ServingMachine& m = service.m;
  auto run = service.run(
      {"idle", "call", "runSequence", R"([[["serve","demo-7b"]]])", "idle", "dump", "output", "call",
       "runDaemon", R"(["T", [["workers.stop", {"lane": "llm"}]]])", "idle", "dump", "output"},
      {"--trace", "command"});
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(run.values("TRACE", "command"), (std::vector<json>{"serve demo-7b", nullptr, "T", nullptr}));
  EXPECT_EQ(run.done(), (std::vector<std::string>{"runSequence", "runDaemon"}));
  EXPECT_EQ(run.values("DONE", "runDaemon"), std::vector<json>{true});

  auto starts = m.records("op-start");
  ASSERT_EQ(starts.size(), 2u);
  auto serve = m.request("operations.get", {{"operation_id", starts[0]["op_id"]}}, false);
  std::string tail = serve["result"]["log_tail"].get<std::string>();
  EXPECT_EQ(run.dump(0)["output"], "$ pimlax serve demo-7b  (exit 0)\n" + tail + "\n");
  EXPECT_TRUE(run.dump(1)["output"].get<std::string>().starts_with("$ workers.stop   (exit 0)\n"))
      << run.dump(1)["output"];

  std::vector<json> sent;
  for (const auto& request : service.relay.requests()) {
    if (request["op"] == "models.serve" || request["op"] == "workers.stop") sent.push_back(request);
  }
  EXPECT_EQ(sent, (std::vector<json>{
                      {{"op", "models.serve"}, {"params", {{"model", "demo-7b"}, {"by", "operator"}}}},
                      {{"op", "workers.stop"}, {"params", {{"lane", "llm"}, {"by", "operator"}}}}}));
}

}  // namespace
