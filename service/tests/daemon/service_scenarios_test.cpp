// Whole scenarios against the real binary on a fake machine with one R9700
// and the stand-in runtime: a load followed from loading to ready and its
// checked stop, a stop sent during a load, and crashes of the service in the
// middle of an operation that a restart finishes from the journal.

#include "store/journal.h"
#include "support/serving_machine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class Scenario : public ::testing::Test {
 protected:
  support::ServingMachine m;

  // Loads record the driver's registry id as a real load does, so that a
  // loaded model reads "ready"; each holds its lock until go_on().
  void loads_wait() {
    const auto status = m.request("status", ordered_json::object(), false);
    m.knobs({{"serve",
              {{"hold", go.string()},
               {"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  }
  void go_on() { std::ofstream(go).close(); }

  const std::filesystem::path go = m.home / "go";

  std::string serve() {
    const auto reply = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["result"].value("operation_id", "");
  }

  // Each running process whose command line names `text`: its name and its
  // command line as ps shows them.
  static std::vector<std::pair<std::string, std::string>> processes_naming(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string args, name;
      // A process that ends between the listing and the read fails the read (ESRCH), which the
      // stream library throws: it names nothing any more.
      try {
        std::ifstream cmdline(entry.path() / "cmdline"), comm(entry.path() / "comm");
        args.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
        std::getline(comm, name);
      } catch (const std::ios_base::failure&) {
        continue;
      }
      std::replace(args.begin(), args.end(), '\0', ' ');
      while (!args.empty() && args.back() == ' ') args.pop_back();
      if (args.find(text) != std::string::npos) found.emplace_back(name, args);
    }
    return found;
  }

  ordered_json end_of(const std::string& op_id) {
    for (const auto& r : m.records("op-end"))
      if (r["op_id"] == op_id) return r;
    return nullptr;
  }
};

}  // namespace

TEST_F(Scenario, LoadFromLoadingToReadyThenTheCheckedStop) {
  loads_wait();
  const std::string op_id = serve();
  ASSERT_FALSE(op_id.empty());
  ASSERT_TRUE(m.state_is("loading"));
  const auto loading = m.request("status", ordered_json::object(), false)["result"];
  EXPECT_EQ(loading["busy"], true) << loading;
  EXPECT_EQ(loading["operation_id"], op_id) << loading;
  go_on();

  ASSERT_TRUE(m.state_is("ready"));
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(end_of(op_id)["rc"], 0);
  const auto ready = m.request("status", ordered_json::object(), false)["result"];
  EXPECT_EQ(ready["busy"], false) << ready;

  // The checked stop: `call` waits for the stop to end and checks its result.
  const auto stopped = m.call("workers.stop");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(m.records("op-start").back()["op"], "stop");
  EXPECT_TRUE(m.state_is("stopped"));
  EXPECT_TRUE(journal::Journal::open_with(m.daemon_dir / "journal.jsonl", false)->in_flight() ==
              std::nullopt);
}

TEST_F(Scenario, AStopSentDuringTheLoadRunsAfterIt) {
  loads_wait();
  const std::string op_id = serve();
  ASSERT_TRUE(m.state_is("loading"));
  const auto deferred = m.call("workers.stop");
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  EXPECT_EQ(ordered_json::parse(deferred.out), (ordered_json{{"operation_id", op_id}, {"deferred", true}}));
  go_on();

  // The load ends, then the stop it deferred: the GPU ends stopped.
  ASSERT_TRUE(m.settled());
  ASSERT_TRUE(m.state_is("stopped"));
  ASSERT_TRUE(m.settled());
  const auto starts = m.records("op-start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["op"], "serve");
  EXPECT_EQ(starts[1]["op"], "stop");
  EXPECT_EQ(m.records("op-end").size(), 2u);
}

TEST_F(Scenario, ServiceKilledMidOperationFinishesItAfterRestart) {
  loads_wait();
  const std::string op_id = serve();
  ASSERT_TRUE(m.state_is("loading"));
  ASSERT_FALSE(m.records("op-pid").empty());

  // Killed outright: the worker goes on alone and ends while the service is down.
  m.daemon->kill(SIGKILL);
  ASSERT_EQ(end_of(op_id), nullptr);
  go_on();
  const auto worker = m.records("op-pid").back()["pid"].get<int>();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (::kill(worker, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(::kill(worker, 0), 0) << "worker still running";
  ASSERT_EQ(end_of(op_id), nullptr);

  // The restart finds the operation in flight and finishes it from the journal.
  m.daemon.emplace(std::vector<std::string>{"serve", "--home", m.home.string()}, m.env);
  ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
  ASSERT_TRUE(m.settled());
  const auto end = end_of(op_id);
  ASSERT_TRUE(end.is_object());
  // The completion's "state" record follows its "op-end".
  const auto state_until = std::chrono::steady_clock::now() + 30s;
  while (m.records().back()["kind"] != "state" && std::chrono::steady_clock::now() < state_until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.records().back()["kind"], "state");
  auto journal = journal::Journal::open_with(m.daemon_dir / "journal.jsonl", false);
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_FALSE(journal->in_flight());
  // The model the worker loaded is there for the restarted service to see.
  EXPECT_TRUE(m.state_is("ready"));
}

// An operation that leaves nothing running (a stop) whose service is killed
// while its tool works: the tool's output still reaches its log, which the
// restarted service shows whole.
TEST_F(Scenario, AToolsOutputReachesItsLogWhileTheServiceIsDown) {
  m.knobs({{"stop",
            {{"hold", go.string()}, {"stdout", "unloading: 1 of 2\n"}, {"stderr", "unloading: 2 of 2\n"}}}});
  const auto reply = m.request("workers.stop", {{"lane", "llm"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string op_id = reply["result"]["operation_id"];
  int worker = -1;
  for (const auto& r : m.records("op-pid"))
    if (r["op_id"] == op_id) worker = r["pid"];
  ASSERT_GT(worker, 0);

  m.daemon->kill(SIGKILL);
  // The copy goes on under a name of its own: nothing reads as a second
  // service of this home.
  const auto left = processes_naming(m.dir.path().string());
  std::vector<std::string> copiers;
  for (const auto& [name, args] : left) {
    EXPECT_NE(name, "pimlax-service") << args;
    EXPECT_EQ(args.find(" serve "), std::string::npos) << args;
    if (name == "pimlax-oplog") copiers.push_back(args);
  }
  ASSERT_EQ(copiers.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(copiers[0].rfind("pimlax-oplog " + m.daemon_dir.string(), 0), 0u) << copiers[0];
  go_on();  // the tool prints only now, with no service to hear it
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (::kill(worker, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(::kill(worker, 0), 0) << "worker still running";

  m.daemon.emplace(std::vector<std::string>{"serve", "--home", m.home.string()}, m.env);
  ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
  ASSERT_TRUE(m.settled());
  const std::string whole = "unloading: 1 of 2\nunloading: 2 of 2\nnothing to stop on lane llm\n";
  ordered_json got;
  // The copy ends a moment after the tool does.
  while (std::chrono::steady_clock::now() < until) {
    got = m.request("operations.get", {{"operation_id", op_id}}, false);
    if (got["result"]["log_tail"] == whole) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got["result"]["log_tail"], whole) << got;
}

// Bad entries among the model home's folders: each keeps to itself, and a
// refusal's code says what happened. A config.json that is no file makes no
// controller home; one that cannot be read refuses a load as the files'
// failure, not as another operation in progress, and a plan still reads.
TEST_F(Scenario, BadModelFoldersKeepToThemselvesAndRefuseWithWhatHappened) {
  std::filesystem::create_directories(m.home / "fifo");
  ASSERT_EQ(::mkfifo((m.home / "fifo/config.json").c_str(), 0600), 0);
  std::filesystem::create_directories(m.home / "zero");
  std::filesystem::create_symlink("/dev/zero", m.home / "zero/config.json");
  const std::string op_id = serve();
  ASSERT_FALSE(op_id.empty());
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(end_of(op_id)["rc"], 0) << end_of(op_id);
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);

  std::filesystem::create_directories(m.home / "broken");
  std::ofstream(m.home / "broken/config.json") << "{";
  auto refused = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_EQ(refused["error"]["code"], "NOT_READY") << refused;
  EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind(
                (m.home / "broken/config.json").string() + ": ", 0),
            0u)
      << refused;
  auto plan = m.request("models.plan", {{"model", "demo-7b"}}, false);
  EXPECT_EQ(plan["ok"], true) << plan;

  auto unknown = m.request("models.plan", {{"model", "no-such-model"}}, false);
  EXPECT_EQ(unknown["error"]["code"], "INVALID_REQUEST") << unknown;
  // A runtime bundle whose qualification list is broken: the home's fault.
  const auto bundle = m.dir / "fam-bundle";
  std::filesystem::create_directories(bundle / "native-hip/fam");
  std::ofstream(bundle / "native-hip/fam/daily-runtimes.json") << R"({"schema": 1, "qualifications": 5})";
  std::filesystem::create_directories(m.home / "fam");
  std::ofstream(m.home / "fam/config.json")
      << ordered_json{{"schema", 1}, {"family", "fam"}, {"bundle", bundle.string()}}.dump();
  auto broken = m.request("models.plan", {{"model", "demo-7b"}}, false);
  EXPECT_EQ(broken["error"]["code"], "NOT_READY") << broken;
  EXPECT_EQ(broken["error"]["message"], "invalid runtime catalog") << broken;
}

// The two shapes of a bad controller home that once held every model back:
// one naming an absolute bundle that is not there, one whose bundle is fine
// but that names no host profile. Each is left out of the plans, said with
// its file, and neither refuses a load.
TEST_F(Scenario, ControllerHomesThatCannotBeUsedHoldNoOtherModelBack) {
  ordered_json gone = ordered_json::parse(std::ifstream(m.home / "config.json"));
  gone["family"] = "amd";
  gone["bundle"] = "/nonexistent/no-such-bundle";
  std::filesystem::create_directories(m.home / "gone");
  std::ofstream(m.home / "gone/config.json") << gone.dump();
  ordered_json unprofiled = ordered_json::parse(std::ifstream(m.home / "config.json"));
  unprofiled["family"] = "amd";
  unprofiled.erase("host_profile");
  std::filesystem::create_directories(m.home / "unprofiled");
  std::ofstream(m.home / "unprofiled/config.json") << unprofiled.dump();

  const auto plan = m.request("models.plan", {{"model", "demo-7b"}}, false);
  EXPECT_EQ(plan["ok"], true) << plan;
  const std::string op_id = serve();
  ASSERT_FALSE(op_id.empty());
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(end_of(op_id)["rc"], 0) << end_of(op_id);
  EXPECT_NE(m.daemon->err().find("controller home left out: " + (m.home / "gone/config.json").string() +
                                 ": /nonexistent/no-such-bundle: No such file or directory"),
            std::string::npos)
      << m.daemon->err();
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);
}

namespace {

// The stand-in's owner processes started for `home` (they inherit its
// environment) that still run.
int owners_running_for(const std::filesystem::path& home) {
  int running = 0;
  const std::string named = "PIMLAX_DAILY_HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string line;
    // A process that ends while it is read fails the read (ESRCH), which the stream library throws.
    try {
      line.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (line.find("resident_owner.py") == std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string variable;
    while (std::getline(environ, variable, '\0'))
      if (variable == named) ++running;
  }
  return running;
}

}  // namespace

// The runtime's list of the owners it started cannot be used (cut short, or
// of another shape): a Load fails with one line naming the file and leaves
// no owner running; a stop says the same, without a traceback.
TEST_F(Scenario, ALoadWhoseOwnerListCannotBeUsedLeavesNothingRunning) {
  const std::string first = serve();
  ASSERT_TRUE(m.settled());
  ASSERT_EQ(end_of(first)["rc"], 0) << end_of(first);
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);
  ASSERT_TRUE(m.settled());
  std::filesystem::path owners;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m.home))
    if (entry.path().filename() == "standin-owners.json") owners = entry.path();
  ASSERT_FALSE(owners.empty());
  ASSERT_EQ(owners_running_for(m.home), 0);

  const auto log_of = [&](const std::string& op_id) {
    return m.request("operations.get", {{"operation_id", op_id}}, false)["result"]["log_tail"]
        .get<std::string>();
  };
  for (const char* text : {R"({"llm": [12)", R"({"llm": 5})"}) {
    SCOPED_TRACE(text);
    std::ofstream(owners) << text;
    const std::string op_id = serve();
    ASSERT_TRUE(m.settled());
    EXPECT_EQ(end_of(op_id)["rc"], 1) << end_of(op_id);
    const std::string log = log_of(op_id);
    EXPECT_NE(log.find(owners.string() + ": "), std::string::npos) << log;
    EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
    EXPECT_EQ(owners_running_for(m.home), 0);
    EXPECT_TRUE(m.state_is("stopped"));

    const auto stop = m.request("workers.stop", {{"lane", "llm"}});
    ASSERT_EQ(stop["ok"], true) << stop;
    const std::string stop_id = stop["result"]["operation_id"];
    ASSERT_TRUE(m.settled());
    const std::string stopped = log_of(stop_id);
    EXPECT_EQ(stopped.find("Traceback"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(owners.string() + ": "), std::string::npos) << stopped;
  }
}

namespace {

// A calibration run by the lane's writer; its GPU is held while it runs.
class CalibrationScenario : public Scenario {
 protected:
  // Its `duration` of work starts at go_on().
  std::string run(int duration) {
    m.owners({{"llm", {"operator"}}});
    m.knobs({{"calibrate", {{"duration", duration}, {"hold", go.string()}}}});
    const auto reply = m.request("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["result"].value("operation_id", "");
  }
  ordered_json reservations() {
    return m.request("status", ordered_json::object(), false)["result"]["calibration_reservations"];
  }
  bool held_within(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (reservations().size() == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

}  // namespace

TEST_F(CalibrationScenario, ACalibrationHoldsItsGpuWhileItRunsAndReturnsIt) {
  const std::string op_id = run(0);
  ASSERT_FALSE(op_id.empty());
  ASSERT_TRUE(held_within(30s)) << reservations();
  go_on();
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(end_of(op_id)["rc"], 0) << end_of(op_id);
  EXPECT_EQ(reservations(), ordered_json::array());
  // Returned, so a load may have the GPU again.
  const auto served = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_EQ(served["ok"], true) << served;
  ASSERT_TRUE(m.settled());
}

TEST_F(CalibrationScenario, ACancelledCalibrationEndsAsCancelledAndReturnsItsGpu) {
  const std::string op_id = run(60);
  ASSERT_TRUE(held_within(30s)) << reservations();
  go_on();
  const auto cancelled = m.call("calibration.cancel", {{"operation_id", op_id}}, {"--by", "operator"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(end_of(op_id)["rc"], 4) << end_of(op_id);
  EXPECT_EQ(reservations(), ordered_json::array());
}

// Killed during a calibration, the service cannot learn how its worker
// ended; the restart must not leave the GPU held by a reservation nobody can
// return: the lane checks stopped, so it is handed back, and loads go on.
TEST_F(CalibrationScenario, AServiceKilledDuringACalibrationLeavesNoGpuHeldAfterItsRestart) {
  const std::string op_id = run(0);
  ASSERT_TRUE(held_within(30s)) << reservations();
  ASSERT_FALSE(m.records("op-pid").empty());
  m.daemon->kill(SIGKILL);
  go_on();
  const auto worker = m.records("op-pid").back()["pid"].get<int>();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (::kill(worker, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(::kill(worker, 0), 0) << "worker still running";

  m.daemon.emplace(std::vector<std::string>{"serve", "--home", m.home.string()}, m.env);
  ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
  ASSERT_TRUE(m.settled());
  EXPECT_TRUE(end_of(op_id)["rc"].is_null()) << end_of(op_id);

  const auto stopped = m.call("workers.stop", {{"lane", "llm"}});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(reservations(), ordered_json::array());
  const auto served = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_EQ(served["ok"], true) << served;
  ASSERT_TRUE(m.settled());
}

// Another process holds the reservation lock past the return's wait (made
// 100 ms here) when a calibration ends: the checked return is kept, the GPU
// stays held while the lock is, and the first request after the lock is let
// go writes the return, so a load has the GPU again without a restart.
TEST(CalibrationReturn, AReturnTheBusyLockHeldBackIsWrittenOnceTheLockIsFree) {
  support::ServingMachine m({}, support::ServingMachine::Socket::data_root,
                            {{"ZUNOR_TEST_LIMITS", "return_wait=100"}});
  const std::filesystem::path go = m.home / "go";
  m.owners({{"llm", {"operator"}}});
  m.knobs({{"calibrate", {{"duration", 0}, {"hold", go.string()}}}});
  const auto reply = m.request("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string op_id = reply["result"]["operation_id"];
  const auto reservations = [&] {
    return m.request("status", ordered_json::object(), false)["result"]["calibration_reservations"];
  };

  const int lock = ::open((m.home / "daemon/calibration.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::ofstream(go).close();
  ASSERT_TRUE(m.settled());
  ASSERT_TRUE(m.daemon->wait_for_stderr(
      "calibration return remains unconfirmed: calibration admission is busy; refresh status"))
      << m.daemon->err();
  for (int round = 0; round < 2; ++round) {
    const auto held = reservations();
    ASSERT_EQ(held.size(), 1u) << held;
    EXPECT_EQ(held[0]["id"], op_id);
    EXPECT_EQ(held[0]["state"], "running");
  }

  ::close(lock);
  EXPECT_EQ(reservations(), ordered_json::array());
  const auto served = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_EQ(served["ok"], true) << served;
  ASSERT_TRUE(m.settled());
}
