// The query ops and the local modes status and models: through the real
// binary on a socket in a temporary directory, and the op bodies in-process
// where a journal or a reader child has to be arranged exactly.

#include "ops/query_ops.h"

#include "base/json_forms.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

using support::keys;
using support::write_json;

// The leading keys of a status record, in the order they are printed. Tests compare whole key
// lists, so a reordered key fails just like a missing one; the tail differs by home and by way of
// asking and is added with with().
const std::vector<std::string> kLaneKeys = {"epoch",        "revision", "state",   "busy",     "active",
                                            "operation_id", "identity", "release", "recovery", "serving_api"};

// Takes head by value, so kLaneKeys is copied and stays as it is for the next test.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A daily home of the stand-in runtime and the service's data root, both in
// one temporary directory.
class ServiceHome : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths and the environment below are initialised from it, in
  // declaration order.
  support::TempDir dir;
  fs::path home = dir / "home";
  // Points the service's data root into the temporary directory. The fixture does not create that
  // root, so a test can prove that a mode left no daemon files by checking that it does not exist.
  support::Env env{{"HOME", dir.path().string()}, {"ZUNOR_ROOT", (dir / "root").string()}};
  fs::path socket = dir / "root/daemon/control.sock";
  fs::path journal = dir / "root/daemon/journal.jsonl";

  // Runs the binary to its end with the mode as its first argument and no daemon started, so exit
  // code, standard output and standard error are all there to check.
  support::RunResult local(const std::string& mode) {
    return support::run_service({mode, "--home", home.string()}, env);
  }
};

TEST_F(ServiceHome, LocalStatusPrintsTheWholeRecordAndTouchesNoDaemonFile) {
  support::make_daily_home(home, {"--metal-only"});
  auto r = local("status");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto record = ordered_json::parse(r.out);
  // ordered_json keeps the keys in the order they were parsed, so printing the parsed record again
  // must give back the same bytes, final newline included.
  EXPECT_EQ(r.out, json_forms::pretty(record) + "\n") << "two-space indentation, keys in stored order";
  // The local record keeps daily_health and problems, which the status op leaves out, and has
  // registry_id before calibration_reservations. The op's answer has these last two the other way
  // round.
  EXPECT_EQ(keys(record),
            with(kLaneKeys, {"daily_health", "problems", "registry_id", "calibration_reservations"}));
  EXPECT_EQ(record["revision"], 1) << "a local status counts from 0 in its own process";
  EXPECT_FALSE(fs::exists(dir / "root")) << "no journal, no socket, no daemon directory";
}

