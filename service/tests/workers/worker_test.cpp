#include "workers/worker.h"

#include "commands/lifecycle.h"
#include "observe/facts.h"
#include "ops/handler.h"
#include "platform/durable.h"
#include "platform/reads.h"
#include "reservations/calibration_reservation.h"
#include "reservations/projection.h"
#include "store/journal.h"
#include "support/child_process.h"
#include "support/daily_home.h"
#include "support/faulty_disk.h"
#include "support/files.h"
#include "support/op_daemon.h"
#include "support/scoped_env.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using Argv = std::vector<std::string>;

using Clock = std::chrono::steady_clock;

using support::keys;
using support::slurp;

// The records of one operation (by "op_id"), in journal order, each
// followed by what came right after it.
std::vector<ordered_json> of_op(const std::vector<ordered_json>& records, const std::string& op_id) {
  std::vector<ordered_json> out;
  // Records such as "state" carry no op_id, and indexing a const JSON object with a missing key is
  // undefined, so contains has to be asked first.
  for (const auto& r : records)
    if (r.contains("op_id") && r["op_id"] == op_id) out.push_back(r);
  return out;
}

// A daemon on a stand-in daily home, as serve builds it, behind its mutex.
struct Service {
  // The paths below are built from this directory, so it has to stay the first member. Being first
  // it is also destroyed last, after this object's reference to the daemon is gone.
  support::TempDir dir;
  fs::path home = dir / "home";
  fs::path daemon_dir = dir / "daemon";
  fs::path bundle = support::runtime_dir();
  DaemonHandle handle;

  explicit Service(const std::vector<std::string>& home_options = {}) {
    support::make_daily_home(home, home_options);
    fs::create_directories(daemon_dir);
    // The home and the daemon directory must exist by now, because open builds the daemon on both.
    handle = std::make_shared<SharedDaemon>(open());
  }

  // Kept apart from the constructor so that a forked process can open a daemon of its own on the
  // same directories, as the restart test does. Failure throws because gtest's fatal assertions
  // work only in functions returning void.
  Daemon open() const {
    auto daemon = support::open_serve_daemon(dir.path(), home, daemon_dir);
    if (!daemon) throw std::runtime_error(daemon.error());
    return std::move(daemon).value();
  }

  // Gives the script's full path inside the bundle. The lane lookup is dereferenced directly, so
  // `lane` has to name a known lane.
  std::string script(const char* lane) const { return (bundle / lifecycle::lane(lane)->script).string(); }

  // Returns a copy, so a test may keep references into its own vector while other threads go on
  // appending. It takes the mutex itself; the tests call it with the mutex released.
  std::vector<ordered_json> records() {
    std::lock_guard lock(handle->mutex);
    return handle->daemon.journal.records();
  }

  // Waits (generously) until the journal holds a record of `kind` for the
  // operation.
  bool wait_for(const std::string& kind, const std::string& op_id,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Each pass looks at a new copy of the records and sleeps 20 ms with the mutex free, since the
    // thread that completes the operation needs the mutex to append what is being waited for.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const auto& r : records())
        if (r["kind"] == kind && r.contains("op_id") && r["op_id"] == op_id) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts an operation with a fixed model, requester and configuration, which the op-start
  // expectations below quote. The mutex is held only until the start is answered; the tool's end
  // comes later on another thread, so tests follow this with wait_for.
  worker::Reply run(std::string_view op, const Argv& command, const std::optional<Argv>& then = std::nullopt,
                    const char* lane = "llm") {
    std::lock_guard lock(handle->mutex);
    return worker::run_with_configuration(handle, handle->daemon, *lifecycle::lane(lane), op, "local-7b",
                                          "operator", command, then, ordered_json{{"name", "c1"}});
  }

  // A fatal assertion in a helper leaves the helper, not the test that called it; the test goes on
  // with the failure already recorded.
  void append(std::string_view kind, ordered_json fields) {
    std::lock_guard lock(handle->mutex);
    ASSERT_TRUE(handle->daemon.journal.append(kind, std::move(fields)));
  }

  // `file` is relative to the home and may name a subdirectory, which must already exist, because
  // an ofstream creates files but no directories.
  void session(const char* file, const ordered_json& value) const {
    std::ofstream(home / file) << value.dump();
  }
};

// An op-start record as a run writes it, for completion tests that need no
// admission.
ordered_json run_op_start(const std::string& op_id, const char* lane, const char* op,
                          ordered_json active_tag = nullptr) {
  // Carries the nineteen fields of a real op-start in their order; append adds seq, at and kind.
  // Fields a completion could act on, such as source_tag, start as null, so each test fills in
  // just what it is about.
  return {{"op_id", op_id},
          {"lane", lane},
          {"op", op},
          {"model", nullptr},
          {"by", nullptr},
          {"argv", Argv{"x"}},
          {"then", nullptr},
          {"configuration", nullptr},
          {"source_tag", nullptr},
          {"source_socket", nullptr},
          {"active_tag", active_tag},
          {"log", "x.log"},
          {"device_ids", Argv{}},
          {"recovers_tag", nullptr},
          {"cycle_claimed_at_start", nullptr},
          {"load_admission_schema", nullptr},
          {"before_unloaded_tag", nullptr},
          {"calibration_session_before", nullptr},
          {"registry_id", nullptr}};
}

}  // namespace

TEST(WorkerRun, ToolOperationJournalsStartPidEndAndState) {
  Service s;
  support::write_knobs(s.home, R"({"stop": {"stderr": "said on standard error\n"}})");
  const fs::path standin_log = s.dir / "standin.log";
  // Must be set before the run, because a child inherits its environment at the moment it is
  // started.
  support::ScopedEnv env{{"PIMLAX_STANDIN_LOG", standin_log.string()}};
  auto reply = s.run("settings.set", {s.script("llm"), "stop"});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string epoch = s.handle->daemon.epoch;
  // The baseline-less journal was empty: the op-start is record 1.
  const std::string op_id = epoch + "-1";
  EXPECT_EQ(*reply, (ordered_json{{"operation_id", op_id}, {"lane", "llm"}, {"op", "settings.set"}}));
  ASSERT_TRUE(s.wait_for("op-end", op_id));

  const auto records = s.records();
  // Fatal on purpose: the indexing up to records[3] would run past a shorter journal.
  ASSERT_GE(records.size(), 4u);
  const auto& start = records[0];
  // Order counts as well as presence, since ordered_json keeps fields as they were inserted. The
  // journal's own seq, at and kind come after the operation's fields.
  EXPECT_EQ(keys(start), (Argv{"op_id",
                               "lane",
                               "op",
                               "model",
                               "by",
                               "argv",
                               "then",
                               "configuration",
                               "source_tag",
                               "source_socket",
                               "active_tag",
                               "log",
                               "device_ids",
                               "recovers_tag",
                               "cycle_claimed_at_start",
                               "load_admission_schema",
                               "before_unloaded_tag",
                               "calibration_session_before",
                               "registry_id",
                               "seq",
                               "at",
                               "kind"}));
  const fs::path log = s.daemon_dir / "ops" / (op_id + ".log");
  EXPECT_EQ(start["kind"], "op-start");
  EXPECT_EQ(start["model"], "local-7b");
  EXPECT_EQ(start["by"], "operator");
  EXPECT_EQ(start["argv"], (Argv{s.script("llm"), "stop"}));
  EXPECT_EQ(start["configuration"], (ordered_json{{"name", "c1"}}));
  EXPECT_EQ(start["log"], log.string());
  // An unguarded write: no devices, no admission schema, no session copy.
  EXPECT_EQ(start["device_ids"], ordered_json::array());
  EXPECT_TRUE(start["load_admission_schema"].is_null());
  EXPECT_TRUE(start["calibration_session_before"].is_null());
  EXPECT_TRUE(start["source_tag"].is_null());
  EXPECT_TRUE(start["cycle_claimed_at_start"].is_null());

  const auto& pid = records[1];
  EXPECT_EQ(pid["kind"], "op-pid");
  EXPECT_EQ(keys(pid), (Argv{"op_id", "pid", "boot", "start_time", "seq", "at", "kind"}));
  // A pid by itself is no lasting identity, because the kernel hands pids out again. Boot and
  // start time beside it let a later daemon tell whether a live pid is still this worker.
  EXPECT_EQ(pid["boot"], *facts::boot());
  EXPECT_TRUE(pid["start_time"].is_number_unsigned());

  EXPECT_EQ(records[2]["kind"], "op-end");
  EXPECT_EQ(keys(records[2]), (Argv{"op_id", "rc", "active_tag", "last_unloaded_tag", "seq", "at", "kind"}));
  EXPECT_EQ(records[2]["rc"], 0);
  EXPECT_EQ(records[3]["kind"], "state");
  // Recomputing the fingerprints now gives the journalled value, so the state record describes the
  // home as the finished operation left it.
  EXPECT_EQ(records[3]["files"], journal::watched_fingerprints(s.home));

  // Both streams of the worker are in its log; its cancel file, beside it, is
  // in the worker's environment (which the stand-in logs to its own file).
  const std::string text = slurp(log);
  EXPECT_NE(text.find("said on standard error"), std::string::npos) << text;
  EXPECT_NE(text.find("nothing to stop on lane llm"), std::string::npos) << text;
  const std::string started = slurp(standin_log);
  // The cancel file shares the log's stem: an operation X-1 logs to ops/X-1.log and is given
  // ops/X-1.cancel.
  EXPECT_NE(started.find(fs::path(log).replace_extension("cancel").string()), std::string::npos) << started;
  // The op-end closes the op-start, so the journal must no longer count the operation as running.
  std::lock_guard lock(s.handle->mutex);
  EXPECT_FALSE(s.handle->daemon.journal.in_flight());
}

