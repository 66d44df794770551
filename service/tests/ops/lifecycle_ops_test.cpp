// models.serve and workers.stop on an in-process daemon: the binding order
// of the refusals, the parameter rules, and the deferral of a stop during a
// serve. Started operations are covered against the real binary.

#include "ops/lifecycle_ops.h"

#include "base/text.h"
#include "platform/host_registry.h"

#include "support/daily_home.h"
#include "support/home_fixture.h"
#include "support/op_daemon.h"
#include "support/serving_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

// The ASSERT returns from this helper only, so a calling test carries on after a failure. It also
// guards the calls to error() below, which need an outcome that failed.
void expect_refusal(const op::Outcome& outcome, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(outcome.ok()) << outcome->dump();
  EXPECT_EQ(outcome.error().code, code);
  EXPECT_EQ(outcome.error().message, message);
}

TEST(ServeRules, ConfigurationNames) {
  // The length limit counts characters, not bytes: 64 copies of a three-byte character take 192
  // bytes and pass, while 65 ASCII letters fail. The literal with U+0085 is split in two because a
  // hex escape would otherwise take the following b as another digit.
  struct Case {
    ordered_json value;
    bool ok;
  } cases[] = {
      {"daily", true},
      {std::string(64, 'a'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xe6\x97\xa5";
         return s;
       }(),
       true},
      {std::string(65, 'a'), false},
      {"", false},
      {" name", false},
      {"name\xe3\x80\x80", false},  // ideographic space
      {"-x", false},
      {"a\tb", false},
      {"a\xc2\x85"
       "b",
       false},  // U+0085
      {nullptr, false},
      {5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lifecycle_ops::configuration_name(c.value), c.ok) << c.value.dump();
}

TEST(ServeRules, RecoveryDirectories) {
  support::TempDir dir;
  fs::create_directories(dir / "cycle");
  // The link leads to the very directory that is accepted below, so its refusal comes from being a
  // symbolic link and not from its target.
  fs::create_directory_symlink(dir / "cycle", dir / "link");
  dir.write("file", "");
  EXPECT_TRUE(lifecycle_ops::recovery_directory((dir / "cycle").string()));
  for (const ordered_json& bad :
       {ordered_json((dir / "link").string()), ordered_json((dir / "file").string()),
        ordered_json((dir / "missing").string()), ordered_json("cycle"), ordered_json(""),
        ordered_json((dir / "cycle").string() + "\n"), ordered_json(nullptr)})
    EXPECT_FALSE(lifecycle_ops::recovery_directory(bad)) << bad.dump();
}

class Serve : public ::testing::Test {
 protected:
  support::OpDaemon d{{"--model", "demo-7b", "--model", "shiny:metal"}};

  // Passing current as false makes the call carry an outdated view of the daemon's state. That
  // ends in STALE_STATE unless an earlier check refuses first.
  op::Outcome serve(const ordered_json& params, bool current = true) {
    return d.call(lifecycle_ops::serve, "models.serve", params, current);
  }
};

TEST_F(Serve, MetalModelIsRefusedBeforeTheStaleStateCheck) {
  expect_refusal(serve({{"model", "shiny"}}, false), ErrorCode::INVALID_REQUEST,
                 "Metal model requires metal.start; Radeon lifecycle is separate");
  // The same outdated call with an ordinary model gets as far as the state check, which shows that
  // the Metal refusal above came before it.
  expect_refusal(serve({{"model", "demo-7b"}}, false), ErrorCode::STALE_STATE,
                 "state is e1760000000-4242 r1: read status and retry");
}

TEST_F(Serve, GpuStateDecidesAfterTheInFlightCheck) {
  // The GPU is not looked at while an operation is in flight. The op-end with the same op_id,
  // appended below, is what clears it.
  d.in_flight({{"op_id", "e1-1"}, {"op", "stop"}});
  expect_refusal(serve({{"model", "demo-7b"}}), ErrorCode::OPERATION_IN_PROGRESS,
                 "another operation is in progress");
  ASSERT_TRUE(d.daemon().journal.append("op-end", {{"op_id", "e1-1"}}).ok());

  // A held lock on op.lock whose text starts with "serve" makes the GPU read as loading. flock
  // belongs to the open file description, so the daemon, opening the file separately, finds it
  // locked even though both run in this process. Closing the descriptor releases the lock.
  const int fd = ::open((d.home / "op.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The text is exactly 8 bytes: five letters, a blank, a digit and the newline.
  ASSERT_EQ(::write(fd, "serve 1\n", 8), 8);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  expect_refusal(serve({{"model", "demo-7b"}}), ErrorCode::NOT_READY,
                 R"(GPU is Some("loading"): stop the active worker first)");
  ::close(fd);

  d.observation.gpu = nullptr;  // the GPU fell off the bus
  expect_refusal(serve({{"model", "demo-7b"}}), ErrorCode::RECOVERY_REQUIRED,
                 "recovery required: operator procedure");
  // With the key present, whatever its value, the load goes on to the
  // parameter checks.
  expect_refusal(serve({{"model", "demo-7b"}, {"after_gpu_power_cycle", nullptr}}),
                 ErrorCode::INVALID_REQUEST, "after_gpu_power_cycle must be an absolute recovery directory");
  // With an existing recovery directory the load proceeds past every check.
  fs::create_directories(d.dir / "cycle");
  // An in-process daemon can go no further than the worker start, so the missing handle is the
  // sign that the recovery load passed the GPU check and the parameter checks.
  auto recovering = serve({{"model", "demo-7b"}, {"after_gpu_power_cycle", (d.dir / "cycle").string()}});
  ASSERT_FALSE(recovering.ok()) << "this in-process daemon has no handle to start a worker with";
  EXPECT_EQ(recovering.error().message, "no daemon handle to run a worker with");
}

TEST_F(Serve, ParametersAreCheckedInTheirOrder) {
  // The directory exists, so the last two rows fail on the combination of parameters and not on
  // the path.
  fs::create_directories(d.dir / "cycle");
  const std::string cycle = (d.dir / "cycle").string();
  // The first three rows each hold two faults, and the message names the one checked first.
  // Together they give the order lane, confirm, common_api, configuration: a row with a bad
  // confirm and a bad common_api reports confirm.
  struct Case {
    const char* what;
    ordered_json params;
    std::string message;
  } cases[] = {
      {"unknown lane", {{"lane", "gpu"}, {"confirm", "no"}}, "unknown lane"},
      {"confirm null", {{"confirm", nullptr}, {"common_api", "yes"}}, "confirm must be \"psu-reattach\""},
      {"common_api text", {{"common_api", "yes"}, {"configuration", nullptr}}, "common_api must be boolean"},
      {"configuration null",
       {{"configuration", nullptr}},
       "configuration must be a saved configuration name"},
      {"configuration too long",
       {{"configuration", std::string(65, 'c')}},
       "configuration must be a saved configuration name"},
      {"configuration leading blank",
       {{"configuration", " name"}},
       "configuration must be a saved configuration name"},
      {"recovery relative",
       {{"after_gpu_power_cycle", "cycle"}},
       "after_gpu_power_cycle must be an absolute recovery directory"},
      {"recovery on sd",
       {{"lane", "sd"}, {"after_gpu_power_cycle", cycle}},
       "after_gpu_power_cycle applies to an LLM Load without PSU reattach only; nothing started"},
      {"recovery with reattach",
       {{"model", "demo-7b"}, {"confirm", "psu-reattach"}, {"after_gpu_power_cycle", cycle}},
       "after_gpu_power_cycle applies to an LLM Load without PSU reattach only; nothing started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(serve(c.params), ErrorCode::INVALID_REQUEST, c.message);
  }
  // A refused call must leave the journal empty, not even an operation that started and failed.
  EXPECT_TRUE(d.records().empty());
}

TEST_F(Serve, AcceptedParametersReachTheLoad) {
  // Each of these passes every check and reaches the worker run, which an
  // in-process daemon without a handle cannot start.
  for (const ordered_json& params :
       {ordered_json{{"model", "demo-7b"}, {"lane", 5}},
        ordered_json{{"model", "demo-7b"}, {"common_api", false}},
        ordered_json{{"model", "demo-7b"}, {"confirm", "psu-reattach"}, {"common_api", true}},
        ordered_json{{"model", "demo-7b"}, {"configuration", std::string(64, 'c')}}}) {
    // Reaching the missing handle means acceptance. A lane given as a number passes, unlike the
    // unknown text "gpu", and a name of 64 characters is the longest that does, since 65 are
    // refused above.
    auto outcome = serve(params);
    ASSERT_FALSE(outcome.ok()) << params.dump();
    EXPECT_EQ(outcome.error().message, "no daemon handle to run a worker with") << params.dump();
  }
}

TEST_F(Serve, VllmEngineHasItsOwnRefusals) {
  // The engine comes from the model's saved settings and not from the request, so the file must be
  // written before the calls.
  std::ofstream(d.home / "settings.json") << R"({"demo-7b": {"engine": "vllm"}})";
  for (const ordered_json& params : {ordered_json{{"model", "demo-7b"}, {"confirm", "psu-reattach"}},
                                     ordered_json{{"model", "demo-7b"}, {"common_api", true}}})
    expect_refusal(serve(params), ErrorCode::INVALID_REQUEST,
                   "the vLLM engine has no common API / PSU reattach Load yet; nothing started");
  // An explicit false does not ask for the common API, so this load passes the first refusal and
  // stops at the missing route instead.
  expect_refusal(serve({{"model", "demo-7b"}, {"common_api", false}}), ErrorCode::NOT_READY,
                 "demo-7b: engine vllm but no registered route");
  // The engine is chosen only for a model on the llm lane.
  auto sd = serve({{"model", "demo-7b"}, {"lane", "sd"}});
  // Which error the sd lane gives does not matter here; its text must only show that the vLLM path
  // was not taken.
  ASSERT_FALSE(sd.ok());
  EXPECT_EQ(sd.error().message.find("vllm"), std::string::npos) << sd.error().message;
  EXPECT_TRUE(d.records().empty());
}

class Stop : public ::testing::Test {
 protected:
  support::OpDaemon d;

  op::Outcome stop(const ordered_json& params = ordered_json::object(), bool current = true) {
    return d.call(lifecycle_ops::stop, "workers.stop", params, current);
  }
};

TEST_F(Stop, DuringAServeTheFirstStopIsDeferredAndTheSecondRefused) {
  d.in_flight({{"op_id", "e1-3"}, {"lane", "llm"}, {"op", "serve"}});
  // The stop names the sd lane while the serve runs on llm, and it is deferred all the same, under
  // the serve's operation id.
  auto deferred = stop({{"lane", "sd"}});
  ASSERT_TRUE(deferred.ok()) << deferred.error().message;
  EXPECT_EQ(deferred->dump(), R"({"operation_id":"e1-3","deferred":true})");
  // Record 0 is the operation put in flight by the test and record 1 is the deferral. The count
  // stays at two after the refused second stop, so a refusal is not journalled.
  ASSERT_EQ(d.records().size(), 2u);
  EXPECT_EQ(d.records()[1]["kind"], "stop-deferred");
  EXPECT_EQ(d.records()[1]["op_id"], "e1-3");

  expect_refusal(stop(), ErrorCode::OPERATION_IN_PROGRESS, R"("serve" in progress)");
  EXPECT_EQ(d.records().size(), 2u);
}

TEST_F(Stop, AStopDeferralThatCannotBeJournalledIsRefusedAndNotCounted) {
  d.in_flight({{"op_id", "e1-3"}, {"lane", "llm"}, {"op", "serve"}});
  // The replacement writer fails the way write(2) does, returning -1 with errno set. The text of
  // that errno must reach the refusal together with the journal's path.
  d.daemon().journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  expect_refusal(stop(), ErrorCode::NOT_READY,
                 (d.daemon_dir / "journal.jsonl").string() + ": No space left on device");
  // The one record is the serve itself. A deferral kept in memory without its record would make
  // the next stop look like a second one and be refused.
  EXPECT_EQ(d.records().size(), 1u);
  // Nothing was deferred, so the next stop is the first.
  d.daemon().journal.set_writer({});
  auto deferred = stop();
  ASSERT_TRUE(deferred.ok()) << deferred.error().message;
  EXPECT_EQ(deferred->dump(), R"({"operation_id":"e1-3","deferred":true})");
}

TEST_F(Stop, OtherOperationsInFlightAreRefusedWithTheirOp) {
  d.in_flight({{"op_id", "e1-3"}, {"lane", "llm"}, {"op", "calibration.run"}});
  expect_refusal(stop(), ErrorCode::OPERATION_IN_PROGRESS, R"("calibration.run" in progress)");
  ASSERT_TRUE(d.daemon().journal.append("op-end", {{"op_id", "e1-3"}}).ok());
  // An operation recorded without an op still blocks the stop, and its missing name is printed as
  // a bare null without quotes.
  d.in_flight({{"op_id", "e1-4"}});
  expect_refusal(stop(), ErrorCode::OPERATION_IN_PROGRESS, "null in progress");
}

TEST_F(Stop, LaneChoice) {
  // With nothing in flight and no worker, a current request gets NOT_READY. The outdated one below
  // gets STALE_STATE for the same situation, so the state check comes before the search for a
  // worker.
  expect_refusal(stop(), ErrorCode::NOT_READY, "no active worker");
  expect_refusal(stop({{"lane", "gpu"}}), ErrorCode::INVALID_REQUEST, "unknown lane");
  expect_refusal(stop({}, false), ErrorCode::STALE_STATE,
                 "state is e1760000000-4242 r1: read status and retry");
  EXPECT_TRUE(d.records().empty());
}

// The request has both an odd lane and an outdated state, yet the answer is about the mode, so
// that check comes ahead of the other two.
TEST(StopMetalOnly, RefusedWhateverTheParameters) {
  support::OpDaemon d{{"--metal-only"}};
  expect_refusal(d.call(lifecycle_ops::stop, "workers.stop", {{"lane", 5}}, false),
                 ErrorCode::INVALID_REQUEST, "Metal-only mode uses metal.stop");
}

}  // namespace

// ---- through the real binary on a fake machine with one R9700 ----

namespace {

class ServeService : public ::testing::Test {
 protected:
  support::ServingMachine m{{"--model", "shiny:metal"}};

  // Loads from now on record the driver's registry id the way a real load
  // does, so that a loaded model reads "ready".
  void loads_register_the_driver(ordered_json knobs = ordered_json::object()) {
    // The registry id is read from the running machine's own status, so this must be called before
    // the load that should read ready. The id is added to the knobs passed in, which keeps other
    // settings such as a resident stop.
    const auto status = m.request("status", ordered_json::object(), false);
    knobs["serve"]["driver_registry_id"] = status["result"]["identity"]["dext"]["registry_id"];
    m.knobs(knobs);
  }

  // The file is read again on each call. A test that needs the old owner after a stop or a reload
  // must copy its entry first.
  ordered_json llm_session() const {
    return ordered_json::parse(fixture::read_file(m.home / "session.json"));
  }

  // The GPU ownership marker the stand-in's owners hold in the service's
  // tmp root, or nothing.
  std::optional<std::string> gpu_marker() const {
    // Absence is a normal result, since a clean stop removes the file. An empty optional keeps
    // that apart from a marker that exists with no text.
    const fs::path path = m.dir / "tmp/pemkora-gpu.lock";
    if (!fs::exists(path)) return std::nullopt;
    return fixture::read_file(path);
  }

  ordered_json lane_status() { return m.request("status", ordered_json::object(), false)["result"]; }

  // Waits (bounded) until a record of `kind` is journalled.
  bool journalled(const std::string& kind) {
    // Polls every 50 ms for up to 20 seconds. The records are read once more after the loop, so
    // one that arrives during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.records(kind).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !m.records(kind).empty();
  }
};

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A process that has
// ended but is not yet reaped still counts as present, so the check is repeated for up to 10
// seconds.
bool process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ::kill(pid, 0) != 0;
}

TEST_F(ServeService, MetalModelIsRefusedWithItsText) {
  auto r = m.call("models.serve", {{"model", "shiny"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(
      r.err.find(
          R"("code":"INVALID_REQUEST","message":"Metal model requires metal.start; Radeon lifecycle is separate")"),
      std::string::npos)
      << r.err;
  // The refusal comes before the operation is journalled, so there is no start that would need an
  // end.
  EXPECT_TRUE(m.records("op-start").empty());
}

TEST_F(ServeService, GoodServeIsFollowedToItsEndAndASecondOneFindsTheModelReady) {
  // Without the registry id a loaded model would not read ready, and the second serve below
  // expects exactly that state.
  loads_register_the_driver();
  auto served = m.call("models.serve", {{"model", "demo-7b"}});
  ASSERT_EQ(served.exit_code, 0) << served.err;
  const auto starts = m.records("op-start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string id = starts[0]["op_id"];
  EXPECT_EQ(starts[0]["op"], "serve");
  EXPECT_EQ(starts[0]["lane"], "llm");
  // call waited for the operation's end.
  const auto ends = m.records("op-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["op_id"], id);
  EXPECT_EQ(ends[0]["rc"], 0);
  EXPECT_NE(served.out.find(id), std::string::npos) << served.out;

  // Uses request here to read the error object of the reply directly, where call gives an exit
  // code and text.
  auto again = m.request("models.serve", {{"model", "demo-7b"}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"]["code"], "NOT_READY");
  EXPECT_EQ(again["error"]["message"], R"(GPU is Some("ready"): stop the active worker first)");

  auto stopped = m.call("workers.stop");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(m.records("op-start").back()["op"], "stop");
}

TEST_F(ServeService, StopDuringAServeIsDeferredOnceAndCarriedOutAfterIt) {
  // The serve runs until `go` appears, once the stop is deferred.
  const fs::path go = m.home / "go";
  m.knobs({{"serve", {{"hold", go.string()}}}});
  // Uses request because it returns once the serve is accepted. call would wait for the end of an
  // operation that is held until the go file exists.
  auto reply = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string id = reply["result"]["operation_id"];
  EXPECT_EQ(reply["result"].dump(), R"({"operation_id":")" + id + R"(","lane":"llm","op":"serve"})");
  // The stop reads the status first: let the worker take its lock, so that
  // the GPU does not change state between that read and the stop.
  ASSERT_TRUE(m.state_is("loading"));

  // A deferral counts as success for the client: it prints the answer and exits with 0 without
  // waiting for the stop to be carried out.
  auto deferred = m.call("workers.stop");
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  const auto answer = ordered_json::parse(deferred.out);
  EXPECT_EQ(answer, (ordered_json{{"operation_id", id}, {"deferred", true}}));
  auto second = m.request("workers.stop", ordered_json::object());
  EXPECT_EQ(second["error"]["code"], "OPERATION_IN_PROGRESS");
  EXPECT_EQ(second["error"]["message"], R"("serve" in progress)");
  // The refused second stop adds no record, so just one stop will follow the serve.
  ASSERT_EQ(m.records("stop-deferred").size(), 1u);
  std::ofstream(go).close();

  // The serve ends, then the stop it deferred runs as an operation of its own.
  // Between the two nothing is in flight for a moment, so wait for the
  // stop's own start before waiting for the machine to settle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m.records("op-start").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(m.settled());
  const auto starts = m.records("op-start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["op"], "stop");
  // The serve was requested with by set to "operator", but the stop that follows from it records
  // null there.
  EXPECT_EQ(starts[1]["by"], nullptr);
}

TEST_F(ServeService, TheStatusChecksTheGpuMarkerThatTheLoadedOwnerHolds) {
  loads_register_the_driver();
  ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  const auto active = llm_session()["active"];
  const pid_t owner = active["owner_pid"].get<pid_t>();
  // The marker is one line holding the owner's pid, a blank and the tag: pid 4321 with tag abc
  // gives "4321 abc" and a newline.
  EXPECT_EQ(gpu_marker(), std::to_string(owner) + " " + active["tag"].get<std::string>() + "\n");
  EXPECT_EQ(lane_status()["state"], "ready");
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);
  EXPECT_EQ(gpu_marker(), std::nullopt);
  EXPECT_EQ(lane_status()["state"], "stopped");

  // A power loss takes the owner down and leaves its marker behind.
  ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  const pid_t lost = llm_session()["active"]["owner_pid"].get<pid_t>();
  // SIGKILL cannot be caught, so the owner has no chance to remove its marker as it does in an
  // ordinary stop.
  ASSERT_EQ(::kill(lost, SIGKILL), 0);
  ASSERT_TRUE(process_gone(lost));
  // The compared prefix includes the blank after the pid. For pid 432 that is 4 characters, so a
  // marker of pid 4321 would not match.
  EXPECT_EQ(gpu_marker().value_or("").substr(0, std::to_string(lost).size() + 1), std::to_string(lost) + " ");
  const auto status = lane_status();
  EXPECT_EQ(status["state"], "recovery-required");
  EXPECT_EQ(status["recovery"]["reason"], "GPU markers held by an owner whose broker is unreachable or gone");
}

TEST_F(ServeService, AWarmReloadConsumesItsSourceAndTheOldOwnerIsRetired) {
  // A resident stop unloads the model but leaves its owner process running, which gives the next
  // load a source to start from.
  loads_register_the_driver({{"stop", {{"resident", true}}}});
  ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  const auto first = llm_session()["active"];
  // The pid is kept now because the second load replaces the active entry in the session file.
  const pid_t old_owner = first["owner_pid"].get<pid_t>();
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);
  ASSERT_EQ(::kill(old_owner, 0), 0) << "the resident owner must outlive the stop";
  // The surviving owner has given up the GPU marker, so the next load finds the device free
  // although the process still exists.
  EXPECT_EQ(gpu_marker(), std::nullopt);

  ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  const auto start = m.records("op-start").back();
  // The start record names the old owner's socket and tag, so the journal shows which source the
  // load was given before it is known whether the load succeeds.
  EXPECT_EQ(start["source_socket"], first["socket"]);
  EXPECT_EQ(start["source_tag"], first["tag"]);
  const auto consumed = m.records("consumed");
  ASSERT_FALSE(consumed.empty());
  EXPECT_EQ(consumed.back()["source_tag"], first["tag"]);
  // The consumed record links both sides: source_tag is the old owner and by is the tag of the new
  // one, already active in the session.
  EXPECT_EQ(consumed.back()["by"], llm_session()["active"]["tag"]);
  // The claimed owner says "unloaded", so the service retires it.
  ASSERT_TRUE(journalled("broker-retired"));
  const auto retired = m.records("broker-retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0]["source_tag"], first["tag"]);
  EXPECT_EQ(retired[0]["pid"], old_owner);
  EXPECT_TRUE(process_gone(old_owner));
  EXPECT_TRUE(m.records("source-lost").empty());
  EXPECT_EQ(lane_status()["state"], "ready");
}

TEST_F(ServeService, AWarmReloadThatFailsAfterItsClaimLosesTheSource) {
  loads_register_the_driver({{"stop", {{"resident", true}}}});
  ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  const auto first = llm_session()["active"];
  const pid_t old_owner = first["owner_pid"].get<pid_t>();
  ASSERT_EQ(m.call("workers.stop").exit_code, 0);
  // The count is taken before the failing load, so the later comparison concerns this load alone.
  const auto consumed_before = m.records("consumed").size();

  // The next serve exits with 1. Its result is ignored below because the journal, read once the
  // machine has settled, tells how it ended.
  m.knobs({{"stop", {{"resident", true}}}, {"serve", {{"exit", 1}}}});
  (void)m.call("models.serve", {{"model", "demo-7b"}});
  ASSERT_TRUE(m.settled());
  const std::string id = m.records("op-start").back()["op_id"];
  EXPECT_EQ(m.records("op-end").back()["rc"], 1);
  // The claim file lies beside the old owner's socket and survives the failure. It shows that the
  // load had already claimed the source, which is why the source counts as lost and not as unused.
  EXPECT_TRUE(fs::exists(fs::path(first["socket"].get<std::string>()).parent_path() / "warm-reload.claim"));
  const auto lost = m.records("source-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["source_tag"], first["tag"]);
  EXPECT_EQ(lost[0]["op_id"], id);
  // The count of 5 is source_tag and op_id plus the three named fields, so an added field would
  // fail here.
  EXPECT_EQ(lost[0].size(), 5u) << lost[0];  // with "seq", "at" and "kind"
  EXPECT_EQ(m.records("consumed").size(), consumed_before);
  // Nothing retires the owner of a lost source: it stays, unloaded.
  EXPECT_TRUE(m.records("broker-retired").empty());
  // The owner is still alive at this point and nothing else will end it, so the test interrupts it
  // itself.
  EXPECT_EQ(::kill(old_owner, 0), 0);
  ::kill(old_owner, SIGINT);
}

// A load launched outside the service, the single-board way, while the
// service controls a selected provider: the global marker it holds blocks the
// selected device until that load is stopped.
TEST(SelectedProviderService, ALegacyLoadsMarkerBlocksItUntilThatLoadStops) {
  // Setting bus to 3 and leaving the other fields at their defaults describes the address
  // 0000:03:00.0. The registry id is worked out from it, so the service selects the GPU that the
  // fake machine really has.
  host_registry::PciDevice slot;  // the serving machine's GPU, 0000:03:00.0
  slot.bus = 3;
  const std::string id = "0x" + text::hex16(host_registry::entry_id(slot, 1));
  support::ServingMachine m{{}, support::ServingMachine::Socket::home, {}, {"--registry-id", id}};
  const fs::path other = m.dir / "other";
  // The outside load gets a daily home of its own, so it shares no session or lock files with the
  // service. What connects the two is the common tmp root below.
  support::make_daily_home(other, {"--knobs", R"({"owner_lifetime": 30})"});
  // Removing PIMLAX_REGISTRY_ID from the environment makes this load run without a selected
  // device, and the shared tmp root puts its marker where the service looks. The text ends in a
  // blank because the subcommand is appended to it.
  const std::string tool = "env -u PIMLAX_REGISTRY_ID PIMLAX_DAILY_HOME='" + other.string() +
                           "' ZUNOR_TMP_ROOT='" + (m.dir / "tmp").string() + "' python3 -B '" +
                           (support::runtime_dir() / "native-hip/pimlax_daily.py").string() + "' ";
  const auto status = [&] { return m.request("status", ordered_json::object(), false)["result"]; };
  EXPECT_EQ(status()["state"], "stopped");

  ASSERT_EQ(std::system((tool + "serve demo-7b >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(fs::exists(m.dir / "tmp/pemkora-gpu.lock"));
  const auto blocked = status();
  EXPECT_EQ(blocked["state"], "recovery-required");
  // Compares only the start of the reason, so the test does not depend on what follows it.
  EXPECT_TRUE(blocked["recovery"]["reason"].get<std::string>().starts_with(
      "invalid or legacy GPU ownership marker blocks selected-device control"))
      << blocked;
  // The stop goes through the same tool and home that started the load, since the service never
  // owned it.
  ASSERT_EQ(std::system((tool + "stop >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(status()["state"], "stopped");
}

TEST_F(ServeService, VllmEngineRunsBothStagesAsOneTorchOperation) {
  // A torch bundle of the stand-in runtime installed with the identity its
  // route pins, the pinned Hugging Face file and the model's GGUF file.
  const fs::path bundle = m.dir / "torch-bundle";
  fs::create_directories(bundle / "native-hip");
  fs::copy(support::runtime_dir() / "native-hip", bundle / "native-hip", fs::copy_options::recursive);
  // These two hashes must equal the ones in the route below, because the route pins the bundle it
  // accepts.
  fixture::write_json(bundle / "DEPLOY.json", {{"manifest_sha256", fixture::sha256("manifest")},
                                               {"client_sha256", fixture::sha256("client")}});
  fixture::write_file(m.dir / "hf/tokenizer.json", "{}");
  fixture::write_file(m.dir / "models/vm.gguf", "GGUF");
  // The record holds the hash of the file's actual content, the four bytes GGUF, and the route's
  // model_sha256 is made from the same text.
  fixture::write_json(m.dir / "records/vm.json",
                      {{"sha256", fixture::sha256("GGUF")}, {"path", (m.dir / "models/vm.gguf").string()}});
  // The registry is read, extended and written back, so the models already present stay known.
  auto models = ordered_json::parse(fixture::read_file(m.home / "models.json"));
  models["models"]["vm"] = {{"backend", "hip"}, {"record", (m.dir / "records/vm.json").string()}};
  fixture::write_json(m.home / "models.json", models);
  // Each hash here is computed from the text written above, so changing a file's content means
  // changing it in both places. Otherwise the installation no longer matches the route.
  const ordered_json route = {{"family", "r9700"},
                              {"backend", "torch-vllm"},
                              {"placement", "single-gpu"},
                              {"max_context", 8192},
                              {"model_sha256", fixture::sha256("GGUF")},
                              {"manifest_sha256", fixture::sha256("manifest")},
                              {"client_sha256", fixture::sha256("client")},
                              {"hf_sha256", {{"tokenizer.json", fixture::sha256("{}")}}},
                              {"model_id", "vendor/vm"},
                              {"bundle", bundle.string()},
                              {"hf_dir", (m.dir / "hf").string()}};
  fixture::write_json(m.home / "engines.json", {{"schema", 1}, {"vllm", {{"vm", route}}}});
  // The saved context of 4096 lies under the route's limit of 8192 and must come out unchanged as
  // the --context argument.
  fixture::write_json(m.home / "settings.json", {{"vm", {{"engine", "vllm"}, {"context_tokens", 4096}}}});

  auto served = m.call("models.serve", {{"model", "vm"}});
  ASSERT_EQ(served.exit_code, 0) << served.err << served.out;
  const auto start = m.records("op-start").back();
  const std::string script = (bundle / "native-hip/torch/pimlax_torch_daily.py").string();
  EXPECT_EQ(start["lane"], "torch");
  EXPECT_EQ(start["op"], "serve");
  EXPECT_EQ(start["argv"], (ordered_json{script, "serve"}));
  // The second command is fixed in the start record from the outset, with its paths and model id
  // taken from the route and the GGUF path from the model's record.
  EXPECT_EQ(start["then"], (ordered_json{script, "vllm", "start", "--hf-dir", (m.dir / "hf").string(),
                                         "--gguf", (m.dir / "models/vm.gguf").string(), "--model-id",
                                         "vendor/vm", "--context", "4096"}));
  EXPECT_EQ(start["configuration"], nullptr);
  // The move from the first command to the second is journalled as a stage. The exit code 0 in the
  // end record then closes the operation.
  ASSERT_EQ(m.records("op-stage").size(), 1u);
  EXPECT_EQ(m.records("op-end").back()["rc"], 0);

  // The run's markers name its live owner: the run counts as verified (its
  // owner is not busy with the request, so its API reads degraded).
  const auto status = lane_status();
  EXPECT_EQ(status["state"], "ready") << status;
  EXPECT_EQ(status["serving_api"], "degraded");
  EXPECT_EQ(status["active"]["model_id"], "vendor/vm");
}

}  // namespace