TEST_F(ServiceHome, LocalModesReportFailuresWithExitThree) {
  support::make_daily_home(home);
  // Takes away a file both modes need. The failure must then name it on standard error and leave
  // standard output empty, so that a caller parsing the output never meets half a record.
  fs::remove(home / "config.json");
  for (const char* mode : {"status", "models"}) {
    auto r = local(mode);
    EXPECT_EQ(r.exit_code, 3) << mode;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST_F(ServiceHome, LocalModelsPrintsTheCatalogue) {
  support::make_daily_home(home, {"--model", "mine-3b"});
  auto r = local("models");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto list = ordered_json::parse(r.out);
  EXPECT_EQ(r.out, json_forms::pretty(list) + "\n");
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry["id"]);
  // Looks for the added model among the entries instead of comparing the whole list, so the rest
  // of the catalogue may change without failing this test.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mine-3b"), ids.end());
  EXPECT_FALSE(fs::exists(dir / "root"));
}

class ServingHome : public ServiceHome {
 protected:
  // Empty until start(), because the arguments differ by test. As a member of the derived class it
  // is destroyed before the base's temporary directory, so the process object goes while its home
  // and socket path still exist.
  std::optional<support::ServiceProcess> daemon;
  // Shared by request() and by tests that build their own frames, so the numbers behind the ids do
  // not repeat within a test.
  int next_id = 0;

  // Builds the home before the process starts, then waits for the socket, so a request can follow
  // at once. Changes to env must be made before this call; files in the home may also be changed
  // afterwards, and many tests do just that.
  void start(const std::vector<std::string>& home_options = {},
             const std::vector<std::string>& service_options = {}) {
    support::make_daily_home(home, home_options);
    std::vector<std::string> args{"serve", "--home", home.string()};
    args.insert(args.end(), service_options.begin(), service_options.end());
    daemon.emplace(std::move(args), env);
    ASSERT_TRUE(daemon->wait_for_socket(socket)) << daemon->err();
  }

  // Sends one frame, ended by a newline, and returns the whole reply: "ok" with either "result" or
  // "error" beside it. It sends no expected epoch or revision, so a mutating op asked this way is
  // refused as stale.
  ordered_json request(const std::string& op, const ordered_json& params = ordered_json::object()) {
    ordered_json frame = {{"v", 1},
                          {"kind", "request"},
                          {"id", "t" + std::to_string(++next_id)},
                          {"op", op},
                          {"params", params}};
    const std::string reply = support::exchange(socket, frame.dump() + "\n");
    return ordered_json::parse(reply);
  }
};

// The full tail is daily_health, problems, registry_id, calibration_reservations. Taking out the
// first puts calibration_reservations in its place; taking out problems then puts registry_id
// there. What is left is calibration_reservations, registry_id, the reverse of the local order.
TEST_F(ServingHome, StatusOpLeavesOutTheVerdictKeysAndKeepsTheSwapOrder) {
  start({"--metal-only"});
  auto reply = request("status");
  ASSERT_EQ(reply["ok"], true) << reply;
  // Removing "daily_health" moves the last key into its place, and so does
  // removing "problems" after it.
  EXPECT_EQ(keys(reply["result"]), with(kLaneKeys, {"calibration_reservations", "registry_id"}));
}

TEST_F(ServingHome, RevisionHoldsUntilASessionBecomesActive) {
  // Must come before start(), which hands env to the process. The 400 ms sleep further down is
  // chosen to outlast this 300; with a shorter sleep the old report could still be reused and the
  // revision would stay at 1.
  env["ZUNOR_TEST_LIMITS"] = "metal_report=300";
  start({"--metal-only"});
  auto first = request("status");
  auto second = request("status");
  ASSERT_EQ(first["ok"], true) << first;
  // The revision counts changes of state, not requests: two reads of an unchanged home both give
  // 1, and the epoch stays the same too.
  EXPECT_EQ(first["result"]["revision"], 1);
  EXPECT_EQ(second["result"]["revision"], 1);
  EXPECT_EQ(first["result"]["epoch"], second["result"]["epoch"]);

  // The owner is this test's own process id, which names a process that is alive for the whole
  // test.
  write_json(
      home / "metal-session.json",
      {{"active", {{"tag", "t-1"}, {"model", "metal-demo"}, {"owner_pid", static_cast<int>(::getpid())}}}});
  // A plain status reuses the tool's report for under three seconds
  // (shortened here).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto active = request("status");
  ASSERT_EQ(active["ok"], true) << active;
  EXPECT_EQ(active["result"]["state"], "ready");
  EXPECT_EQ(active["result"]["revision"], 2);
  // Asking again about the same active session must not count as another change.
  EXPECT_EQ(request("status")["result"]["revision"], 2);
}

TEST_F(ServingHome, NativeHomeRevisionAndTheBoardSelectionTail) {
  start();
  auto first = request("status");
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(keys(first["result"]), with(kLaneKeys, {"calibration_reservations", "registry_id"}));
  EXPECT_EQ(request("status")["result"]["revision"], first["result"]["revision"]);

  write_json(home / "session.json", {{"active", {{"tag", "t-1"}, {"model", "demo-7b"}}}});
  // No sleep is needed here, unlike the metal-only home above: a changed session.json shows in the
  // very next status.
  auto active = request("status");
  ASSERT_EQ(active["ok"], true) << active;
  // Compared with the first reply instead of a fixed number: what matters is that the session
  // becoming active moves the revision by exactly one.
  EXPECT_EQ(active["result"]["revision"], first["result"]["revision"].get<int>() + 1);
  EXPECT_EQ(active["result"]["active"]["model_id"], "demo-7b");

  std::ifstream in(home / "config.json");
  // Reads the whole configuration and writes it back with one key changed, so the other settings
  // of the home survive.
  ordered_json config = ordered_json::parse(in);
  config["device_selection"] = "board";
  write_json(home / "config.json", config);
  auto board = request("status");
  ASSERT_EQ(board["ok"], true) << board;
  EXPECT_EQ(keys(board["result"]),
            with(kLaneKeys, {"device_selection", "calibration_reservations", "registry_id"}));
}

TEST_F(ServingHome, BusyReadAdaptersRefuseAtOnceWhileStatusIsAnswered) {
  start();
  // The delay keeps the adapters occupied long enough for requests to pile up, and the run log
  // gains a line for each run. That log is how the test knows that a child is really at work.
  support::write_knobs(home, R"({"run_log": "runs.jsonl", "metal": {"delay": 3}})");
  // Counts the newlines in the run log. A log that does not exist yet reads as empty and counts as
  // 0, so polling may begin before the first run.
  auto runs_started = [&] {
    std::ifstream in(home / "runs.jsonl");
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  // Sends without reading the reply and hands back the open descriptor, so several requests can be
  // outstanding at once. The loop at the end of the test reads and closes them.
  auto send = [&](const std::string& id) {
    const int fd = support::connect_unix(socket);
    EXPECT_GE(fd, 0);
    support::send_all(fd, R"({"v":1,"kind":"request","id":")" + id +
                              R"(","op":"metal.status","params":{}})"
                              "\n");
    return fd;
  };

  std::vector<int> waiting;
  for (const char* id : {"a1", "a2"}) waiting.push_back(send(id));
  // Both adapters are at work before two more requests queue up behind them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runs_started() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Waiting for exactly two runs makes the next steps certain: a1 and a2 occupy both adapters, a3
  // and a4 fill the queue, and a5 finds no place. Sending all five at once would leave open which
  // one is refused.
  ASSERT_EQ(runs_started(), 2u);
  for (const char* id : {"a3", "a4"}) waiting.push_back(send(id));

  // Taken before the refused request, so the two-second limit below covers both that refusal and
  // the status that follows it.
  const auto refused_at = std::chrono::steady_clock::now();
  auto refused = ordered_json::parse(
      support::exchange(socket, R"({"v":1,"kind":"request","id":"a5","op":"metal.status","params":{}})"
                                "\n"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "NOT_READY");
  EXPECT_EQ(refused["error"]["message"], "read adapters busy; retry later");
  auto status = request("status");
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, std::chrono::seconds(2))
      << "nobody waited for a reader";

  // The queued requests were delayed, not dropped: all four connections get a good answer once the
  // adapters come free.
  for (int fd : waiting) {
    auto reply = ordered_json::parse(support::read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["state"], "stopped");
  }
  // Four runs for five requests show that the refused one never started a child.
  EXPECT_EQ(runs_started(), 4u);
}