TEST(WorkerRun, ExitCodesAndStagesDecideTheEnd) {
  // A null rc means there was no exit code to record: the tool died by a signal, or its stage
  // could not start. A first stage that fails gives its code to the whole operation, and the
  // second stage is not begun, so no op-stage record appears.
  struct Case {
    std::string name;
    std::string knobs;
    bool second_stage;
    bool second_unstartable;
    ordered_json rc;
    std::vector<std::string> kinds;  // the operation's records after op-start
  };
  const std::vector<Case> cases = {
      {"one stage exits 3", R"({"stop": {"exit": 3}})", false, false, 3, {"op-pid", "op-end"}},
      {"one stage killed", R"({"stop": {"signal": 9}})", false, false, nullptr, {"op-pid", "op-end"}},
      {"first stage fails", R"({"pimlax_daily stop": {"exit": 1}})", true, false, 1, {"op-pid", "op-end"}},
      {"second stage exits 4",
       R"({"pimlax_sd_daily stop": {"exit": 4}})",
       true,
       false,
       4,
       {"op-pid", "op-stage", "op-pid", "op-end"}},
      {"second stage cannot start", "{}", true, true, nullptr, {"op-pid", "op-stage", "op-stage", "op-end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    support::write_knobs(s.home, c.knobs);
    const fs::path standin_log = s.dir / "standin.log";
    support::ScopedEnv env{{"PIMLAX_STANDIN_LOG", standin_log.string()}};
    // Left empty, the operation has one stage. The unstartable variant names a tool under a
    // directory that was not created, so the failure comes when the second stage is started, after
    // the first has succeeded.
    std::optional<Argv> then;
    if (c.second_stage)
      then = c.second_unstartable ? Argv{(s.dir / "gone/native-hip/bin/tool").string()}
                                  : Argv{s.script("sd"), "stop"};
    auto reply = s.run("settings.set", {s.script("llm"), "stop"}, then);
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string op_id = (*reply)["operation_id"];
    ASSERT_TRUE(s.wait_for("op-end", op_id));
    const auto records = s.records();
    auto mine = of_op(records, op_id);
    std::vector<std::string> kinds;
    // Starts at 1 because mine[0] is the op-start, which the table leaves out.
    for (std::size_t i = 1; i < mine.size(); ++i) kinds.push_back(mine[i]["kind"]);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(mine.back()["rc"], c.rc);
    EXPECT_EQ(records.back()["kind"], "state");
    // Four expected kinds mean that the second stage was reached. With the op-start at mine[0],
    // mine[1] is the first pid, mine[2] the first stage's result, mine[3] the second stage's start
    // or failure, and mine[4] the op-end.
    if (c.kinds.size() == 4) {
      const std::string second_log = (s.daemon_dir / "ops" / (op_id + "-2.log")).string();
      // seq and at vary from run to run, so they are copied from the record itself; the other
      // fields are compared with fixed values. next_log announces the second stage's log before
      // that stage starts.
      EXPECT_EQ(mine[2], (ordered_json{{"op_id", op_id},
                                       {"stage", 1},
                                       {"rc", 0},
                                       {"next_log", second_log},
                                       {"seq", mine[2]["seq"]},
                                       {"at", mine[2]["at"]},
                                       {"kind", "op-stage"}}));
      if (c.second_unstartable) {
        EXPECT_EQ(mine[3]["stage"], 2);
        EXPECT_TRUE(mine[3]["error"].is_string());
      } else {
        EXPECT_EQ(mine[3]["stage"], 2);
        // Each stage is a process of its own and gets its own op-pid record, so a watcher can
        // follow whichever one is running.
        EXPECT_NE(mine[3]["pid"], mine[1]["pid"]);
        const std::string text = slurp(standin_log);
        EXPECT_NE(text.find("pimlax_sd_daily"), std::string::npos) << text;
        EXPECT_NE(text.find(s.daemon_dir.string() + "/ops/" + op_id + "-2.cancel"), std::string::npos)
            << text;
      }
    }
  }
}

TEST(WorkerRun, AWorkerThatCannotStartEndsItsOperationAtOnce) {
  Service s;
  const std::string tool = (s.dir / "gone/native-hip/bin/tool").string();
  auto reply = s.run("settings.set", {tool});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY);
  const std::string interpreter = lifecycle::python(s.home, *lifecycle::lane("llm"), s.handle->daemon.python);
  // What fails to start is the interpreter chosen for the lane, so the message names it and not
  // the tool. The error 2 is ENOENT.
  EXPECT_EQ(reply.error().message, interpreter + ": No such file or directory (os error 2)");
  const auto records = s.records();
  // The op-start is journalled before the spawn is tried, so a failed spawn must write the op-end
  // itself. Without it the operation would stay in flight with no process whose end could close
  // it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["kind"], "op-start");
  EXPECT_EQ(records[1]["kind"], "op-end");
  // This op-end carries an error in place of the two tags, and there is no op-pid because no
  // process came to exist.
  EXPECT_EQ(keys(records[1]), (Argv{"op_id", "rc", "error", "seq", "at", "kind"}));
  EXPECT_TRUE(records[1]["rc"].is_null());
  EXPECT_EQ(records[1]["error"], reply.error().message);
  std::lock_guard lock(s.handle->mutex);
  EXPECT_FALSE(s.handle->daemon.journal.in_flight());
}

// A full disk once the operation's start is journalled: the tool runs, so the
// reply says the operation started (never NOT_READY), the pid's record is
// kept with the journal named, and the child is waited for; once space is
// back the records reach the file in their order.
TEST(WorkerRun, AnOperationWhosePidTheDiskRefusesIsReportedStarted) {
  Service s;
  support::write_knobs(s.home, R"({"run_log": "runs.jsonl", "stop": {"delay": 0.5}})");
  // Shared with the writer, which outlives the block below and is called from the daemon's
  // threads. Being atomic, it can be switched off later without taking the mutex.
  auto full = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(s.handle->mutex);
    // Decides by content: the write holding the op-start goes through, while the op-pid, op-end
    // and state records fail with ENOSPC. The start is therefore on disk and the disk appears full
    // from the next record on.
    s.handle->daemon.journal.set_writer([full](int fd, const void* data, std::size_t size) -> ssize_t {
      if (*full && std::string_view(static_cast<const char*>(data), size).find("\"op-start\"") ==
                       std::string_view::npos) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, data, size);
    });
  }
  const fs::path journal = s.daemon_dir / "journal.jsonl";
  testing::internal::CaptureStderr();
  auto reply = s.run("settings.set", {s.script("llm"), "stop"});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  EXPECT_EQ(op_id, s.handle->daemon.epoch + "-1");
  // The child was started and is waited for: its operation ends.
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  // The wait above looked at the records in memory, where kept records count too, so it could
  // succeed while the file still lacked the op-end.
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      said.find("\"op-pid\" record kept to write later: " + journal.string() + ": No space left on device"),
      std::string::npos)
      << said;
  // One line in the tool's run log: the refused pid record neither prevented the run nor caused a
  // second one.
  EXPECT_EQ(support::json_lines(s.home / "runs.jsonl").size(), 1u);

  *full = false;
  {
    std::lock_guard lock(s.handle->mutex);
    // Writes out what was kept while the disk was full; until this succeeds those records exist in
    // memory alone.
    ASSERT_TRUE(s.handle->daemon.journal.write_kept());
  }
  // Read back from the file and not from memory, because it is the order on disk that a restarted
  // daemon would see.
  const auto mine = of_op(support::json_lines(journal), op_id);
  std::vector<std::string> kinds;
  for (const auto& r : mine) kinds.push_back(r["kind"]);
  EXPECT_EQ(kinds, (Argv{"op-start", "op-pid", "op-end"}));
  EXPECT_EQ(mine.back()["rc"], 0);
}

// A log the full disk refuses: what the tool said, and why its log holds none
// of it, are kept in memory for the operation's reply, and the service says so.
TEST(WorkerRun, OutputALogCannotTakeIsKeptWithTheReason) {
  Service s;
  // The tool loops until this file exists. That holds back its output until the capture of
  // standard error is on, so the service's message cannot slip past unnoticed.
  const fs::path go = s.dir / "go";
  const std::string tool = s.dir
                               .write("bundle/native-hip/bin/save",
                                      "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                          "' ]; do sleep 0.02; done\necho saving\necho 'port: cannot write "
                                          "the settings' >&2\nexit 1\n",
                                      0755)
                               .string();
  // Full for the operation logs from the start: the copy of the tool's
  // output is a process forked with the run, and writes through this disk.
  std::optional<support::FaultyDisk> disk;
  // A limit of 0 refuses the first byte already. Restricting it to the ops directory keeps the
  // journal, which lies one level up, writable, so the op-end can still be recorded.
  disk.emplace().writes_stop_after(0, ENOSPC).only_under(s.daemon_dir / "ops");
  auto reply = s.run("settings.set", {tool});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  const fs::path log = s.daemon_dir / "ops" / (op_id + ".log");

  testing::internal::CaptureStderr();
  std::ofstream(go) << "";
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const std::string said = testing::internal::GetCapturedStderr();
  // Lifted only after the op-end, so the log stayed refused for the whole run and the size of 0
  // below is meaningful.
  disk.reset();
  EXPECT_NE(said.find(log.string() + ": No space left on device"), std::string::npos) << said;
  EXPECT_EQ(fs::file_size(log), 0u);
  // The kept text holds both streams in the order the tool wrote them, followed by the reason the
  // log is empty. ENOSPC is error 28 on Linux.
  EXPECT_EQ(lifecycle::kept_output(log), "saving\nport: cannot write the settings\n" + log.string() +
                                             ": No space left on device (os error 28)\n");
}

// A full disk from the moment the first stage ends: the stage's records are
// kept like the end's, so the first stage still counts as a success, and once
// space is back they reach the file in their order.
TEST(WorkerRun, StageRecordsOnAFullDiskAreKeptInOrder) {
  Service s;
  const fs::path go = s.dir / "go";
  const std::string first =
      s.dir
          .write("bundle/native-hip/bin/first",
                 "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexit 0\n", 0755)
          .string();
  const std::string second =
      s.dir.write("bundle/native-hip/bin/second", "#!/bin/sh\nexit 4\n", 0755).string();
  auto reply = s.run("settings.set", {first}, Argv{second});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  const fs::path journal = s.daemon_dir / "journal.jsonl";
  // Counted while the first tool is still waiting for `go`. It cannot end before that, so no stage
  // record can reach the file until the disk has been made to refuse writes.
  const auto before = support::json_lines(journal).size();

  std::optional<support::FaultyDisk> disk;
  // No directory is named here, so the journal is refused as well as the logs, from its next
  // record on.
  disk.emplace().writes_stop_after(0, ENOSPC);
  testing::internal::CaptureStderr();
  std::ofstream(go) << "";
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      said.find("\"op-stage\" record kept to write later: " + journal.string() + ": No space left on device"),
      std::string::npos)
      << said;
  // The operation has ended in memory, yet the file has not grown by a line: every record since
  // the disk filled is waiting.
  EXPECT_EQ(support::json_lines(journal).size(), before);

  disk.reset();
  {
    std::lock_guard lock(s.handle->mutex);
    ASSERT_TRUE(s.handle->daemon.journal.write_kept());
  }
  const auto lines = support::json_lines(journal);
  // Sequence numbers must follow the line order without a gap, so the first kept record continues
  // at `before` + 1. A record written out of turn, lost or repeated would break the run.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], i + 1) << lines[i];
  const auto mine = of_op(lines, op_id);
  std::vector<std::string> kinds;
  for (const auto& r : mine) kinds.push_back(r["kind"]);
  EXPECT_EQ(kinds, (Argv{"op-start", "op-pid", "op-stage", "op-pid", "op-end"}));
  ASSERT_EQ(mine.size(), 5u);
  EXPECT_EQ(mine[2]["stage"], 1);
  EXPECT_EQ(mine[2]["rc"], 0);
  EXPECT_EQ(mine[3]["stage"], 2);
  // The 4 comes from the second tool, which shows that the kept op-stage was treated as a success
  // and the operation went on to its next stage despite the full disk.
  EXPECT_EQ(mine[4]["rc"], 4);
  EXPECT_EQ(lines.back()["kind"], "state");
}

TEST(WorkerChecks, CalibrationUnloadProof) {
  const ordered_json b60 = {{"gpu_family", "intel-b60"},   {"stage", "llama-intel-unload-released"},
                            {"owner_generation", 1},       {"gpu_reset", false},
                            {"model_unloaded", true},      {"contexts_stopped", true},
                            {"dma_completed", true},       {"transport_finalized", true},
                            {"process_exit_pending", true}};
  // Copies the full proof and changes or adds one field, so a failing row points at the single
  // rule it breaks.
  auto with = [&](const char* key, ordered_json value) {
    ordered_json copy = b60;
    copy[key] = std::move(value);
    return copy;
  };
  struct Case {
    ordered_json unload;
    bool proof;
  };
  // Two shapes are accepted. A plain object needs at least one entry and each value must be the
  // boolean true, so {"a": true, "b": 1} fails. The intel-b60 form is checked by field:
  // owner_generation must be a positive integer (7 passes, 0 and the floating 1.0 do not),
  // gpu_reset must be false, and an extra key does no harm.
  const std::vector<Case> cases = {
      {nullptr, false},
      {ordered_json::array({true}), false},
      {ordered_json::object(), false},
      {{{"a", true}}, true},
      {{{"a", true}, {"b", 1}}, false},
      {{{"a", true}, {"b", false}}, false},
      {b60, true},
      {with("owner_generation", 7), true},
      {with("owner_generation", 0), false},
      {with("owner_generation", 1.0), false},
      {with("gpu_reset", true), false},
      {with("stage", "other"), false},
      {with("dma_completed", 1), false},
      {with("extra", "ignored for this family"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker::checked_calibration_unload(c.unload), c.proof) << c.unload.dump();
}

TEST(WorkerChecks, CycleClaimedOnlyByARegularFileItself) {
  support::TempDir dir;
  EXPECT_FALSE(worker::cycle_claimed(dir / "missing"));
  dir.write("file/new-owner.started.json", "{}");
  EXPECT_TRUE(worker::cycle_claimed(dir / "file"));
  // A directory bearing the marker's name exists but is no regular file, so a bare existence check
  // would wrongly accept it.
  fs::create_directories(dir / "dir/new-owner.started.json");
  EXPECT_FALSE(worker::cycle_claimed(dir / "dir"));
  fs::create_directories(dir / "link");
  // The link leads to the genuine marker made above, so a check that followed links would call
  // this claimed.
  fs::create_symlink(dir / "file/new-owner.started.json", dir / "link/new-owner.started.json");
  EXPECT_FALSE(worker::cycle_claimed(dir / "link"));
}

TEST(WorkerFinished, UnknownOperationWritesNothing) {
  Service s;
  // No op-start with this id was journalled, so there is nothing to end: neither an op-end nor a
  // state record may appear.
  worker::finished(s.handle, "e1-1-9", 0);
  EXPECT_TRUE(s.records().empty());
}

TEST(WorkerFinished, StopWithUnknownStatusSucceedsOnlyWhenItsInstanceWasUnloaded) {
  struct Case {
    std::string name;
    ordered_json session;
    bool source;
  };
  // T1 ties the evidence together. The op-start names T1 as active when the stop began, so the
  // stop is proven only if the session now has nothing active and its last_unloaded is T1. T0
  // there, or T1 still active, proves nothing.
  const ordered_json unloaded = {{"tag", "T1"}, {"evidence", "ev"}, {"socket", "/tmp/s.sock"}};
  const std::vector<Case> cases = {
      {"unloaded the started instance", {{"active", nullptr}, {"last_unloaded", unloaded}}, true},
      {"another instance was unloaded", {{"active", nullptr}, {"last_unloaded", {{"tag", "T0"}}}}, false},
      {"still active", {{"active", {{"tag", "T1"}}}, {"last_unloaded", unloaded}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.session("session.json", c.session);
    s.append("op-start", run_op_start("e1-1-1", "llm", "stop", "T1"));
    // Null is what a completion gets when the exit status could not be collected, which leaves the
    // session file as the evidence to judge by.
    worker::finished(s.handle, "e1-1-1", nullptr);
    const auto records = s.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[1]["kind"], "op-end");
    EXPECT_TRUE(records[1]["rc"].is_null());
    EXPECT_EQ(records[2]["kind"], "state");
    // Without proof of the unload the completion stops after the state record, and no source is
    // offered.
    if (!c.source) {
      EXPECT_EQ(records.size(), 3u);
      continue;
    }
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3]["kind"], "source");
    // A source joins the lane, the session's last_unloaded entry and the current boot.
    EXPECT_EQ(keys(records[3]), (Argv{"lane", "tag", "evidence", "socket", "boot", "seq", "at", "kind"}));
    EXPECT_EQ(records[3]["tag"], "T1");
    EXPECT_EQ(records[3]["evidence"], "ev");
    EXPECT_EQ(records[3]["socket"], "/tmp/s.sock");
    EXPECT_EQ(records[3]["boot"], *facts::boot());
  }
}

TEST(WorkerFinished, ADeferredStopOfAServeThatNeverReadiedIsDropped) {
  Service s;
  s.append("op-start", run_op_start("e1-1-1", "llm", "serve"));
  s.append("stop-deferred", {{"op_id", "e1-1-1"}});
  worker::finished(s.handle, "e1-1-1", 1);
  const auto records = s.records();
  // The five are op-start, stop-deferred, op-end, state and stop-dropped. The request to stop is
  // answered by a record of its own, so it does not remain open after the serve has failed.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2]["kind"], "op-end");
  EXPECT_EQ(records[2]["rc"], 1);
  EXPECT_EQ(records[4]["kind"], "stop-dropped");
  EXPECT_EQ(records[4]["reason"], "serve did not reach ready: nothing to stop");
}

TEST(WorkerWatch, AJournalledProcessRunsOnlyAsTheSameProcessOfTheSameBoot) {
  support::ChildProcess sleeper({"/bin/sleep", "30"});
  const auto stat = facts::process_stat(sleeper.pid());
  ASSERT_TRUE(stat);
  const std::string boot = *facts::boot();
  struct Case {
    std::string name;
    worker::Process process;
    bool running;
  };
  // Identity parts are compared only when they were journalled: without boot and start time a live
  // pid is enough. With them each must agree, so a start time one tick off is taken as another
  // process that got the same pid. Pid 0 names no worker.
  const std::vector<Case> cases = {
      {"same process", {sleeper.pid(), boot, stat->start_time}, true},
      {"identity not journalled", {sleeper.pid(), std::nullopt, std::nullopt}, true},
      {"another boot", {sleeper.pid(), "another-boot", stat->start_time}, false},
      {"pid reused by another process", {sleeper.pid(), boot, stat->start_time + 1}, false},
      {"no pid", {0, boot, std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::still_running(c.process), c.running) << c.name;

  // Ended but never waited for: a zombie has ended too.
  reads::Command quick("/bin/true");
  auto zombie = reads::spawn(quick, reads::Stdio{}, true);
  ASSERT_TRUE(zombie);
  // Waits at most 500 times 10 ms, about 5 s, for the child to reach state Z. Nothing has waited
  // for it, so it stays a zombie until the waitpid below.
  for (int i = 0; i < 500; ++i) {
    auto now = facts::process_stat(zombie.value());
    if (now && now->state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A zombie still has its pid, and kill(pid, 0) still succeeds on it, so the process state has to
  // be looked at as well.
  EXPECT_FALSE(worker::still_running({zombie.value(), boot, std::nullopt}));
  int status = 0;
  ::waitpid(zombie.value(), &status, 0);
  // After waitpid the pid belongs to no process of ours, so this covers the other way of being
  // gone: no entry at all.
  EXPECT_FALSE(worker::still_running({zombie.value(), boot, std::nullopt}));
}

TEST(WorkerWatch, TheWatcherFinishesOnceItsProcessIsGone) {
  Service s;
  auto sleeper = std::make_unique<support::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"});
  s.append("op-start", run_op_start("e1-1-1", "llm", "settings.set"));
  ordered_json pid = {{"op_id", "e1-1-1"}, {"pid", sleeper->pid()}};
  // Adds boot and start time to the record, giving it the form of an op-pid that a run writes.
  worker::add_identity(pid, sleeper->pid());
  s.append("op-pid", pid);
  // The process is taken from the journalled record rather than from the child object, because a
  // record is what a restarted daemon has to work from.
  worker::start_watcher(s.handle, "e1-1-1", worker::recorded_process(s.records()[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(s.wait_for("op-end", "e1-1-1", std::chrono::seconds(0)));
  sleeper.reset();  // kills and reaps it
  const auto gone = Clock::now();
  ASSERT_TRUE(s.wait_for("op-end", "e1-1-1"));
  // Allows for the watcher noticing the end by looking now and then, not at the very instant.
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(10));
  // The watcher saw the process disappear but collected no exit status, so the end has a null rc.
  EXPECT_TRUE(of_op(s.records(), "e1-1-1").back()["rc"].is_null());
}

// A daemon killed while its operation runs: the next daemon's watcher ends
// the operation once the orphaned worker is gone.
TEST(WorkerWatch, ARestartedServiceFinishesTheOperationItsPredecessorLeft) {
  Service s;
  // The worker runs until `go` appears, after the restart.
  const fs::path go = s.home / "go";
  support::write_knobs(s.home, ordered_json{{"stop", {{"hold", go.string()}}}}.dump());
  s.handle.reset();  // the forked daemon below owns the journal

  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  // A separate process lets SIGKILL end the first daemon without destructors or a last journal
  // write, as a crash would, while the worker it started lives on.
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // The first daemon: starts the operation, reports it, then waits to be
    // killed.
    ::close(ids[0]);
    // Opened after the fork, so the journal and any threads of this daemon belong to the child;
    // threads started before a fork would not exist here.
    auto handle = std::make_shared<SharedDaemon>(s.open());
    std::string line;
    {
      std::lock_guard lock(handle->mutex);
      // Starts the lane's stop command, which the hold keeps alive. The answer is turned into one
      // line, because the pipe is the child's sole way to tell the test the operation id.
      auto reply = worker::start(handle, handle->daemon, *lifecycle::lane("llm"), std::string("operator"));
      line = reply ? (*reply)["operation_id"].get<std::string>() : "error " + reply.error().message;
    }
    line += "\n";
    // _exit leaves without running destructors or gtest's teardown, which in this forked copy
    // would otherwise act on the parent's temporary directory.
    if (::write(ids[1], line.data(), line.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ids[1]);
  // Filled byte by byte up to the newline. If the child dies early the read meets end of file
  // instead of blocking, which works because the parent has closed its own copy of the write end.
  std::string op_id;
  char c = 0;
  while (::read(ids[0], &c, 1) == 1 && c != '\n') op_id.push_back(c);
  ::close(ids[0]);
  ::kill(daemon, SIGKILL);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  ASSERT_EQ(op_id.rfind("e", 0), 0u) << op_id;

  const fs::path journal = s.daemon_dir / "journal.jsonl";
  // Reads the journal file directly, since the test no longer holds a daemon on this directory.
  auto worker_pid = [&]() -> std::optional<worker::Process> {
    for (const auto& r : support::json_lines(journal))
      if (r["kind"] == "op-pid" && r["op_id"] == op_id) return worker::recorded_process(r);
    return std::nullopt;
  };
  const auto process = worker_pid();
  ASSERT_TRUE(process);
  // The daemon is dead and reaped, yet its worker still runs. That is the situation the restart
  // has to pick up.
  ASSERT_TRUE(worker::still_running(*process));

  // A real service process on the same home and daemon directory, so it opens the journal the
  // killed daemon left.
  support::ServiceProcess service(
      {"serve", "--home", s.home.string(), "--socket", (s.daemon_dir / "control.sock").string()},
      {{"HOME", s.dir.path().string()}, {"ZUNOR_RUNTIME_DIR", s.bundle.string()}});
  ASSERT_TRUE(service.wait_for_socket(s.daemon_dir / "control.sock")) << service.err();

  auto op_end = [&]() {
    for (const auto& r : support::json_lines(journal))
      if (r["kind"] == "op-end" && r["op_id"] == op_id) return true;
    return false;
  };
  // Still running after the restart: the operation stays in flight.
  EXPECT_FALSE(op_end());
  std::ofstream(go).close();
  // One deadline shared by the three waits below, so together they take about 30 s at most.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (worker::still_running(*process) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(worker::still_running(*process));
  // Measured from the worker's end, not from `go`, so the bound below covers just the new daemon's
  // watcher and its completion.
  const auto gone = Clock::now();
  while (!op_end() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(op_end());
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(5));

  // The completion appends its "state" record just after the "op-end".
  auto last_is_state = [&] { return support::json_lines(journal).back()["kind"] == "state"; };
  while (!last_is_state() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Reopening works out what is in flight from the file again. The wait above makes sure the
  // completion's last record has been written by then.
  auto reopened = journal::Journal::open_with(journal, false);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->in_flight());
  const auto records = support::json_lines(journal);
  EXPECT_EQ(records.back()["kind"], "state");
  service.kill(SIGTERM);
}

namespace {

// Supplies the provider registry as text from a fixture, so these tests do not depend on the
// hardware of the machine.
std::string registry_plist() { return slurp(fs::path(ZUNOR_FIXTURES_DIR) / "registry/r9700_and_b60.plist"); }
const std::string kRadeon = "pci:1002:7551:3:0:0";  // registry id 40 in the fixture

// A service whose selected provider is the fixture's Radeon, with a model
// "cal-7b" that a calibration may run (a legacy Radeon/Metal record).
struct GuardedService : Service {
  explicit GuardedService(const std::vector<std::string>& home_options = {}) : Service(home_options) {
    // The model's entry in models.json points to this record by its absolute path, so both files
    // are needed for "cal-7b" to be usable.
    const fs::path record = dir / "records/cal-7b.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record) << R"({"schema": 3, "layout": {"amd_layers": 40}, "rpc_peer": null})";
    std::ofstream(home / "models.json")
        << ordered_json{{"schema", 1},
                        {"models", {{"cal-7b", {{"backend", "hip"}, {"record", record.string()}}}}}}
               .dump();
    support::write_knobs(home, R"({"owner_lifetime": 3})");
    std::lock_guard lock(handle->mutex);
    // Decimal 40 is 0x28, so the journal shows this provider as "0x0000000000000028" and its
    // session lives under devices/0000000000000028 in the home.
    handle->daemon.registry_id = 40;
    handle->daemon.selected_registry_id = 40;
    handle->daemon.live_registry = [] { return result::Result<std::string>(registry_plist()); };
  }

  // Like run, but with a free choice of model and with neither second stage nor configuration. The
  // op name decides whether devices are guarded, whatever the command does.
  worker::Reply guarded(std::string_view op, const std::optional<std::string>& model, const Argv& command) {
    std::lock_guard lock(handle->mutex);
    return worker::run_with_configuration(handle, handle->daemon, *lifecycle::lane("llm"), op, model,
                                          "operator", command, std::nullopt, std::nullopt);
  }

  // This journal sits under the home and not the daemon directory, because reservations are shared
  // by each daemon of that model home.
  std::vector<ordered_json> reservation_journal() const {
    return support::json_lines(home / "daemon/calibration-journal.jsonl");
  }
};

}  // namespace

TEST(WorkerRun, GuardedOperationsReserveNothingButTheirDevicesAndReleaseTheGuard) {
  GuardedService s;
  // The command is an ordinary stop; "metal.start" as the op is what brings in the guard and the
  // device list.
  auto metal = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
  ASSERT_TRUE(metal) << metal.error().message;
  const std::string op_id = (*metal)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const auto start = of_op(s.records(), op_id).front();
  EXPECT_EQ(start["device_ids"], (Argv{"metal:builtin"}));
  EXPECT_EQ(start["load_admission_schema"], 1);
  EXPECT_EQ(start["registry_id"], "0x0000000000000028");
  // The controller is known to every daemon of the model home; nothing was
  // reserved for a Metal start.
  const auto reservations = s.reservation_journal();
  // The loop below would pass on an empty journal, so there must first be something in it.
  ASSERT_FALSE(reservations.empty());
  for (const auto& r : reservations) EXPECT_NE(r["kind"], "calibration-reserved");

  // No model: refused after the guard was opened, which is given back.
  const auto before = s.records().size();
  auto no_model = s.guarded("calibration.run", std::nullopt, {s.script("llm"), "stop"});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().code, protocol::ErrorCode::INVALID_REQUEST);
  EXPECT_EQ(no_model.error().message, "model required");
  // Refused before the op-start, so the operation journal is as long as it was.
  EXPECT_EQ(s.records().size(), before);
  EXPECT_TRUE(calibration_reservation::Guard::open_with_pending(s.home, false));

  // A failed registry read refuses before anything is journalled.
  {
    std::lock_guard lock(s.handle->mutex);
    // Replaces the fixture registry with one that fails, under the mutex because requests read
    // this hook from the same daemon.
    s.handle->daemon.live_registry = [] {
      return result::Result<std::string>(result::fail("registry unreadable"));
    };
  }
  auto no_registry = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
  ASSERT_FALSE(no_registry);
  EXPECT_EQ(no_registry.error().code, protocol::ErrorCode::NOT_READY);
  EXPECT_EQ(no_registry.error().message, "registry unreadable");
  EXPECT_EQ(s.records().size(), before);
}

TEST(WorkerRun, ACalibrationThatCannotStartGivesItsDevicesBack) {
  GuardedService s;
  auto reply = s.guarded("calibration.run", "cal-7b", {(s.dir / "gone/native-hip/bin/tool").string()});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY);
  const auto records = s.records();
  ASSERT_EQ(records.size(), 2u);
  // A calibration takes the Mac's own GPU together with the selected Radeon, while the Metal start
  // above took the first alone.
  EXPECT_EQ(records[0]["device_ids"], (Argv{"metal:builtin", kRadeon}));
  EXPECT_EQ(records[1]["kind"], "op-end");
  const auto reservations = s.reservation_journal();
  ASSERT_GE(reservations.size(), 2u);
  // Counted from the end, because the controller's registration may come earlier in the same
  // journal.
  const auto& reserved = reservations[reservations.size() - 2];
  const auto& returned = reservations.back();
  EXPECT_EQ(reserved["kind"], "calibration-reserved");
  // The reservation uses the operation's id, which is what lets a record in one journal be matched
  // with the other.
  EXPECT_EQ(reserved["id"], records[0]["op_id"]);
  EXPECT_EQ(returned["kind"], "calibration-returned");
  // spawned false says that no process ever touched the GPUs, so the return needs no check that
  // they are stopped.
  EXPECT_EQ(returned["evidence"], (ordered_json{{"spawned", false}, {"error", reply.error().message}}));
  EXPECT_EQ(calibration_reservation::status(s.home), ordered_json::array());
}

TEST(WorkerRun, ACalibrationThatLeavesItsModelLoadedKeepsItsDevices) {
  GuardedService s;
  // A calibration whose command is a serve: it exits with 0 but leaves an owner with a loaded
  // model behind, so its success alone must not free the GPUs.
  auto reply = s.guarded("calibration.run", "cal-7b", {s.script("llm"), "serve", "cal-7b"});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const auto end = of_op(s.records(), op_id).back();
  EXPECT_EQ(end["rc"], 0);
  ASSERT_TRUE(end["active_tag"].is_string()) << slurp(s.daemon_dir / "ops" / (op_id + ".log"));

  const auto held = calibration_reservation::status(s.home);
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["id"], op_id);
  EXPECT_EQ(held[0]["state"], "retained");
  // The reservation is held under the tag of the loaded model, the same one the op-end reports, so
  // a later stop or recovery of that instance can be matched to it.
  EXPECT_EQ(held[0]["active_tag"], end["active_tag"]);

  // Its devices stay taken for the next calibration.
  auto again = s.guarded("calibration.run", "cal-7b", {s.script("llm"), "stop"});
  ASSERT_FALSE(again);
  // The second request needs the same devices, so a retained reservation blocks it just as a
  // running one would.
  EXPECT_EQ(again.error().code, protocol::ErrorCode::OPERATION_IN_PROGRESS);
}

TEST(WorkerStop, ATorchOwnerIsStoppedByTheBundleThatStartedIt) {
  support::TempDir other;
  fs::create_directories(other / "bundle");
  // A second, complete bundle at another path. `own` therefore exists but differs from the
  // configured script, while `gone` names a bundle that was not created.
  fs::copy(support::runtime_dir() / "native-hip", other / "bundle/native-hip", fs::copy_options::recursive);
  const std::string own = (other / "bundle/native-hip/torch/pimlax_torch_daily.py").string();
  const std::string gone = (other / "removed/native-hip/torch/pimlax_torch_daily.py").string();

  struct Case {
    std::string name;
    ordered_json session;     // null: no session file
    ordered_json serve_argv;  // null: no journalled serve
    const char* serve_lane;
    std::optional<Argv> argv;  // the stop command, or none for the configured one
    std::string refusal;
  };
  const ordered_json owner = {{"active", {{"tag", "T"}}}};
  ordered_json comfy = owner;
  comfy["comfy"] = {{"owner_pid", 1}};
  ordered_json vllm = owner;
  vllm["vllm"] = {{"model", "m"}};
  // A row with an empty refusal must start a stop. Where argv is also empty, the configured bundle
  // is expected, because no serve of this lane accounts for the owner.
  const std::vector<Case> cases = {
      {"no session", nullptr, nullptr, "torch", std::nullopt, ""},
      {"free lane", {{"active", nullptr}}, Argv{own, "serve"}, "torch", std::nullopt, ""},
      {"its serve's own script", owner, Argv{own, "serve"}, "torch", Argv{own, "stop"}, ""},
      {"ComfyUI part", comfy, Argv{own, "serve"}, "torch", Argv{own, "comfy", "stop"}, ""},
      {"a serve of another lane does not count", owner, Argv{own, "serve"}, "llm", std::nullopt, ""},
      {"serve without argv", owner, ordered_json::array(), "torch", std::nullopt,
       "started serve has no argv"},
      {"serve argv not text", owner, ordered_json::array({1}), "torch", std::nullopt,
       "started serve has no argv"},
      {"bundle gone", owner, Argv{gone, "serve"}, "torch", std::nullopt,
       gone + ": the bundle that started the active owner is gone; nothing stopped"},
      {"vLLM owner of unknown bundle", vllm, nullptr, "torch", std::nullopt,
       "this vLLM owner was not started by this daemon: its bundle is unknown, nothing stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    if (!c.session.is_null()) s.session("torch-session.json", c.session);
    // Null means that no serve was journalled, which differs from an empty array: that is a serve
    // whose argv cannot tell which bundle to use.
    if (!c.serve_argv.is_null()) {
      ordered_json serve = run_op_start("e0-1-1", c.serve_lane, "serve");
      serve["argv"] = c.serve_argv;
      s.append("op-start", serve);
      // The tag "T" is the link: the session's active owner has it too, and so this serve is
      // recognised as the one that started the owner.
      s.append("op-end",
               {{"op_id", "e0-1-1"}, {"rc", 0}, {"active_tag", "T"}, {"last_unloaded_tag", nullptr}});
    }
    // The lambda is called on the spot so that the lock ends with it; wait_for below takes the
    // mutex again.
    worker::Reply reply = [&] {
      std::lock_guard lock(s.handle->mutex);
      return worker::start(s.handle, s.handle->daemon, *lifecycle::lane("torch"), std::string("operator"));
    }();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY);
      EXPECT_EQ(reply.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string op_id = (*reply)["operation_id"];
    EXPECT_EQ((*reply)["lane"], "torch");
    EXPECT_EQ((*reply)["op"], "stop");
    ASSERT_TRUE(s.wait_for("op-end", op_id));
    const auto start = of_op(s.records(), op_id).front();
    EXPECT_EQ(start["by"], "operator");
    EXPECT_TRUE(start["model"].is_null());
    if (c.argv) {
      // The stop is put together from the serve's script: {own, "serve"} becomes {own, "stop"}, or
      // {own, "comfy", "stop"} when the session has a ComfyUI part.
      EXPECT_EQ(start["argv"], *c.argv);
    } else {
      const std::string first = start["argv"][0];
      // The configured script has the same path inside its bundle, so two checks are needed: not
      // the other copy, but still the torch script.
      EXPECT_NE(first, own);
      EXPECT_TRUE(first.ends_with("native-hip/torch/pimlax_torch_daily.py")) << first;
    }
  }
}

// With a selected provider the journalled stop command names it, as every
// lane command does.
TEST(WorkerStop, ATorchOwnerOfASelectedProviderIsStoppedWithItsRegistryId) {
  support::TempDir other;
  fs::create_directories(other / "bundle");
  fs::copy(support::runtime_dir() / "native-hip", other / "bundle/native-hip", fs::copy_options::recursive);
  const std::string own = (other / "bundle/native-hip/torch/pimlax_torch_daily.py").string();
  Service s;
  {
    std::lock_guard lock(s.handle->mutex);
    // 0x2a is written with sixteen hex digits, both in the devices directory below and in the
    // --registry-id argument.
    s.handle->daemon.registry_id = s.handle->daemon.selected_registry_id = 0x2a;
  }
  fs::create_directories(s.home / "devices/000000000000002a");
  // With a provider selected, the session is read from that provider's own directory and not from
  // the top of the home.
  s.session("devices/000000000000002a/torch-session.json",
            {{"active", {{"tag", "T"}}}, {"comfy", {{"owner_pid", 1}}}});
  ordered_json serve = run_op_start("e0-1-1", "torch", "serve");
  // The serve's argv already ends with the id, yet the expected stop has it once, after "comfy
  // stop".
  serve["argv"] = Argv{own, "serve", "--registry-id", "0x000000000000002a"};
  s.append("op-start", serve);
  s.append("op-end", {{"op_id", "e0-1-1"}, {"rc", 0}, {"active_tag", "T"}, {"last_unloaded_tag", nullptr}});
  worker::Reply reply = [&] {
    std::lock_guard lock(s.handle->mutex);
    return worker::start(s.handle, s.handle->daemon, *lifecycle::lane("torch"), std::nullopt);
  }();
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  EXPECT_EQ(of_op(s.records(), op_id).front()["argv"],
            (Argv{own, "comfy", "stop", "--registry-id", "0x000000000000002a"}));
}

TEST(WorkerRun, AServeAfterAPowerCycleRecoversTheRetainedCalibration) {
  GuardedService s;
  // A tool that claims the recovery directory it is given, as a new owner
  // does once it started.
  const fs::path tool =
      s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\ntouch \"$3/new-owner.started.json\"\n", 0755);
  // The tool is called with serve, --after-gpu-power-cycle and this path, so its $3 is this
  // directory and the marker lands here.
  const fs::path cycle = s.dir / "cycle";
  fs::create_directories(cycle);
  const fs::path scoped = s.home / "devices/0000000000000028";
  fs::create_directories(scoped);
  // Nothing is active, and the retired owner has the tag R. That has to equal the tag the
  // calibration below is retained under for the serve to recover it.
  std::ofstream(scoped / "session.json") << R"({"active": null, "retired": {"active": {"tag": "R"}}})";
  {
    // The guard is closed at the end of this block, before the serve opens it for its own
    // admission.
    auto guard = calibration_reservation::Guard::open_with_pending(s.home, false);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(
        guard->reserve("cal-1", {"metal:builtin", kRadeon}, s.home, "0x0000000000000028", *facts::boot()));
    ASSERT_TRUE(guard->retained("cal-1", "R"));
  }

  auto reply =
      s.guarded("serve", "cal-7b", {tool.string(), "serve", "--after-gpu-power-cycle", cycle.string()});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const auto start = of_op(s.records(), op_id).front();
  EXPECT_EQ(start["recovers_tag"], "R");
  // The marker was absent at the start and is there at the end. That difference shows this serve
  // claimed the cycle, where a marker already present would prove nothing.
  EXPECT_EQ(start["cycle_claimed_at_start"], false);
  EXPECT_EQ(start["device_ids"], (Argv{"metal:builtin", kRadeon}));
  EXPECT_EQ(calibration_reservation::status(s.home), ordered_json::array());
  const auto returned = s.reservation_journal().back();
  EXPECT_EQ(returned["kind"], "calibration-returned");
  // The evidence names the serve's operation, not the calibration's, and includes the retired part
  // of the session that justified the return.
  EXPECT_EQ(returned["evidence"], (ordered_json{{"operation_id", op_id},
                                                {"after_gpu_power_cycle", true},
                                                {"retired", {{"active", {{"tag", "R"}}}}}}));
}

// The same recovery against the stand-in runtime, which retires the owner
// the power cycle took down and claims the recovery directory the way the
// real tool does: a calibration left its model loaded, the cycle killed the
// owner, and the serve after it hands the retained GPUs back.
TEST(WorkerRun, AServeAfterAPowerCycleOfTheStandInRecoversTheRetainedCalibration) {
  GuardedService s;
  auto calibrated = s.guarded("calibration.run", "cal-7b", {s.script("llm"), "serve", "cal-7b"});
  ASSERT_TRUE(calibrated) << calibrated.error().message;
  ASSERT_TRUE(s.wait_for("op-end", (*calibrated)["operation_id"]));
  const auto held = calibration_reservation::status(s.home);
  ASSERT_EQ(held.size(), 1u) << held.dump();
  // Saved before the kill, because the serve moves this entry to the session's retired part, and
  // the returned evidence is compared with the whole of it.
  const auto lost = ordered_json::parse(slurp(s.home / "devices/0000000000000028/session.json"))["active"];
  ASSERT_EQ(held[0]["active_tag"], lost["tag"]);
  const pid_t owner = lost["owner_pid"].get<pid_t>();
  ASSERT_EQ(::kill(owner, SIGKILL), 0);  // the power cycle takes it down
  // SIGKILL takes effect some time after kill returns. Starting the serve sooner could still find
  // the old owner alive, which is not the state a power cycle leaves.
  while (worker::still_running({owner, std::nullopt, std::nullopt}))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const fs::path cycle = s.dir / "cycle";
  fs::create_directories(cycle);
  auto reply = s.guarded("serve", "cal-7b",
                         {s.script("llm"), "serve", "cal-7b", "--after-gpu-power-cycle", cycle.string()});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string op_id = (*reply)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", op_id));
  const auto start = of_op(s.records(), op_id).front();
  EXPECT_EQ(start["recovers_tag"], lost["tag"]);
  EXPECT_EQ(start["cycle_claimed_at_start"], false);
  EXPECT_TRUE(worker::cycle_claimed(cycle));
  EXPECT_EQ(calibration_reservation::status(s.home), ordered_json::array());
  const auto returned = s.reservation_journal().back();
  EXPECT_EQ(returned["kind"], "calibration-returned");
  EXPECT_EQ(returned["evidence"]["operation_id"], op_id);
  EXPECT_EQ(returned["evidence"]["after_gpu_power_cycle"], true);
  EXPECT_EQ(returned["evidence"]["retired"]["active"], lost);
  // The new owner ends with the test.
  const auto now = ordered_json::parse(slurp(s.home / "devices/0000000000000028/session.json"))["active"];
  // Checked first because the session may have no active owner, and then there is no pid to
  // signal.
  if (now.is_object()) ::kill(now["owner_pid"].get<pid_t>(), SIGTERM);
}

TEST(WorkerRun, RecoveryTagComesFromTheHomeSessionOnlyOnTheLlmLane) {
  struct Case {
    std::string name;
    const char* lane;
    bool flag_last;
    bool claimed_before;
    ordered_json recovers_tag;
    ordered_json claimed_at_start;
  };
  // The llm lane takes R from the retired part of the home's session, and the marker written
  // beforehand makes the claim true. On sd the same session yields no tag, but the directory is
  // still examined, hence false and not null. With the flag as last argument there is no directory
  // to examine, so both values are null.
  const std::vector<Case> cases = {
      {"llm takes the retired tag", "llm", false, true, "R", true},
      {"sd has none without an active tag", "sd", false, false, nullptr, false},
      {"flag without a directory", "llm", true, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedService s;
    const fs::path tool = s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\n", 0755);
    const fs::path cycle = s.dir / "cycle";
    fs::create_directories(cycle);
    if (c.claimed_before) s.dir.write("cycle/new-owner.started.json", "{}");
    const fs::path scoped = s.home / "devices/0000000000000028";
    fs::create_directories(scoped);
    std::ofstream(scoped / "session.json") << R"({"active": null, "retired": {"active": {"tag": "R"}}})";
    Argv command{tool.string(), "serve", "--after-gpu-power-cycle"};
    // Leaving the path out makes the flag the final argument, which the code must accept without
    // reading past the end.
    if (!c.flag_last) command.push_back(cycle.string());
    worker::Reply reply = [&] {
      std::lock_guard lock(s.handle->mutex);
      return worker::run_with_configuration(s.handle, s.handle->daemon, *lifecycle::lane(c.lane), "serve",
                                            "cal-7b", std::nullopt, command, std::nullopt, std::nullopt);
    }();
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string op_id = (*reply)["operation_id"];
    ASSERT_TRUE(s.wait_for("op-end", op_id));
    const auto start = of_op(s.records(), op_id).front();
    EXPECT_EQ(start["recovers_tag"], c.recovers_tag);
    EXPECT_EQ(start["cycle_claimed_at_start"], c.claimed_at_start);
    // Schema 1 holds on both lanes, so it is the serve that is admitted under the guard, whatever
    // becomes of the recovery tag.
    EXPECT_EQ(start["load_admission_schema"], 1);
  }
}

TEST(WorkerFinished, AFailedCalibrationThatChangedNothingIsReturnedOnlyOnAStoppedStatus) {
  struct Case {
    std::string name;
    bool gpu_present;
    std::string last_kind;
  };
  // The tool fails in both rows and leaves no loaded model. What differs is whether the GPU can be
  // seen, and only a seen, idle GPU counts as stopped.
  const std::vector<Case> cases = {
      {"stopped status of the same provider", true, "calibration-returned"},
      {"GPU gone: not stopped", false, "calibration-retained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the home the same cdhash that the observation below reports, so the driver matches and
    // the GPU's presence decides the result.
    GuardedService s({"--dext-cdhash", "abc"});
    {
      std::lock_guard lock(s.handle->mutex);
      s.handle->daemon.observe = [gpu = c.gpu_present](const ordered_json&, const ordered_json&,
                                                       std::optional<std::uint64_t>) {
        // Starts from an empty observation; with gpu_present false the gpu part is left as
        // constructed, which stands for a missing device.
        facts::Observation o;
        o.dext = {{"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
        if (gpu)
          o.gpu = {{"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
        return o;
      };
    }
    const fs::path tool = s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\nexit 1\n", 0755);
    auto reply = s.guarded("calibration.run", "cal-7b", {tool.string(), "calibrate"});
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string op_id = (*reply)["operation_id"];
    ASSERT_TRUE(s.wait_for("op-end", op_id));
    // The settlement runs under the mutex right after the op-end.
    std::lock_guard lock(s.handle->mutex);
    const auto last = s.reservation_journal().back();
    EXPECT_EQ(last["kind"], c.last_kind);
    EXPECT_EQ(last["id"], op_id);
    if (c.last_kind == "calibration-returned") {
      // last_unloaded is null because the failed tool unloaded nothing; the return rests on
      // checked_stopped.
      EXPECT_EQ(
          last["evidence"],
          (ordered_json{{"operation_id", op_id}, {"last_unloaded", nullptr}, {"checked_stopped", true}}));
    } else {
      // No model was loaded, so there is no tag to retain it under. The next test shows how such a
      // reservation is let go.
      EXPECT_TRUE(last["active_tag"].is_null());
    }
  }
}

// A calibration retained under no tag (its end found no loaded model but the
// GPU did not read stopped) is held by nothing anyone can name: the next
// checked stop of its lane returns it, with that stop's evidence.
TEST(WorkerFinished, ACalibrationRetainedUnderNoTagIsReturnedByTheNextCheckedStopOfItsLane) {
  GuardedService s({"--dext-cdhash", "abc"});
  // Shared with the observation hook, so the GPU can be missing while the calibration ends and
  // reappear for the stops that follow.
  auto gpu_present = std::make_shared<bool>(false);
  {
    std::lock_guard lock(s.handle->mutex);
    s.handle->daemon.observe = [gpu_present](const ordered_json&, const ordered_json&,
                                             std::optional<std::uint64_t>) {
      facts::Observation o;
      o.dext = {{"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
      if (*gpu_present)
        o.gpu = {{"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
      return o;
    };
  }
  const fs::path tool = s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\nexit 1\n", 0755);
  auto reply = s.guarded("calibration.run", "cal-7b", {tool.string(), "calibrate"});
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string cal_id = (*reply)["operation_id"];
  ASSERT_TRUE(s.wait_for("op-end", cal_id));
  {
    // The settlement follows the op-end under the same mutex, so taking it here waits until the
    // reservation has reached its settled state.
    std::lock_guard lock(s.handle->mutex);
    const auto held = calibration_reservation::status(s.home);
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_EQ(held[0]["state"], "retained");
    EXPECT_TRUE(held[0]["active_tag"].is_null());
  }

  // A stop that fails is no evidence; one that succeeds on a stopped GPU is.
  struct Step {
    const char* name;
    const char* script;
    std::size_t held_after;
  };
  // Both steps act on the same reservation, so the order matters: the failed stop must leave it
  // held for the successful one to return.
  const Step steps[] = {{"failed stop", "#!/bin/sh\nexit 3\n", 1u},
                        {"checked stop", "#!/bin/sh\nexit 0\n", 0u}};
  *gpu_present = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const fs::path stop = s.dir.write(std::string("bundle/native-hip/bin/") + step.name, step.script, 0755);
    // A plain stop with no calibration id in it; it is tied to the reservation by its lane.
    auto stopping = s.run("stop", {stop.string(), "stop"});
    ASSERT_TRUE(stopping) << stopping.error().message;
    const std::string stop_id = (*stopping)["operation_id"];
    ASSERT_TRUE(s.wait_for("op-end", stop_id));
    std::lock_guard lock(s.handle->mutex);
    EXPECT_EQ(calibration_reservation::status(s.home).size(), step.held_after);
    if (step.held_after == 0) {
      const auto last = s.reservation_journal().back();
      EXPECT_EQ(last["kind"], "calibration-returned");
      EXPECT_EQ(last["id"], cal_id);
      // The record's id is the calibration's, while the evidence names the stop, so the journal
      // shows which operation freed the devices.
      EXPECT_EQ(last["evidence"]["operation_id"], stop_id);
      EXPECT_EQ(last["evidence"]["checked_stopped"], true);
    }
  }
}

TEST(WorkerFinished, AServeRecordsWhatBecameOfItsSourceAndCarriesOutADeferredStop) {
  struct Case {
    std::string name;
    ordered_json result;
    bool claim;
    bool deferred;
    std::vector<std::string> kinds;  // after op-end and state
  };
  // The exit code comes first: a ready serve has consumed its source. After a failure the claim
  // marker decides, since with it the source can no longer be used and without it the source was
  // left alone, so nothing is recorded.
  const std::vector<Case> cases = {
      {"ready serve consumed its source", 0, true, false, {"consumed"}},
      {"failed serve with a claimed source", 1, true, false, {"source-lost"}},
      {"failed serve without a claim", 1, false, false, {}},
      {"ready serve with a stop deferred", 0, false, true, {"consumed", "op-start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    // The claim marker is looked for beside the socket, so this directory stands for the old
    // broker's state directory.
    const fs::path socket = s.dir / "old/control.sock";
    fs::create_directories(socket.parent_path());
    if (c.claim) s.dir.write("old/warm-reload.claim", "");
    ordered_json start = run_op_start("e0-1-1", "llm", "serve");
    start["source_tag"] = "S";
    start["source_socket"] = socket.string();
    s.append("op-start", start);
    if (c.deferred) s.append("stop-deferred", {{"op_id", "e0-1-1"}});
    worker::finished(s.handle, "e0-1-1", c.result);

    auto records = s.records();
    // Searched for instead of indexed, because the row with a deferred stop has one more record
    // before the op-end.
    std::size_t end = 0;
    while (end < records.size() && records[end]["kind"] != "op-end") ++end;
    ASSERT_LT(end + 1, records.size());
    EXPECT_EQ(records[end + 1]["kind"], "state");
    // Collected up to the first new op-start. The stop it begins runs at its own pace, so how many
    // of its records are in the copy is a matter of timing.
    std::vector<std::string> kinds;
    // A new operation's own records follow its op-start.
    for (std::size_t i = end + 2; i < records.size() && (kinds.empty() || kinds.back() != "op-start"); ++i)
      kinds.push_back(records[i]["kind"]);
    EXPECT_EQ(kinds, c.kinds);
    for (std::size_t i = end + 2; i < records.size(); ++i) {
      const auto& r = records[i];
      if (r["kind"] == "consumed") {
        EXPECT_EQ(r, (ordered_json{{"source_tag", "S"},
                                   {"by", nullptr},
                                   {"seq", r["seq"]},
                                   {"at", r["at"]},
                                   {"kind", "consumed"}}));
      }
      if (r["kind"] == "source-lost") {
        EXPECT_EQ(r["op_id"], "e0-1-1");
      }
      if (r["kind"] == "op-start") {
        // The deferred stop runs as an operation of its own, for nobody.
        EXPECT_EQ(r["op"], "stop");
        EXPECT_EQ(r["lane"], "llm");
        EXPECT_TRUE(r["by"].is_null());
        // Waits for the stop to finish, so its worker is not left running while the service and
        // its directory are taken down.
        ASSERT_TRUE(s.wait_for("op-end", r["op_id"]));
      }
    }
  }
}

// A stop deferred during a serve that became ready is dropped, with the
// reason, when the provider cannot be selected or the stop cannot start.
TEST(WorkerFinished, ADeferredStopThatCannotBeStartedIsDroppedWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> config;
    std::string reason;
  };
  // The three rows fail at successive points: the selection's value is not understood, a valid
  // selection needs a registry that cannot be read, and a stop with no bundle has no command to
  // run.
  const std::vector<Case> cases = {
      {"selection unreadable", [](ordered_json& c) { c["device_selection"] = 5; },
       "unknown device_selection 5"},
      {"selection refused", [](ordered_json& c) { c["device_selection"] = "board"; }, "registry unreadable"},
      {"the stop cannot start", [](ordered_json& c) { c.erase("bundle"); },
       "config.json: no bundle configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    // Changed on disk after the daemon was opened, so the completion has to read the configuration
    // again for the row to have an effect.
    auto config = ordered_json::parse(slurp(s.home / "config.json"));
    c.config(config);
    std::ofstream(s.home / "config.json", std::ios::trunc) << config.dump();
    {
      std::lock_guard lock(s.handle->mutex);
      // Installed for each row, though it becomes the reason only where "board" makes the
      // completion look up the provider.
      s.handle->daemon.live_registry = [] {
        return result::Result<std::string>(result::fail("registry unreadable"));
      };
    }
    s.append("op-start", run_op_start("e0-1-1", "llm", "serve"));
    s.append("stop-deferred", {{"op_id", "e0-1-1"}});
    worker::finished(s.handle, "e0-1-1", 0);

    const auto records = s.records();
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[2]["kind"], "op-end");
    EXPECT_EQ(records[3]["kind"], "state");
    const auto& dropped = records[4];
    // seq is 5 because op-start, stop-deferred, op-end and state took 1 to 4. The drop comes last,
    // after the serve itself has been closed as a success.
    EXPECT_EQ(dropped, (ordered_json{{"op_id", "e0-1-1"},
                                     {"reason", c.reason},
                                     {"seq", 5},
                                     {"at", dropped["at"]},
                                     {"kind", "stop-dropped"}}));
    EXPECT_EQ(records.size(), 5u) << "no stop was started";
  }
}

TEST(WorkerRun, ACalibrationWhoseStartCannotBeJournalledGivesItsDevicesBack) {
  GuardedService s;
  {
    std::lock_guard lock(s.handle->mutex);
    // Refuses the op-start too, unlike the writer in the full disk test above, so the run must be
    // called off before any process is started.
    s.handle->daemon.journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
  }
  auto reply = s.guarded("calibration.run", "cal-7b", {s.script("llm"), "stop"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY);
  // A refused op-start is not kept for later, even in memory: the caller is told the operation did
  // not start, so no trace of a start may appear.
  EXPECT_TRUE(s.records().empty());
  const auto reservations = s.reservation_journal();
  ASSERT_GE(reservations.size(), 2u);
  // The devices are reserved before the op-start is journalled, which is why a failure at that
  // point has something to give back.
  EXPECT_EQ(reservations[reservations.size() - 2]["kind"], "calibration-reserved");
  EXPECT_EQ(reservations.back()["kind"], "calibration-returned");
  EXPECT_EQ(reservations.back()["evidence"],
            (ordered_json{{"spawned", false}, {"error", reply.error().message}}));
  EXPECT_EQ(calibration_reservation::status(s.home), ordered_json::array());
}

// A disk that refuses every write of a "calibration-returned" record, until
// it has room again.
struct ReturnsRefused : durable::Disk {
  std::atomic<bool> full{true};
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // Matches on the text being written, so reservations and other records still reach the disk
    // and the return alone fails.
    if (full && std::string_view(static_cast<const char*>(data), size).find("\"calibration-returned\"") !=
                    std::string_view::npos) {
      errno = ENOSPC;
      return -1;
    }
    return Disk::write(fd, data, size);
  }
  // Declared last so that `full` is ready when the disk is put in place, and still exists when
  // this member is destroyed.
  durable::ScopedDisk installed{*this};
};

namespace {

// The selected GPU reads stopped, so a calibration's end may return it;
// with `start_refused` the operation journal refuses every write, so no
// run's start is journalled.
void stopped_gpu(GuardedService& s, bool start_refused) {
  std::lock_guard lock(s.handle->mutex);
  s.handle->daemon.observe = [](const ordered_json&, const ordered_json&, std::optional<std::uint64_t>) {
    facts::Observation o;
    // The cdhash has to equal the --dext-cdhash that callers give the home; otherwise the lane
    // would not read as stopped, whatever the GPU part says.
    o.dext = {{"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
    o.gpu = {{"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
    return o;
  };
  // Writes through the journal's own writer, so the reservation journal, a different file, is not
  // affected by this.
  if (start_refused)
    s.handle->daemon.journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
}

}  // namespace

// A return that cannot be written leaves the reservation held and says so,
// whether the run never started or it ended.
TEST(WorkerRun, AReturnThatCannotBeWrittenIsSaidAndLeavesTheReservationHeld) {
  struct Case {
    std::string name;
    bool start_journalled;
  };
  // The two rows reach the return by different ways: one from the failed start, before the caller
  // has its answer, the other from the completion after the tool's exit.
  const std::vector<Case> cases = {
      {"the start cannot be journalled", false},
      {"the run ends", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedService s({"--dext-cdhash", "abc"});
    stopped_gpu(s, !c.start_journalled);
    // Put in place after the home was built and before the run, and destroyed ahead of the
    // service.
    ReturnsRefused disk;
    testing::internal::CaptureStderr();
    const fs::path tool = s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\nexit 1\n", 0755);
    auto reply = s.guarded("calibration.run", "cal-7b", {tool.string(), "calibrate"});
    if (c.start_journalled) {
      ASSERT_TRUE(reply) << reply.error().message;
      ASSERT_TRUE(s.wait_for("op-end", (*reply)["operation_id"]));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        said.find("calibration return remains unconfirmed: " +
                  (s.home / "daemon/calibration-journal.jsonl").string() + ": No space left on device\n"),
        std::string::npos)
        << said;
    const auto held = calibration_reservation::status(s.home);
    ASSERT_EQ(held.size(), 1u) << held.dump();
    // Still "running", as when it was reserved: a return that did not reach the disk changes
    // nothing in the reservation.
    EXPECT_EQ(held[0]["state"], "running");
  }
}

// A return whose record the full disk refused is kept, not dropped: the
// reservation stays held (never let go without its record) until the disk
// has room, and the next request after that writes it, so the GPU is free
// without a restart.
TEST(WorkerRun, AReturnThatCannotBeWrittenIsKeptAndWrittenByTheNextRequest) {
  struct Case {
    std::string name;
    bool start_journalled;
    ordered_json evidence;  // of the written return; "operation_id" is filled in
  };
  // The evidence differs with the way the run ended. Values known only at run time, the operation
  // id and the error text, are filled in before the comparison.
  const std::vector<Case> cases = {
      {"the run ends",
       true,
       {{"operation_id", nullptr}, {"last_unloaded", nullptr}, {"checked_stopped", true}}},
      {"the start cannot be journalled", false, {{"spawned", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedService s({"--dext-cdhash", "abc"});
    stopped_gpu(s, !c.start_journalled);
    ReturnsRefused disk;
    int next = 0;
    // Goes through the request handler, since it is the handling of a request that tries a kept
    // return again. Each request gets a new id: k1, k2 and so on.
    const auto ask = [&](const std::string& op) {
      protocol::Request request;
      request.kind = "request";
      request.id = "k" + std::to_string(++next);
      request.op = op;
      return handler::handle(*s.handle, request);
    };
    const auto held = [&] { return ask("calibration.status")["result"]["calibration_reservations"]; };

    const fs::path tool = s.dir.write("bundle/native-hip/bin/tool", "#!/bin/sh\nexit 1\n", 0755);
    auto reply = s.guarded("calibration.run", "cal-7b", {tool.string(), "calibrate"});
    std::string op_id;
    if (c.start_journalled) {
      ASSERT_TRUE(reply) << reply.error().message;
      op_id = (*reply)["operation_id"];
      ASSERT_TRUE(s.wait_for("op-end", op_id));
    } else {
      ASSERT_FALSE(reply);
      std::lock_guard lock(s.handle->mutex);
      // Gives the journal its normal writing back, or the Metal start at the end could not be
      // journalled either.
      s.handle->daemon.journal.set_writer({});
      // The failed start returns no operation id. The refused return left the reserved record as
      // the last line, so the id is taken from there.
      op_id = s.reservation_journal().back()["id"];
    }

    // Still full: each request tries again, and the GPU stays held.
    for (int round = 0; round < 2; ++round) {
      // This status request is itself one of the attempts: it tries the write, fails, and must
      // still report the device as held.
      const auto still = held();
      ASSERT_EQ(still.size(), 1u) << still;
      EXPECT_EQ(still[0]["state"], "running");
      EXPECT_EQ(still[0]["id"], op_id);
    }
    // A load on one of its GPUs (the Mac's) is refused until then.
    auto refused = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This GPU is reserved for calibration; wait for checked return before Load.");

    // Room again: the next request writes the return before it is answered.
    disk.full = false;
    EXPECT_EQ(held(), ordered_json::array());
    const auto returned = s.reservation_journal().back();
    EXPECT_EQ(returned["kind"], "calibration-returned");
    EXPECT_EQ(returned["id"], op_id);
    // Only placeholders the row has are filled: operation_id for a run that ended, the error for
    // one that never started.
    ordered_json evidence = c.evidence;
    if (evidence.contains("operation_id")) evidence["operation_id"] = op_id;
    if (evidence.contains("spawned")) evidence["error"] = returned["evidence"]["error"];
    EXPECT_EQ(returned["evidence"], evidence);
    std::size_t returns = 0;
    // Each comparison adds 1 or 0. One in total shows that the failed attempts left no duplicate
    // behind.
    for (const auto& r : s.reservation_journal()) returns += r["kind"] == "calibration-returned";
    EXPECT_EQ(returns, 1u) << "written once";

    // The same request that was refused above now succeeds, so the return freed the devices in the
    // running daemon.
    auto again = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(s.wait_for("op-end", (*again)["operation_id"]));
  }
}

// A stop of the service between reserving a calibration's GPUs and
// journalling its start, or between its end and the settlement of its
// reservation, leaves a running reservation nobody would ever return: the
// restart settles those of this controller and nothing else.
TEST(WorkerStartup, CalibrationsAStopLeftHeldAreSettledAtTheRestart) {
  struct Case {
    std::string name;
    bool gpu_present;
    std::string ended_kind;  // what becomes of the calibration that ended
  };
  const std::vector<Case> cases = {
      {"the lane checks stopped", true, "calibration-returned"},
      {"the GPU is gone: not stopped", false, "calibration-retained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedService s({"--dext-cdhash", "abc"});
    // Held for the whole case, because the settlement takes the daemon by plain reference and the
    // appends below go straight to its journal.
    std::lock_guard lock(s.handle->mutex);
    Daemon& d = s.handle->daemon;
    d.observe = [gpu = c.gpu_present](const ordered_json&, const ordered_json&,
                                      std::optional<std::uint64_t>) {
      facts::Observation o;
      o.dext = {{"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
      if (gpu)
        o.gpu = {{"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
      return o;
    };
    const ordered_json registry = "0x0000000000000028";
    const std::string boot = *facts::boot();
    // Another controller of the model home runs one of them.
    const fs::path other = s.dir / "other/journal.jsonl";
    fs::create_directories(other.parent_path());
    std::ofstream(other)
        << ordered_json{{"op_id", "e9-3"}, {"op", "calibration.run"}, {"seq", 1}, {"kind", "op-start"}}.dump()
        << "\n";
    {
      // Scoped so that the guard is closed again before the settlement, which has to open the
      // reservations itself.
      auto guard = calibration_reservation::Guard::open_with_pending(s.home, false);
      ASSERT_TRUE(guard) << guard.error();
      ASSERT_TRUE(guard->register_controller(s.daemon_dir / "journal.jsonl"));
      ASSERT_TRUE(guard->register_controller(other));
      // Each id gets a device of its own, such as dev-e1-1, because two reservations on the same
      // device would refuse each other.
      for (const char* id : {"e1-1", "e1-2", "e9-3", "e1-4"})
        ASSERT_TRUE(guard->reserve(id, {std::string("dev-") + id}, s.home, registry, boot));
      // Another home's and another boot's are not this controller's.
      ASSERT_TRUE(guard->reserve("e1-5", {"dev-5"}, s.dir / "elsewhere", registry, boot));
      ASSERT_TRUE(guard->reserve("e1-6", {"dev-6"}, s.home, registry, "another-boot"));
    }
    // Writes an op-start with the registry id filled in, so the settlement can match the run to
    // the provider its reservation was made for.
    auto start = [&](const char* id) {
      auto record = run_op_start(id, "llm", "calibration.run");
      record["registry_id"] = registry;
      ASSERT_TRUE(d.journal.append("op-start", record));
    };
    start("e1-2");
    ASSERT_TRUE(d.journal.append("op-end", {{"op_id", "e1-2"}, {"rc", 0}}));
    start("e1-4");  // still in flight: its watcher's

    worker::settle_interrupted_calibrations(d);

    std::vector<std::string> live;
    for (const auto& held : calibration_reservation::status(s.home)) live.push_back(held["id"]);
    // Four stay whatever the GPU says: e1-4 is in flight, e1-5 belongs to another home, e1-6 to
    // another boot, and e9-3 is in the other controller's journal. e1-1 has no op-start anywhere,
    // so it is returned in both rows.
    std::vector<std::string> expected{"e1-4", "e1-5", "e1-6", "e9-3"};
    // e1-2 is the one the GPU decides. It sorts before e1-4, so putting it in front keeps the list
    // in the order the sort below gives.
    if (c.ended_kind == "calibration-retained") expected.insert(expected.begin(), "e1-2");
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, expected);
    // Keyed by reservation id; a size of 2 means that e1-1 and e1-2 were settled and no other
    // reservation was touched.
    std::map<std::string, ordered_json> settled;
    for (const auto& r : s.reservation_journal())
      if (r["kind"] == "calibration-returned" || r["kind"] == "calibration-retained") settled[r["id"]] = r;
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled["e1-1"]["kind"], "calibration-returned");
    EXPECT_EQ(settled["e1-1"]["evidence"],
              (ordered_json{{"spawned", false}, {"error", "its op-start was never journalled"}}));
    EXPECT_EQ(settled["e1-2"]["kind"], c.ended_kind);
    if (c.ended_kind == "calibration-returned")
      EXPECT_EQ(
          settled["e1-2"]["evidence"],
          (ordered_json{{"operation_id", "e1-2"}, {"last_unloaded", nullptr}, {"checked_stopped", true}}));
    else
      EXPECT_TRUE(settled["e1-2"]["active_tag"].is_null());
  }
}

namespace {

// What this process has read so far through read(2) and its kin, from every
// thread.
std::uint64_t bytes_read() {
  // Linux counts in rchar the bytes handed over by read calls, cached or not, so a second reading
  // of a file shows up in full. For "rchar: 5120" the text after the six characters of the label
  // is parsed to 5120; without such a line the result is 0.
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A journal file as a long-lived controller leaves it: `operations` ended
// operations, each an op-start, op-pid, op-end and state record, then
// `tail`, numbered on. The four records of an operation are built once with
// placeholders and filled in as text: building each of the thousands of
// records as JSON costs the unoptimised, sanitized test program most of its
// time, and only the journal's size and lines matter here.
std::uintmax_t write_long_journal(const fs::path& path, int operations,
                                  const std::vector<ordered_json>& tail) {
  fs::create_directories(path.parent_path());
  // Completes a record as the journal would, with seq, at and kind after its own fields, and makes
  // a line of it.
  const auto line = [](ordered_json record, const char* kind, const ordered_json& seq,
                       const ordered_json& at) {
    record["seq"] = seq;
    record["at"] = at;
    record["kind"] = kind;
    return record.dump() + "\n";
  };
  // The seq and at marks include their quotes, so replacing them turns a JSON string into a
  // number: "seq":"@seq@" becomes "seq":12. The op_id mark has no quotes, so the id stays a
  // string.
  const std::string op_mark = "@op_id@", seq_mark = "\"@seq@\"", at_mark = "\"@at@\"";
  std::vector<std::string> operation;
  {
    auto start = run_op_start(op_mark, "llm", "serve");
    start["device_ids"] = Argv{"pci:1002:7551:9:0:0"};
    const ordered_json seq = "@seq@", at = "@at@";
    operation.push_back(line(start, "op-start", seq, at));
    operation.push_back(line({{"op_id", op_mark}, {"pid", 4242}}, "op-pid", seq, at));
    operation.push_back(
        line({{"op_id", op_mark}, {"rc", 0}, {"active_tag", nullptr}, {"last_unloaded_tag", nullptr}},
             "op-end", seq, at));
    operation.push_back(
        line({{"files", {{"config.json", "4aa3e4b34416e6c9"}, {"models.json", "4aa3e4b34416e6c9"}}}}, "state",
             seq, at));
  }
  std::string text;
  std::uint64_t seq = 0;
  for (int i = 0; i < operations; ++i) {
    // The long prefix keeps these ids apart from short ones such as e1-2, which tests add in the
    // tail.
    const std::string op_id = "e1700000000-7-" + std::to_string(i);
    for (const auto& pattern : operation) {
      // Operation i, counted from 0, takes numbers 4i+1 to 4i+4. 5000 operations therefore end at
      // 20000, and a tail begins at 20001.
      ++seq;
      const std::pair<const std::string*, std::string> fills[] = {
          {&op_mark, op_id}, {&seq_mark, std::to_string(seq)}, {&at_mark, std::to_string(1700000000 + seq)}};
      // Works on a copy, so the pattern keeps its marks for the next operation. The search goes on
      // behind each inserted value and does not scan it again.
      std::string filled = pattern;
      for (const auto& [mark, value] : fills)
        for (auto at = filled.find(*mark); at != std::string::npos;
             at = filled.find(*mark, at + value.size()))
          filled.replace(at, mark->size(), value);
      text += filled;
    }
  }
  for (const auto& record : tail) {
    ++seq;
    text += line(record, record["kind"].get<std::string>().c_str(), seq, 1700000000 + seq);
  }
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  // Closed before the size is taken, since buffered text would not be counted yet.
  out.close();
  return fs::file_size(path);
}

// Puts the kind into the fields, so the tail is one list of records of different kinds; the writer
// takes it out again to complete the line.
ordered_json tail_record(const char* kind, ordered_json fields) {
  fields["kind"] = kind;
  return fields;
}

}  // namespace

// A restart after a stop during a calibration asks the journals' indexes
// which of its runs were journalled; it does not read their records, so the
// restart costs no more on a long journal than a normal start.
TEST(WorkerStartup, TheRestartAsksTheJournalsIndexesRatherThanReadingThem) {
  GuardedService s({"--dext-cdhash", "abc"});
  // Held throughout, as the settlement and the hook both work on the daemon itself. The test reads
  // the reservation journal from its file, which does not need this mutex.
  std::lock_guard lock(s.handle->mutex);
  Daemon& d = s.handle->daemon;
  // The GPU is gone: an ended calibration is retained, not returned.
  d.observe = [](const ordered_json&, const ordered_json&, std::optional<std::uint64_t>) {
    facts::Observation o;
    o.dext = {{"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
    return o;
  };
  const ordered_json registry = "0x0000000000000028";
  // Builds the op-start of a calibration on this provider; whether an op-end follows it in the
  // tail makes it ended or in flight.
  auto calibration = [&](const char* id) {
    auto start = run_op_start(id, "llm", "calibration.run");
    start["registry_id"] = registry;
    return tail_record("op-start", start);
  };
  const fs::path own = s.daemon_dir / "journal.jsonl";
  const auto own_size =
      write_long_journal(own, 5000,
                         {calibration("e1-2"), tail_record("op-end", {{"op_id", "e1-2"}, {"rc", nullptr}}),
                          calibration("e1-4")});
  const fs::path other = s.dir / "other/journal.jsonl";
  const auto other_size = write_long_journal(other, 5000, {calibration("e9-3")});
  // The file was replaced beneath the daemon, so its journal is opened anew. This reads the whole
  // file once, and therefore happens before the measurement starts.
  auto reopened = journal::Journal::open_with(own, true);
  ASSERT_TRUE(reopened) << reopened.error();
  d.journal = std::move(reopened).value();
  {
    auto guard = calibration_reservation::Guard::open_with_pending(s.home, false);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(guard->register_controller(own));
    ASSERT_TRUE(guard->register_controller(other));
    for (const char* id : {"e1-1", "e1-2", "e9-3", "e1-4"})
      ASSERT_TRUE(guard->reserve(id, {std::string("dev-") + id}, s.home, registry, *facts::boot()));
  }

  const auto before = bytes_read();
  worker::settle_interrupted_calibrations(d);
  // The quarter of its own journal is headroom for small reads such as the reservation journal.
  // Reading its own journal again as well would add all of own_size and break the bound.
  const auto read = bytes_read() - before;
  // The other controller's journal is indexed once (its size); this
  // daemon's own is not read again at all.
  EXPECT_LT(read, other_size + own_size / 4)
      << "own journal " << own_size << " B, other " << other_size << " B";

  std::vector<std::string> live;
  for (const auto& held : calibration_reservation::status(s.home)) live.push_back(held["id"]);
  std::sort(live.begin(), live.end());
  // The one never journalled is returned; the ended one is settled (here
  // retained: the GPU does not read stopped); the rest run on.
  EXPECT_EQ(live, (std::vector<std::string>{"e1-2", "e1-4", "e9-3"}));
  // e1-1 was returned earlier in the same pass, so the last line is the settlement of e1-2.
  const auto last = s.reservation_journal().back();
  EXPECT_EQ(last["kind"], "calibration-retained");
  EXPECT_EQ(last["id"], "e1-2");
}

// An admission reads the journals of the model home's controllers through
// the indexes the daemon keeps: its own from memory, another's once until
// that file changes.
TEST(WorkerRun, AnAdmissionDoesNotReadTheControllersJournalsAgain) {
  GuardedService s;
  // Not registered by hand, unlike in the restart tests: the refusal at the end shows that an
  // admission takes this journal into account from its place under the home.
  const auto other_size = write_long_journal(s.home / "ctl/c1/journal.jsonl", 5000, {});
  std::uintmax_t own_size = 0;
  {
    std::lock_guard lock(s.handle->mutex);
    const fs::path own = s.daemon_dir / "journal.jsonl";
    own_size = write_long_journal(own, 5000, {});
    // Opening reads the daemon's own journal in full and builds its index; from here on admissions
    // should use that index.
    auto reopened = journal::Journal::open_with(own, true);
    ASSERT_TRUE(reopened) << reopened.error();
    s.handle->daemon.journal = std::move(reopened).value();
  }
  // Only the admission is measured, not the wait for its end.
  std::uint64_t read = 0;
  // Measures one admission. The count is taken as soon as the reply is there, and the operation is
  // then waited out so the next admission does not find it in flight.
  const auto admit = [&] {
    const auto before = bytes_read();
    auto reply = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
    read = bytes_read() - before;
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(s.wait_for("op-end", (*reply)["operation_id"]));
  };
  // The first call may read the other journal to index it. The second overwrites `read`, so the
  // bound below judges an admission with both indexes in place.
  admit();
  admit();
  // An eighth of both files together: far less than reading either of these similarly long
  // journals again, yet enough for the small files an admission does read.
  EXPECT_LT(read, (own_size + other_size) / 8)
      << "own journal " << own_size << " B, other " << other_size << " B";

  // Another controller's journal that changed is read again: a Load it has
  // in flight on the target refuses.
  auto start = run_op_start("e5-1", "llm", "metal.start");
  start["device_ids"] = Argv{"metal:builtin"};
  // Follows the 4 times 5000 records already in the file. No op-end comes after it, so this Load
  // counts as in flight.
  start["seq"] = 20001;
  start["at"] = 1;
  start["kind"] = "op-start";
  std::ofstream(s.home / "ctl/c1/journal.jsonl", std::ios::app) << start.dump() << "\n";
  // Needs metal:builtin, the device the appended Load names. The refusal shows that the grown file
  // was noticed and its kept index was not relied on.
  auto refused = s.guarded("metal.start", "cal-7b", {s.script("llm"), "stop"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a target GPU Load is already admitted; wait for checked stop");
}