TEST_F(ServingHome, EveryReadAdapterAnswersFromTheStandInRuntime) {
  start({}, {"--repo", support::runtime_dir().string()});
  // Written while the daemon is already running. The cases below expect the power of 200 in their
  // answers, so the readers have to take the file as it is now, not as it was at start.
  write_json(home / "settings.json", {{"demo-7b", {{"power", 200}}}});
  struct Case {
    std::string op;
    ordered_json params;
    std::string key;  // a member the tool's JSON answer must carry
    ordered_json expected;
  };
  // settings.get stands here twice because its answer changes shape: without a model it is the
  // whole file keyed by model, with one it is that model's entry alone.
  const std::vector<Case> cases = {
      {"models.plan", {{"model", "demo-7b"}, {"context_tokens", 4096}}, "registered", true},
      {"settings.get", ordered_json::object(), "demo-7b", {{"power", 200}}},
      {"settings.get", {{"model", "demo-7b"}}, "power", 200},
      {"metal.status", ordered_json::object(), "state", "stopped"},
      {"components.list", ordered_json::object(), "active", ordered_json::object()},
      {"calibration.show", {{"model", "demo-7b"}}, "status", "not-measured"},
  };
  for (const auto& c : cases) {
    // Names the op together with its parameters, as the op alone would not tell the two
    // settings.get cases apart.
    SCOPED_TRACE(c.op + " " + c.params.dump());
    auto reply = request(c.op, c.params);
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"][c.key], c.expected) << reply;
  }
  // The planned settings are merged from several places: power 200 comes from settings.json
  // written above, amd_layers 8 from this request, and default_max_tokens from neither of them.
  auto plan = request("models.plan", {{"model", "demo-7b"}, {"amd_layers", 8}});
  EXPECT_EQ(plan["result"]["settings"],
            ordered_json({{"default_max_tokens", 4096}, {"power", 200}, {"amd_layers", 8}}))
      << plan;
}

TEST_F(ServingHome, ReadAdapterRefusalsAndToolFailures) {
  start();
  // A parameter name the op does not know is refused, not ignored, and the message lists the names
  // it does accept.
  auto refused = request("models.plan", {{"bogus", 1}});
  EXPECT_EQ(refused["error"]["code"], "INVALID_REQUEST") << refused;
  EXPECT_EQ(refused["error"]["message"],
            "models.plan accepts only model/context_tokens/amd_layers/speculative_mode/gpu_placement");

  // Standard output first, then standard error (the stand-in's refusal).
  support::write_knobs(home, R"({"metal": {"stdout": "half a report", "exit": 3}})");
  auto failed = request("metal.status");
  EXPECT_EQ(failed["error"]["code"], "NOT_READY") << failed;
  const std::string message = failed["error"]["message"];
  EXPECT_EQ(message.rfind("half a reportstand-in: failing on purpose with exit code 3", 0), 0u) << message;
}

TEST_F(ServingHome, MutatingRequestsNeedTheStateTheyWereDecidedOn) {
  start();
  const auto status = request("status")["result"];
  const std::string epoch = status["epoch"];
  const int revision = status["revision"];
  const ordered_json params = {{"target", "llm"}, {"model", "demo-7b"}, {"by", "operator"}};
  // The refusal carries the current epoch and revision, so the client learns which state it
  // missed.
  const std::string stale = "state is " + epoch + " r" + std::to_string(revision) + ": read status and retry";

  // Leaving out the expected state counts as stale; it does not mean that any state will do.
  auto bare = request("settings.set", params);
  EXPECT_EQ(bare["error"]["code"], "STALE_STATE") << bare;
  EXPECT_EQ(bare["error"]["message"], stale);

  // The same request with an expected state. Epoch and revision are passed separately so that one
  // can be wrong while the other is right.
  auto send = [&](const ordered_json& expected_epoch, int expected_revision) {
    ordered_json frame = {{"v", 1},
                          {"kind", "request"},
                          {"id", "m" + std::to_string(++next_id)},
                          {"op", "settings.set"},
                          {"params", params},
                          {"expected_epoch", expected_epoch},
                          {"expected_revision", expected_revision}};
    return ordered_json::parse(support::exchange(socket, frame.dump() + "\n"));
  };
  // The revision matches but the epoch does not, which shows that a matching number alone is not
  // enough.
  EXPECT_EQ(send("e1-1", revision)["error"]["message"], stale);
  // The right state passes this check and meets the next one.
  auto current = send(epoch, revision);
  // Rules out the stale refusal and nothing more; whatever the later checks answer is not this
  // test's concern.
  EXPECT_NE(current["error"]["code"], "STALE_STATE") << current;

  // What the client saw changed since: the new revision is named.
  write_json(home / "session.json", {{"active", {{"tag", "t-1"}, {"model", "demo-7b"}}}});
  // No status was asked for between the file change and this request, so the check itself has to
  // notice the change. It does not compare with the last revision handed out.
  auto moved = send(epoch, revision);
  EXPECT_EQ(moved["error"]["code"], "STALE_STATE");
  EXPECT_EQ(moved["error"]["message"],
            "state is " + epoch + " r" + std::to_string(revision + 1) + ": read status and retry");
}

TEST_F(ServingHome, StatusFailureIsNotReadyWithItsText) {
  start({"--metal-only"});
  // Removed after a good start, so the failure arises while answering. The daemon must turn it
  // into an error reply, not exit.
  fs::remove(home / "config.json");
  auto reply = request("status");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "NOT_READY");
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("config.json"), std::string::npos);
}

TEST_F(ServingHome, DoctorReportsAFileChangedOutsideTheDaemon) {
  start();
  auto clean = request("doctor");
  ASSERT_EQ(clean["ok"], true) << clean;
  EXPECT_EQ(keys(clean["result"]), (std::vector<std::string>{"problems", "in_flight", "journal_tail"}));
  EXPECT_EQ(clean["result"]["problems"], ordered_json::array());
  EXPECT_EQ(clean["result"]["in_flight"], nullptr);
  // A fresh daemon has written one record, of kind "state". It is the record doctor compares the
  // files with, and the "journal #1" named in the problem below.
  ASSERT_EQ(clean["result"]["journal_tail"].size(), 1u);
  EXPECT_EQ(clean["result"]["journal_tail"][0]["kind"], "state");

  // Written straight into the home, so no later state record covers the new content and doctor has
  // to report it.
  write_json(home / "settings.json", {{"demo-7b", {{"context_tokens", 4096}}}});
  auto changed = request("doctor");
  ASSERT_EQ(changed["ok"], true) << changed;
  EXPECT_EQ(changed["result"]["problems"],
            ordered_json::parse(R"j([{"reason": "settings.json changed outside the daemon (after journal #1)",
                                     "action": "make the change through the daemon (owner of the lane), or ask the operator"}])j"));
}

TEST_F(ServingHome, ModelsListAndCalibrationStatus) {
  start();
  auto models = request("models.list");
  ASSERT_EQ(models["ok"], true) << models;
  ASSERT_TRUE(models["result"]["models"].is_array());
  EXPECT_FALSE(models["result"]["models"].empty());

  auto calibration = request("calibration.status");
  ASSERT_EQ(calibration["ok"], true) << calibration;
  // Compares the dumped text, so the order of the two keys is fixed as well as their values. With
  // nothing pending the second one is null.
  EXPECT_EQ(calibration["result"].dump(),
            R"({"calibration_reservations":[],"diagnostic_return_pending":null})");

  // The reservation files of the model home show through.
  dir.write("home/daemon/calibration-return.pending", "not json");
  calibration = request("calibration.status");
  ASSERT_EQ(calibration["ok"], true) << calibration;
  // A pending file that does not parse becomes an object with an "error" member. The op still
  // succeeds, so a damaged file is shown to the client and does not hide the rest of the answer.
  EXPECT_TRUE(calibration["result"]["diagnostic_return_pending"].contains("error"));
}

// ---- op bodies in-process ----

class OpBodies : public ::testing::Test {
 protected:
  support::TempDir dir;
  // make() uses dir for its paths, so dir has to be declared, and with that initialised, before
  // this member.
  SharedDaemon shared{make()};

  Daemon make() {
    Daemon d;
    d.home = dir / "home";
    d.daemon_dir = dir / "daemon";
    d.python = "/usr/bin/python3";
    d.epoch = "e1760000000-4242";
    d.journal = journal::Journal::open_with(dir / "daemon/journal.jsonl", true).value();
    return d;
  }

  // Calls an op body directly, with no socket and no dispatcher in between. The body expects to
  // run with the daemon's mutex held, so the lock is taken first and handed over within the Call.
  op::Outcome call(op::Outcome (*body)(op::Call&), const std::string& op,
                   const ordered_json& params = ordered_json::object()) {
    protocol::Request request;
    request.op = op;
    request.params = params;
    locking::Lock lock(shared.mutex);
    op::Call c{shared.daemon, lock, request};
    return body(c);
  }
};

TEST_F(OpBodies, StatusDropsTheVerdictKeysWhereverDeviceSelectionStands) {
  support::make_daily_home(shared.daemon.home);
  std::ifstream in(shared.daemon.home / "config.json");
  ordered_json config = ordered_json::parse(in);
  config["device_selection"] = "board";
  write_json(shared.daemon.home / "config.json", config);
  // The registry lookup is made to fail, and status must still return a record instead of an
  // error; its state then reads "recovery-required".
  shared.daemon.live_registry = [] { return result::Result<std::string>(result::fail("no registry here")); };

  auto record = call(query_ops::status, "status");
  ASSERT_TRUE(record.ok()) << record.error().message;
  // The order is the same whether device_selection stood just before daily_health or at the very
  // end. From the end it moves into the place of daily_health, then calibration_reservations takes
  // that of problems, and registry_id stays last.
  EXPECT_EQ(keys(*record), with(kLaneKeys, {"device_selection", "calibration_reservations", "registry_id"}));
  EXPECT_EQ((*record)["state"], "recovery-required");
}

TEST_F(OpBodies, OperationsGetCollectsTheRecordsAndTheLogTail) {
  auto& journal = shared.daemon.journal;
  // 9000 fillers and 4 letters make 9004 bytes. The answer holds the last 8192 of them, so 812
  // fillers are cut from the front and "tail" must still be at the end.
  const fs::path log = dir.write("daemon/ops/e1-1.log", std::string(9000, 'x') + "tail");
  ASSERT_TRUE(journal.append("op-start", {{"op_id", "e1-1"}, {"log", log.string()}}).ok());
  // Stands between the two records of e1-1, so they can be collected only by matching op_id, not
  // by taking neighbours.
  ASSERT_TRUE(journal.append("op-start", {{"op_id", "e1-2"}}).ok());
  ASSERT_TRUE(journal.append("op-end", {{"op_id", "e1-1"}}).ok());

  auto found = call(query_ops::operations_get, "operations.get", {{"operation_id", "e1-1"}});
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ((*found)["records"].size(), 2u);
  EXPECT_EQ((*found)["records"][0]["kind"], "op-start");
  EXPECT_EQ((*found)["records"][1]["kind"], "op-end");
  const std::string tail = (*found)["log_tail"];
  EXPECT_EQ(tail.size(), 8192u);
  EXPECT_EQ(tail.substr(tail.size() - 4), "tail");

  auto no_log = call(query_ops::operations_get, "operations.get", {{"operation_id", "e1-2"}});
  ASSERT_TRUE(no_log.ok());
  // The op-start of e1-2 names no log, so its tail reads as null and the request still succeeds.
  EXPECT_EQ((*no_log)["log_tail"], nullptr);

  // No id, one that is not text and one the journal does not hold all get
  // the one fixed answer.
  for (const ordered_json& params :
       {ordered_json::object(), ordered_json{{"operation_id", 1}}, ordered_json{{"operation_id", nullptr}},
        ordered_json{{"operation_id", "e1-9"}}, ordered_json{{"operation_id", ""}}}) {
    auto refused = call(query_ops::operations_get, "operations.get", params);
    ASSERT_FALSE(refused.ok()) << params;
    EXPECT_EQ(refused.error().code, ErrorCode::INVALID_REQUEST) << params;
    EXPECT_EQ(refused.error().message, "unknown operation_id") << params;
  }
}

// The records are read from the file when asked: one that no longer reads
// (the file cut short behind the daemon's back) is NOT_READY with the
// journal's text, never a record missing from the answer.
TEST_F(OpBodies, RecordsThatCannotBeReadAreNotReady) {
  auto& journal = shared.daemon.journal;
  ASSERT_TRUE(journal.append("op-start", {{"op_id", "e1-1"}}).ok());
  ASSERT_TRUE(journal.append("op-end", {{"op_id", "e1-1"}}).ok());
  // Five bytes end inside the first record, so neither record can be read back, while the open
  // journal object still knows e1-1 from the appends above.
  fs::resize_file(journal.path(), 5);
  const std::string text = journal.path().string() + ": " + std::strerror(ENODATA);
  using Body = op::Outcome (*)(op::Call&);
  // Both ops that read records back must fail the same way, with the same code and the journal's
  // own text.
  for (auto [body, op, params] :
       {std::tuple<Body, const char*, ordered_json>{query_ops::operations_get, "operations.get",
                                                    ordered_json{{"operation_id", "e1-1"}}},
        std::tuple<Body, const char*, ordered_json>{query_ops::doctor, "doctor", ordered_json::object()}}) {
    auto refused = call(body, op, params);
    ASSERT_FALSE(refused.ok()) << op;
    EXPECT_EQ(refused.error().code, ErrorCode::NOT_READY) << op;
    EXPECT_EQ(refused.error().message, text) << op;
  }
  // An unknown id needs no read.
  auto unknown = call(query_ops::operations_get, "operations.get", {{"operation_id", "e1-9"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown operation_id");
}

TEST_F(OpBodies, DoctorShowsTheInFlightOpAndTheNewestTwentyRecords) {
  auto& journal = shared.daemon.journal;
  // These 24 writes take sequence numbers 1 to 24 and the op-start below takes 25. The tail is
  // newest first, so its 20 entries run from 25 down to 6 and the five oldest fall out.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(journal.append("write", {{"n", i}}).ok());
  ASSERT_TRUE(journal.append("op-start", {{"op_id", "e1-1"}}).ok());
  auto report = call(query_ops::doctor, "doctor");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ((*report)["problems"], ordered_json::array()) << "no state record: nothing to compare with";
  EXPECT_EQ((*report)["in_flight"]["op_id"], "e1-1");
  ASSERT_EQ((*report)["journal_tail"].size(), 20u);
  EXPECT_EQ((*report)["journal_tail"][0]["seq"], 25);
  EXPECT_EQ((*report)["journal_tail"][19]["seq"], 6);
}

TEST_F(OpBodies, DoctorComparesWithTheNewestStateRecordInFileOrder) {
  support::make_daily_home(shared.daemon.home);
  auto& journal = shared.daemon.journal;
  // An older state record with no fingerprints. If doctor compared with this one, because it comes
  // first or is marked as the baseline, the reasons below would say "journal #1".
  ASSERT_TRUE(journal.append("state", {{"files", ordered_json::object()}, {"baseline", true}}).ok());
  // Holds the true fingerprints of the home at this moment, so just the two files written after it
  // differ.
  ASSERT_TRUE(journal.append("state", {{"files", journal::watched_fingerprints(shared.daemon.home)}}).ok());
  dir.write("home/torch-config.json", "{}");
  dir.write("home/config.json", "{}");
  auto report = call(query_ops::doctor, "doctor");
  ASSERT_TRUE(report.ok());
  ASSERT_EQ((*report)["problems"].size(), 2u);
  // torch-config.json was written first but is reported second, so the list does not follow the
  // order of the changes.
  EXPECT_EQ((*report)["problems"][0]["reason"], "config.json changed outside the daemon (after journal #2)");
  EXPECT_EQ((*report)["problems"][1]["reason"],
            "torch-config.json changed outside the daemon (after journal #2)");
}

// ---- read adapters ----

class ReaderRun : public OpBodies {
 protected:
  // A stand-in tool script in the temporary directory.
  fs::path script(const std::string& body) { return dir.write("tool.py", "import sys, os, time\n" + body); }

  // Like call(), but runs a given script through run_reader, with an optional lane. An empty lane
  // means the daemon's own interpreter.
  op::Outcome run(const std::string& op, const fs::path& tool,
                  const ordered_json& params = ordered_json::object(), std::string lane = "") {
    protocol::Request request;
    request.op = op;
    request.params = params;
    locking::Lock lock(shared.mutex);
    op::Call c{shared.daemon, lock, request};
    auto outcome = query_ops::run_reader(c, {{tool.string()}, std::move(lane)});
    // run_reader comes back with the lock released, on failure as well as on success. A caller
    // that needs the daemon's state afterwards has to lock again.
    EXPECT_FALSE(lock.owns_lock()) << "the mutex is given back";
    return outcome;
  }
};

TEST_F(ReaderRun, OutputBecomesTheResult) {
  // Output that parses as JSON becomes the result itself with its key order kept, so "b" stays
  // before "a".
  auto json = run("settings.get", script("print('{\"b\": 1, \"a\": [2]}')"));
  ASSERT_TRUE(json.ok()) << json.error().message;
  EXPECT_EQ(json->dump(), R"({"b":1,"a":[2]})");

  // Output that is not JSON is no failure for this op: it is wrapped as it stands under "text".
  auto text = run("components.list", script("sys.stdout.write('plain\\nwords')"));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text->dump(), R"({"text":"plain\nwords"})");

  auto failed = run("metal.status", script("print('out'); sys.stderr.write('err'); sys.exit(3)"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::NOT_READY);
  // print() ends its line, which is where the newline comes from; the two streams are joined with
  // nothing added between them.
  EXPECT_EQ(failed.error().message, "out\nerr");

  // A child ended by a signal that printed nothing is still a failure, though there is no text to
  // report.
  auto killed = run("metal.status", script("os.kill(os.getpid(), 9)"));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().message, "");
}

TEST_F(ReaderRun, ChildGetsTheDailyEnvironmentAndTheRegistryFlag) {
  // Passed on as 16 hexadecimal digits padded with zeros: 0x2a becomes 0x000000000000002a.
  shared.daemon.registry_id = 0x2a;
  // The child prints what it was given, so its environment can be checked from outside. Reading
  // standard input to its end also shows that it is at end of file from the start; an open one
  // would block the child.
  auto seen = run("settings.get", script(R"(import json
print(json.dumps({"argv": sys.argv[1:], "bytecode": sys.dont_write_bytecode, "path": os.environ["PATH"],
                  "home": os.environ["PIMLAX_DAILY_HOME"], "zhome": os.environ["ZUNOR_DAILY_HOME"],
                  "registry": os.environ.get("PIMLAX_REGISTRY_ID"), "stdin": sys.stdin.read()}))
)"));
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_EQ((*seen)["bytecode"], true);
  // A fixed search path, not the one this test was started with, so a reader finds the same
  // programs however the daemon was launched.
  EXPECT_EQ((*seen)["path"], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ((*seen)["home"], (dir / "home").string());
  EXPECT_EQ((*seen)["zhome"], (dir / "home").string());
  EXPECT_EQ((*seen)["registry"], "0x000000000000002a");
  EXPECT_EQ((*seen)["stdin"], "");
}

// A reader runs under its lane's own interpreter, the one its configuration
// names, and under the daemon's without a lane.
TEST_F(ReaderRun, EachLaneReadsWithItsOwnInterpreter) {
  for (const char* lane : {"llm", "sd"}) {
    // This interpreter ignores the script it is given and prints its lane's name, so the answer
    // tells which interpreter ran. It needs mode 0755 because it is executed directly.
    const fs::path interpreter = dir.write(
        std::string(lane) + "-python", std::string("#!/bin/sh\necho '{\"by\": \"") + lane + "\"}'\n", 0755);
    const char* file = std::string_view(lane) == "llm" ? "config.json" : "sd-config.json";
    support::write_json(dir / "home" / file, {{"schema", 1}, {"python", interpreter.string()}});
  }
  // Run by a real Python, the tool answers "daemon", so this text appears when no lane's
  // interpreter stepped in.
  const fs::path tool = script("print('{\"by\": \"daemon\"}')");
  struct Case {
    std::string lane;
    std::string by;
  } cases[] = {{"llm", "llm"}, {"sd", "sd"}, {"", "daemon"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    auto seen = run("settings.get", tool, ordered_json::object(), c.lane);
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    EXPECT_EQ((*seen)["by"], c.by);
  }
}

TEST_F(ReaderRun, MutexIsFreeWhileTheChildRuns) {
  const fs::path started = dir / "started";
  std::atomic<bool> other_got_it{false};
  // A handshake through files: the child creates "started" and waits for "release", which this
  // thread writes only once it holds the mutex. If run_reader kept the mutex while the child ran,
  // neither side could go on.
  std::thread other([&] {
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    locking::Lock lock(shared.mutex);
    other_got_it = true;
    dir.write("release", "");
  });
  // Dumping a path as JSON gives a quoted and escaped string, which Python reads as a string
  // literal.
  auto outcome = run("settings.get", script("open(" + ordered_json(started.string()).dump() +
                                            ", 'w').close()\n"
                                            "while not os.path.exists(" +
                                            ordered_json((dir / "release").string()).dump() +
                                            "): time.sleep(0.01)\nprint('{}')"));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  other.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(other_got_it);
}

TEST_F(ReaderRun, PlanMustBeARegisteredPlanOfTheModelAskedFor) {
  // The printed model must equal the one asked for, and if none was asked for, none may be
  // printed. "registered" has to be the boolean true, so 1 is refused, and "settings" has to be an
  // object, so [] is refused.
  struct Case {
    std::string printed;
    ordered_json params;
    // Empty means that the plan is accepted and returned unchanged.
    std::optional<std::string> error;
  } cases[] = {
      {R"({"model": "m", "registered": true, "settings": {}})", {{"model", "m"}}, std::nullopt},
      {R"({"registered": true, "settings": {}})", ordered_json::object(), std::nullopt},
      {R"({"model": "m", "registered": true, "settings": {}})", ordered_json::object(),
       "models.plan returned no registered model plan"},
      {R"({"model": "m", "registered": true, "settings": {}})",
       {{"model", "n"}},
       "models.plan returned no registered model plan"},
      {R"({"registered": true, "settings": {}})",
       {{"model", "m"}},
       "models.plan returned no registered model plan"},
      {R"({"model": "m", "registered": 1, "settings": {}})",
       {{"model", "m"}},
       "models.plan returned no registered model plan"},
      {R"({"model": "m", "registered": true, "settings": []})",
       {{"model", "m"}},
       "models.plan returned no registered model plan"},
      {R"([1])", ordered_json::object(), "models.plan returned no registered model plan"},
  };
  for (const auto& c : cases) {
    auto plan = run("models.plan", script("print(" + ordered_json(c.printed).dump() + ")"), c.params);
    ASSERT_EQ(plan.ok(), !c.error) << c.printed << " " << c.params;
    if (c.error) {
      EXPECT_EQ(plan.error().code, ErrorCode::NOT_READY);
      EXPECT_EQ(plan.error().message, *c.error);
    } else {
      EXPECT_EQ(*plan, ordered_json::parse(c.printed));
    }
  }
  // Plain text is wrapped for components.list, but for a plan it is an error. The message is
  // compared by its prefix because the JSON parser's own words follow it.
  auto invalid = run("models.plan", script("print('not json')"), {{"model", "m"}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("models.plan returned invalid JSON: ", 0), 0u)
      << invalid.error().message;
}

}  // namespace
