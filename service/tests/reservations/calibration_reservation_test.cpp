/*
 * Exercises the journal of GPU reservations and the checks built on it, from the lock and
 * pending-return file around the journal, through the replay of its records into live
 * reservations, to the target GPUs of a command and the refusal when one is in use. A test
 * prepares journals, settings or session files in a temporary home, calls the reservation code and
 * compares the result or refusal text with what it expects. The JSON builders feed both direct
 * replay through project and the files that a Guard reads on opening. A Guard keeps its lock for
 * as long as it lives, so the braces and moves around Guards decide when the next open can
 * succeed.
 */
#include "reservations/calibration_reservation.h"
#include "reservations/gpu_targets.h"
#include "reservations/idle_admission.h"
#include "reservations/projection.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/timing.h"
#include "store/catalog.h"
#include "support/fake_host.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Held as std::string so that the texts compare directly with error() and can also stand as JSON
// values, as kPending does in the status check.
const std::string kBusy(cr::kBusy);
const std::string kPending(cr::kPendingReturn);

// A steady clock is used because the limits below are elapsed times, which an adjustment of the
// wall clock during the test would distort.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) { return support::slurp(path); }

// Holds a Guard on `root` in a child process until `release` is called.
class GuardInChild {
 public:
  // Opens the Guard in a forked child and returns once the child has reported success or failure,
  // so holding() is final from then on. The verdict is one byte on `ready`. Nothing is ever
  // written to `hold`: the child blocks reading it, and the parent's closing of the write end is
  // the signal to leave.
  explicit GuardInChild(const fs::path& root) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child first closes the ends that belong to the parent. Its own copy of hold[1] matters
    // most: while that stayed open, the read below could never see end of file, the child would
    // not exit, and release() would wait for it forever.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // `guard` stays in scope until the process ends. _exit runs no destructors or exit handlers,
      // so the child neither unwinds the copied test program nor flushes its output twice; the
      // kernel drops the lock as it closes the descriptors.
      auto guard = cr::Guard::open_with_pending(root, false);
      char verdict = guard ? 'y' : 'n';
      (void)!::write(ready[1], &verdict, 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    // Starts as 'n' so that a child which dies before writing counts as not holding. The read then
    // meets end of file, because the parent has already closed its own copy of the write end, and
    // leaves this value alone.
    char verdict = 'n';
    (void)!::read(ready[0], &verdict, 1);
    ::close(ready[0]);
    holding_ = verdict == 'y';
  }
  ~GuardInChild() { release(); }
  bool holding() const { return holding_; }
  // Ends the child and waits for it, so the lock is free by the time this returns and the caller
  // can open a Guard at once. hold_ becomes -1 on the first call, which turns a second call, such
  // as the one from the destructor, into nothing.
  void release() {
    if (hold_ >= 0) {
      ::close(hold_);
      hold_ = -1;
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool holding_ = false;
};

// Completes a journal record by adding seq, at and kind to the caller's fields. ordered_json keeps
// insertion order, so these three come last in the written line, as the exact texts expected below
// show. The time is a fixed number to keep those texts stable.
ordered_json rec(std::uint64_t seq, const char* kind, ordered_json fields) {
  fields["seq"] = seq;
  fields["at"] = 1700000000;
  fields["kind"] = kind;
  return fields;
}

}  // namespace

// A return waits 2 s for the lock in the product; a shorter wait shows the same.
TEST(CalibrationGuard, SecondOpenIsBusyAtOnceAndReturnWaitsOutItsLimit) {
  const timing::ScopedLimit wait(timing::Limit::return_wait, std::chrono::milliseconds(500));
  TempDir root;
  // `first` must stay alive through the checks below, since the refusals of the later opens come
  // from the lock it holds.
  auto first = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(first) << first.error();

  auto start = Clock::now();
  auto second = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  EXPECT_LT(seconds_since(start), 1.0);
  // Even a reconciliation must wait for the lock.
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), true).error(), kBusy);

  start = Clock::now();
  auto returning = cr::Guard::open_for_return(root.path());
  ASSERT_FALSE(returning);
  EXPECT_EQ(returning.error(), kBusy);
  // The bound lies 10 ms under the 500 ms limit set above, so that a slightly short measurement
  // does not fail the test while a return that gives up at once still does.
  EXPECT_GE(seconds_since(start), 0.49);

  // Moving the Guard keeps the lock; destroying it releases it.
  cr::Guard moved = std::move(*first);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  { cr::Guard dropped = std::move(moved); }
  // `first` and `moved` are both still in scope here, but each has been moved from. That this open
  // succeeds shows that the lock travelled with the moves and that a moved-from Guard keeps no
  // share of it.
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

TEST(CalibrationGuard, LockHeldByAnotherProcessExcludesThisOne) {
  TempDir root;
  GuardInChild child(root.path());
  ASSERT_TRUE(child.holding());
  auto start = Clock::now();
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  // The shorter return wait is not yet set at this point, so an ordinary open that waited like a
  // return would take about 2 s and break this bound.
  EXPECT_LT(seconds_since(start), 1.0);
  // A return waits 2 s for the lock in the product; a shorter wait shows the same.
  const timing::ScopedLimit wait(timing::Limit::return_wait, std::chrono::milliseconds(500));
  start = Clock::now();
  EXPECT_EQ(cr::Guard::open_for_return(root.path()).error(), kBusy);
  EXPECT_GE(seconds_since(start), 0.49);
  // release() waits for the child to exit, so the open that follows cannot race with a lock that
  // is still being dropped.
  child.release();
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

TEST(CalibrationGuard, ReturnGetsTheLockWhenReleasedWithinItsWait) {
  TempDir root;
  auto child = std::make_unique<GuardInChild>(root.path());
  ASSERT_TRUE(child->holding());
  // The lock is let go after 300 ms, well inside the 2 s that a return waits. This test leaves the
  // limit as it is, since a much shorter one could run out before the release on a slow machine.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->release();
  });
  auto guard = cr::Guard::open_for_return(root.path());
  // The thread uses `child` through a reference, and destroying a std::thread that is still
  // joinable ends the program, so the join comes before the check and before either object goes
  // out of scope.
  later.join();
  EXPECT_TRUE(guard) << (guard ? "" : guard.error());
}

TEST(CalibrationGuard, LockFileMustBeARegularFile) {
  TempDir root;
  fs::create_directories(root / "daemon");
  const fs::path lock = root / "daemon" / "calibration.lock";

  // The link points at a name that does not exist. An open that followed it would create that
  // file, so the test checks both the ELOOP refusal and that nothing appeared at the far end.
  // fs::remove then takes away the link itself.
  fs::create_symlink(root / "elsewhere", lock);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), text::os_error_text(ELOOP));
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  fs::remove(lock);

  fs::create_directory(lock);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), text::os_error_text(EISDIR));
  fs::remove(lock);

  // Opening a FIFO can succeed, so there may be no system error to report as there was for the
  // link and the directory. The type has to be looked at separately, and the refusal is a text of
  // its own.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(),
            "calibration lock is not a regular file");
}

// Whatever lies at the pending path, readable or not, counts as an unfinished return. Ordinary
// opens, opens for a return, the separate check and the status all report it, while an open for
// reconciliation gets through.
TEST(CalibrationGuard, AnythingAtThePendingPathBlocksOrdinaryOpens) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*make)(const fs::path&);
  };
  // The dangling link is the telling case: a test for existence that follows links would say
  // nothing is there. The path has to be examined without following it for the case to block.
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { std::ofstream(p).flush(); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const Case& c : cases) {
    // Each case gets a home of its own, so the entry made by one cannot block the next.
    TempDir root;
    fs::create_directories(root / "daemon");
    c.make(root / "daemon" / "calibration-return.pending");
    auto refused = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), kPending) << c.name;
    EXPECT_EQ(cr::Guard::open_for_return(root.path()).error(), kPending) << c.name;
    EXPECT_EQ(cr::require_no_pending_return(root.path()).error(), kPending) << c.name;
    EXPECT_EQ(cr::status(root.path()), (ordered_json{{"error", kPending}})) << c.name;
    // A refused open leaves the lock free for the reconciliation.
    auto reconciling = cr::Guard::open_with_pending(root.path(), true);
    ASSERT_TRUE(reconciling) << c.name;
    // Opening for reconciliation gives access to the journal but does not lift the block: asking
    // this Guard for the live reservations is still refused while the pending entry exists.
    EXPECT_EQ(reconciling->reservations().error(), kPending) << c.name;
    // The status says what is there rather than nothing.
    EXPECT_TRUE(cr::pending_intent(root.path()).contains("error")) << c.name;
  }
}

TEST(CalibrationGuard, OrdinaryOpenCutsATornTailAndReconciliationLeavesIt) {
  TempDir root;
  const std::string complete =
      R"({"journal_path":"/d/journal.jsonl","seq":1,"at":1,"kind":"calibration-controller"})"
      "\n";
  // The journal holds one complete line followed by the start of another without a newline, as an
  // interrupted append would leave it. The missing newline marks the tail as torn rather than as a
  // corrupt record.
  const fs::path journal = root.write("daemon/calibration-journal.jsonl", complete + "{\"id\":");
  {
    auto guard = cr::Guard::open_with_pending(root.path(), true);
    ASSERT_TRUE(guard);
    // The torn tail is left out of the records in memory although the file keeps it, so both kinds
    // of open see the same single record and differ in what they do to the file.
    EXPECT_EQ(guard->journal().records().size(), 1u);
    EXPECT_EQ(guard->journal_path(), journal);
  }
  EXPECT_EQ(read_file(journal), complete + "{\"id\":");
  {
    auto guard = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(read_file(journal), complete);
}

// Covers the path where both phases succeed: the intent is put in the pending file, the record is
// appended to the journal, and the pending file is removed again. The next test stops the same
// call in the middle.
TEST(CalibrationGuard, TwoPhaseTerminalWrite) {
  TempDir root;
  auto guard = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(guard->journal().append("calibration-controller", {{"journal_path", "/j"}}));
  ordered_json fields = {{"id", "diag-1"}, {"receipt", {{"kind", "checked_return"}}}};
  // The id was never reserved here and the receipt holds nothing but its kind, so this success
  // shows that append_return records what it is given. Whether an event fits the ones before it is
  // decided when project replays the journal.
  auto written = guard->append_return("diagnostic-returned", fields);
  ASSERT_TRUE(written) << written.error();
  const auto& records = guard->journal().records();
  ASSERT_EQ(records.size(), 2u);
  // The controller record took sequence 1, so the terminal record gets 2.
  EXPECT_EQ(records[1]["seq"], 2);
  EXPECT_EQ(records[1]["kind"], "diagnostic-returned");
  EXPECT_EQ(records[1]["receipt"], fields["receipt"]);
  // Nothing left behind: no pending file, no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(guard->daemon_dir()))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before the comparison. The lock
  // file belongs in the list because it stays on disk while the Guard is open.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"calibration-journal.jsonl", "calibration.lock"}));
}

TEST(CalibrationGuard, FailedTerminalAppendLeavesThePendingIntent) {
  TempDir root;
  {
    auto guard = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_TRUE(guard);
    ordered_json fields = {{"id", "diag-1"}, {"receipt", {{"kind", "recovered"}}}};
    // The replacement has the shape of write(2) and fails the same way, with -1 and errno set. It
    // affects the journal append but not the pending file, which is why the intent is found on
    // disk afterwards.
    guard->journal().set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    auto written = guard->append_return("diagnostic-resolved", fields);
    ASSERT_FALSE(written);
    // The start of the text is compared, since more may follow the system's own message. The
    // record must not show up in memory either, or the Guard would go on as if the terminal had
    // been written.
    EXPECT_EQ(written.error().rfind("Input/output error", 0), 0u) << written.error();
    EXPECT_TRUE(guard->journal().records().empty());
  }
  const fs::path pending = root / "daemon" / "calibration-return.pending";
  // The intent holds the kind, the fields and the sequence number that the journal record would
  // have received. The journal was empty, so that number is 1. A reconciliation record is later
  // matched against these three values.
  EXPECT_EQ(
      read_file(pending),
      R"({"kind":"diagnostic-resolved","fields":{"id":"diag-1","receipt":{"kind":"recovered"}},"sequence":1})"
      "\n");
  EXPECT_EQ(cr::pending_intent(root.path())["sequence"], 1);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kPending);

  // A second terminal write cannot replace the first intent.
  auto reconciling = cr::Guard::open_with_pending(root.path(), true);
  ASSERT_TRUE(reconciling);
  // The refusal is EEXIST because the pending file is created and never overwritten. The first
  // intent is the one trace of a terminal that did not reach the journal, so losing it would lose
  // the outcome.
  auto second = reconciling->append_return("diagnostic-returned", {{"id", "x"}, {"receipt", {}}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), text::os_error_text(EEXIST));
  EXPECT_EQ(cr::pending_intent(root.path())["kind"], "diagnostic-resolved");
}

// A missing file gives null, unusable content gives an object with an error, and readable JSON is
// returned whatever its type. A caller can thus tell nothing pending from something it cannot
// read.
TEST(CalibrationFiles, PendingIntentDescribesWhatIsThere) {
  TempDir root;
  EXPECT_TRUE(cr::pending_intent(root.path()).is_null());
  root.write("daemon/calibration-return.pending", "");
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", "invalid pending terminal intent"}}));
  // These 200 nested arrays are well-formed JSON and are still refused, so nesting this deep
  // counts as invalid.
  root.write("daemon/calibration-return.pending", std::string(200, '[') + std::string(200, ']') + "\n");
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", "invalid pending terminal intent"}}));
  root.write("daemon/calibration-return.pending", "7\n");
  // The bare number comes back unchanged: pending_intent reports what the file contains and does
  // not check that it has the form of an intent.
  EXPECT_EQ(cr::pending_intent(root.path()), 7);
  fs::remove(root / "daemon" / "calibration-return.pending");
  fs::create_directory(root / "daemon" / "calibration-return.pending");
  // A directory cannot be read as a file, so the error is the system's text and not the one for
  // invalid content.
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", text::os_error_text(EISDIR)}}));
}

TEST(CalibrationFiles, ReadNamesThePathInItsRefusals) {
  TempDir root;
  const fs::path good = root.write("good.json", R"({"b": 1, "a": 2})");
  auto value = cr::read(good);
  ASSERT_TRUE(value);
  // The keys come back as b, then a, so reading keeps the order of the file instead of sorting it.
  EXPECT_EQ(value->dump(), R"({"b":1,"a":2})");
  const fs::path missing = root / "missing.json";
  EXPECT_EQ(cr::read(missing).error(), missing.string() + ": " + text::os_error_text(ENOENT));
  const fs::path bad = root.write("bad.json", "{\"a\": }");
  auto refused = cr::read(bad);
  ASSERT_FALSE(refused);
  // The refusal begins with the path and goes on with the parser's position, which lets the reader
  // find the place in the file. The rest of the parser's wording is left open.
  EXPECT_EQ(refused.error().rfind(bad.string() + ": ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("at line 1 column"), std::string::npos) << refused.error();
}

TEST(CalibrationStatus, ReadsTheJournalWithoutALockAndProjectsIt) {
  TempDir root;
  // With no journal the status is an empty array. The next check shows that asking did not create
  // the daemon directory, so a status leaves an unused home untouched.
  EXPECT_EQ(cr::status(root.path()), ordered_json::array());
  EXPECT_FALSE(fs::exists(root / "daemon"));
  std::string lines;
  // "b" is recorded before "a" so that the checks below can tell order by id from order of
  // recording.
  for (const ordered_json& r : {rec(1, "calibration-reserved",
                                    {{"id", "b"},
                                     {"device_ids", {"pci:1"}},
                                     {"controller_home", "/h"},
                                     {"registry_id", nullptr},
                                     {"boot", "boot-A"}}),
                                rec(2, "calibration-reserved",
                                    {{"id", "a"},
                                     {"device_ids", {"pci:2"}},
                                     {"controller_home", "/h"},
                                     {"registry_id", "0x0000000000000001"},
                                     {"boot", "boot-A"}})})
    lines += r.dump() + "\n";
  // Held by another process: the status still answers.
  GuardInChild child(root.path());
  ASSERT_TRUE(child.holding());
  // Written after the child has opened its Guard, and the order matters: an ordinary open cuts a
  // torn tail, so a journal written earlier would have lost the tail that this test wants to find
  // intact at the end.
  root.write("daemon/calibration-journal.jsonl", lines + "{\"torn");
  ordered_json shown = cr::status(root.path());
  ASSERT_TRUE(shown.is_array()) << shown;
  ASSERT_EQ(shown.size(), 2u);
  // The reservation is its record as written, with "state" added at the end. "a" comes first
  // although its sequence is 2, because the list is ordered by id, and the torn third line has no
  // effect on it.
  EXPECT_EQ(
      shown[0].dump(),
      R"({"id":"a","device_ids":["pci:2"],"controller_home":"/h","registry_id":"0x0000000000000001","boot":"boot-A","seq":2,"at":1700000000,"kind":"calibration-reserved","state":"running"})");
  EXPECT_EQ(shown[1]["id"], "b");
  child.release();
  // Status never repairs the journal.
  EXPECT_EQ(read_file(root / "daemon" / "calibration-journal.jsonl"), lines + "{\"torn");

  // This line ends with a newline, so it is complete and cannot pass as a torn tail. It is JSON
  // but not an object, which makes it corrupt, and the status reports path and record number,
  // counted from 1, in place of the list.
  root.write("daemon/calibration-journal.jsonl", "[1]\n");
  ordered_json corrupt = cr::status(root.path());
  EXPECT_EQ(corrupt["error"],
            (root / "daemon" / "calibration-journal.jsonl").string() + ": corrupt record 1");
}

namespace {

// Has exactly the five members that replay accepts in a diagnostic identity; a sixth is refused,
// as the "bad identity" case shows. The nested braces make "devices" an array holding one object.
ordered_json diag_identity(const char* id = "diag-1", const char* boot = "boot-A") {
  return {{"id", id},
          {"run_id", "run-1"},
          {"executor", "exec"},
          {"boot", boot},
          {"devices", {{{"device_id", "pci:1002:7551:0000:03:00.0"}, {"provider_registry_id", "0x1"}}}}};
}

// `devices` is JSON rather than a list of strings so that cases can pass an empty array or a
// number as a device id.
ordered_json cal_reserved(const char* id, ordered_json devices = {"pci:1"}) {
  return {{"id", id},
          {"device_ids", devices},
          {"controller_home", "/h"},
          {"registry_id", nullptr},
          {"boot", "boot-A"}};
}

// The id and the device ids appear twice, outside and inside the identity, and replay refuses the
// record when the two places disagree. The id is therefore passed on to diag_identity here.
ordered_json diag_reserved(const char* id = "diag-1") {
  return {{"id", id},
          {"identity", diag_identity(id)},
          {"device_ids", {"pci:1002:7551:0000:03:00.0"}},
          {"source", "external_diagnostic"}};
}

// A complete receipt for "diag-1". Cases that need a bad one change a single member of a copy, so
// the refusal can come from that member alone; setting markers_clear to false, for instance, gives
// the refusal that names it.
ordered_json checked_receipt() {
  return {{"identity", diag_identity()}, {"kind", "checked_return"}, {"accepted_by", "mgr"},
          {"evidence", "log"},           {"checked_stop", true},     {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true}};
}

// The flags must be the boolean true: the last case below puts the number 0 in native_absent and
// is refused under that name.
ordered_json verification() {
  return {{"accepted_by", "mgr"},     {"evidence", "checked"},
          {"current_boot", "boot-A"}, {"current_devices", diag_identity()["devices"]},
          {"native_absent", true},    {"user_clients_absent", true},
          {"markers_clear", true},    {"current_generation_verified", true}};
}

// The journal of a diagnostic that was reserved, ran, and was handed back.
std::vector<ordered_json> returned_diagnostic() {
  // The steps cannot be shortened. Replay refuses a change from reserved straight to returning,
  // and it refuses a return while the state is still running, so the fourth record needs the three
  // before it. Its sequence number, 4, is the one that the reconciliation intents refer to.
  return {rec(1, "diagnostic-reserved", diag_reserved()),
          rec(2, "diagnostic-state", {{"id", "diag-1"}, {"state", "running"}}),
          rec(3, "diagnostic-state", {{"id", "diag-1"}, {"state", "returning"}}),
          rec(4, "diagnostic-returned", {{"id", "diag-1"}, {"receipt", checked_receipt()}})};
}

}  // namespace

// Each row is a whole journal with either the ids left live or the refusal. One bad record refuses
// the entire journal instead of being skipped, because a reservation dropped in silence would make
// its GPU look free.
TEST(ReservationProjection, ReplaysEventsIntoLiveReservations) {
  struct Case {
    const char* name;
    std::vector<ordered_json> records;
    std::vector<std::string> live_ids;  // ignored when `refusal` is set
    // An empty text means that the replay must succeed.
    std::string refusal;
  };
  auto with = [](std::vector<ordered_json> base, std::vector<ordered_json> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Mirrors the terminal record of returned_diagnostic(): same kind, same fields, and sequence 4
  // for its seq. A reconciliation is accepted when its intent matches that terminal; the case that
  // changes the sequence to 5 is refused as a mismatch.
  ordered_json intent = {{"kind", "diagnostic-returned"},
                         {"fields", {{"id", "diag-1"}, {"receipt", checked_receipt()}}},
                         {"sequence", 4}};
  // The same intent with its members in another order, inside "fields" as well. Comparing two
  // ordered_json values directly takes order into account, so the check in project has to compare
  // them without regard to order for this case to pass.
  ordered_json reordered_intent = {{"sequence", 4},
                                   {"fields", {{"receipt", checked_receipt()}, {"id", "diag-1"}}},
                                   {"kind", "diagnostic-returned"}};
  // Replay and reservation have different rules for ids. Here "a" may be reserved, returned and
  // reserved again, whereas Guard::reserve refuses an id that the journal has used before. What
  // replay refuses is a second reservation while the first is live.
  const Case cases[] = {
      {"empty", {}, {}, ""},
      {"controllers only",
       {rec(1, "calibration-controller", {{"journal_path", "/a/journal.jsonl"}})}, {}, ""},
      {"controller path not text", {rec(1, "calibration-controller", {{"journal_path", 7}})}, {},
       "invalid controller journal path"},
      {"controller path relative",
       {rec(1, "calibration-controller", {{"journal_path", "a/journal.jsonl"}})}, {},
       "controller journal path must be absolute"},
      {"no id", {rec(1, "calibration-retained", {{"active_tag", 1}})}, {},
       "invalid calibration journal identity"},
      {"empty id", {rec(1, "calibration-reserved", cal_reserved(""))}, {},
       "invalid calibration journal identity"},
      {"kind not text", {ordered_json{{"id", "a"}, {"kind", 3}}}, {},
       "invalid calibration reservation event"},
      {"unknown kind", {rec(1, "calibration-paused", {{"id", "a"}})}, {},
       "invalid calibration reservation event"},
      {"ids in byte order",
       {rec(1, "calibration-reserved", cal_reserved("b")),
        rec(2, "calibration-reserved", cal_reserved("a"))},
       {"a", "b"}, ""},
      {"empty device set", {rec(1, "calibration-reserved", cal_reserved("a", ordered_json::array()))},
       {}, "invalid calibration device set"},
      {"empty device id", {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1", ""}))}, {},
       "invalid calibration device set"},
      {"numeric device id", {rec(1, "calibration-reserved", cal_reserved("a", {1}))}, {},
       "invalid calibration device set"},
      {"duplicate live",
       {rec(1, "calibration-reserved", cal_reserved("a")),
        rec(2, "calibration-reserved", cal_reserved("a"))},
       {}, "duplicate calibration reservation"},
      {"reserve, return, reserve again",
       {rec(1, "calibration-reserved", cal_reserved("a")),
        rec(2, "calibration-returned", {{"id", "a"}, {"evidence", ordered_json::object()}}),
        rec(3, "calibration-reserved", cal_reserved("a"))},
       {"a"}, ""},
      {"return with null evidence",
       {rec(1, "calibration-reserved", cal_reserved("a")),
        rec(2, "calibration-returned", {{"id", "a"}, {"evidence", nullptr}})},
       {}, "invalid calibration reservation event"},
      {"return unknown", {rec(1, "calibration-returned", {{"id", "a"}, {"evidence", {{"k", 1}}}})},
       {}, "unknown returned calibration"},
      {"retain unknown", {rec(1, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}})}, {},
       "unknown retained calibration"},
      {"diagnostic reserved", {rec(1, "diagnostic-reserved", diag_reserved())}, {"diag-1"}, ""},
      {"diagnostic with a bad identity",
       {rec(1, "diagnostic-reserved",
            [] { auto r = diag_reserved(); r["identity"]["extra"] = 1; return r; }())},
       {}, "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"diagnostic id differs from its identity",
       {rec(1, "diagnostic-reserved",
            [] { auto r = diag_reserved(); r["id"] = "other"; return r; }())},
       {}, "invalid external diagnostic reservation"},
      {"diagnostic without its source",
       {rec(1, "diagnostic-reserved",
            [] { auto r = diag_reserved(); r.erase("source"); return r; }())},
       {}, "invalid external diagnostic reservation"},
      {"diagnostic device ids differ",
       {rec(1, "diagnostic-reserved",
            [] { auto r = diag_reserved(); r["device_ids"] = {"pci:9"}; return r; }())},
       {}, "invalid external diagnostic reservation"},
      {"diagnostic live twice",
       {rec(1, "diagnostic-reserved", diag_reserved()), rec(2, "diagnostic-reserved", diag_reserved())},
       {}, "invalid external diagnostic reservation"},
      {"state of a calibration",
       {rec(1, "calibration-reserved", cal_reserved("a")),
        rec(2, "diagnostic-state", {{"id", "a"}, {"state", "running"}})},
       {}, "unknown external diagnostic reservation"},
      {"reserved to returning",
       {rec(1, "diagnostic-reserved", diag_reserved()),
        rec(2, "diagnostic-state", {{"id", "diag-1"}, {"state", "returning"}})},
       {}, "invalid diagnostic reservation state"},
      {"returned and settled", returned_diagnostic(), {}, ""},
      {"returned while running",
       {rec(1, "diagnostic-reserved", diag_reserved()),
        rec(2, "diagnostic-state", {{"id", "diag-1"}, {"state", "running"}}),
        rec(3, "diagnostic-returned", {{"id", "diag-1"}, {"receipt", checked_receipt()}})},
       {}, "unknown external diagnostic return"},
      {"returned with a bad receipt",
       with({returned_diagnostic()[0], returned_diagnostic()[1], returned_diagnostic()[2]},
            {rec(4, "diagnostic-returned",
                 {{"id", "diag-1"},
                  {"receipt", [] { auto r = checked_receipt(); r["markers_clear"] = false; return r; }()}})}),
       {}, "Manager return requires markers_clear"},
      {"resolved after reboot",
       {rec(1, "diagnostic-reserved", diag_reserved()),
        rec(2, "diagnostic-resolved",
            {{"id", "diag-1"},
             {"receipt",
              {{"kind", "reconciled_after_reboot"}, {"identity", diag_identity()},
               {"accepted_by", "mgr"}, {"evidence", "e"}, {"current_boot", "boot-B"},
               {"current_devices", diag_identity()["devices"]}, {"native_absent", true},
               {"user_clients_absent", true}, {"markers_clear", true},
               {"current_generation_verified", true}}}})},
       {}, ""},
      {"resolved unknown", {rec(1, "diagnostic-resolved", {{"id", "diag-1"}, {"receipt", {}}})}, {},
       "unknown resolved external diagnostic"},
      {"reconciled",
       with(returned_diagnostic(),
            {rec(5, "diagnostic-reconciled",
                 {{"id", "diag-1"}, {"intent", intent}, {"verification", verification()}})}),
       {}, ""},
      {"reconciled with keys in another order",
       with(returned_diagnostic(),
            {rec(5, "diagnostic-reconciled",
                 {{"id", "diag-1"}, {"intent", reordered_intent}, {"verification", verification()}})}),
       {}, ""},
      {"reconciled against another sequence",
       with(returned_diagnostic(),
            {rec(5, "diagnostic-reconciled",
                 {{"id", "diag-1"},
                  {"intent", [&] { auto i = intent; i["sequence"] = 5; return i; }()},
                  {"verification", verification()}})}),
       {}, "reconciliation terminal intent mismatch"},
      {"reconciled without a terminal",
       {rec(1, "diagnostic-reconciled",
            {{"id", "diag-1"}, {"intent", intent}, {"verification", verification()}})},
       {}, "reconciliation terminal intent mismatch"},
      {"reconciled with a bad verification",
       with(returned_diagnostic(),
            {rec(5, "diagnostic-reconciled",
                 {{"id", "diag-1"},
                  {"intent", intent},
                  {"verification", [] { auto v = verification(); v["native_absent"] = 0; return v; }()}})}),
       {}, "reconciliation requires native_absent"},
  };
  for (const Case& c : cases) {
    auto live = cr::project(c.records);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(live) << c.name;
      EXPECT_EQ(live.error(), c.refusal) << c.name;
      // A refused replay has no list to look at, so the rest of the loop body must be skipped.
      continue;
    }
    ASSERT_TRUE(live) << c.name << ": " << live.error();
    std::vector<std::string> ids;
    // The ids are compared in the order returned, which also checks that project sorts them by
    // their bytes: "b" recorded before "a" must come out as a, b.
    for (const ordered_json& r : *live) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.live_ids) << c.name;
  }
}

TEST(ReservationProjection, StateAndTagFollowTheEvents) {
  auto live = cr::project({rec(1, "calibration-reserved", cal_reserved("a")),
                           rec(2, "calibration-retained", {{"id", "a"}, {"active_tag", {{"t", 1}}}}),
                           rec(3, "diagnostic-reserved", diag_reserved("d")),
                           rec(4, "diagnostic-state", {{"id", "d"}, {"state", "running"}})});
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0]["state"], "retained");
  // The tag is carried over as whatever JSON value the event held. It is an object here and a
  // plain text in the reservation tests.
  EXPECT_EQ((*live)[0]["active_tag"], (ordered_json{{"t", 1}}));
  EXPECT_FALSE((*live)[0].contains("source"));
  // A later state event changes "state" and nothing else. The reservation keeps sequence 3 and the
  // kind diagnostic-reserved from its first record, although record 4 made it running.
  EXPECT_EQ(
      (*live)[1].dump(),
      R"({"id":"d","identity":{"id":"d","run_id":"run-1","executor":"exec","boot":"boot-A","devices":[{"device_id":"pci:1002:7551:0000:03:00.0","provider_registry_id":"0x1"}]},"device_ids":["pci:1002:7551:0000:03:00.0"],"source":"external_diagnostic","seq":3,"at":1700000000,"kind":"diagnostic-reserved","state":"running"})");
}

// ---- reservation life ----

namespace {

const std::string kReserved = "This GPU is reserved for calibration; wait for checked return before Load.";
// One text covers a used id, an empty id and an empty device id, so a test has to keep the other
// inputs valid to know which of them caused the refusal.
const std::string kReused = "invalid or reused calibration reservation identity";

// Writes `records` as the reservation journal of `root`.
void write_journal(const TempDir& root, const std::vector<ordered_json>& records) {
  // Replaces the journal as a whole and takes no lock, so the tests call this while no Guard is
  // open and then open one that reads the new lines.
  std::string lines;
  for (const ordered_json& r : records) lines += r.dump() + "\n";
  root.write("daemon/calibration-journal.jsonl", lines);
}

// Throws instead of asserting because ASSERT macros return without a value and so cannot be used
// in a function that returns a Guard. GoogleTest reports the exception as a failure of the test.
cr::Guard open_guard(const TempDir& root) {
  auto guard = cr::Guard::open_with_pending(root.path(), false);
  if (!guard) throw std::runtime_error(guard.error());
  return std::move(*guard);
}

// `from` is an index counted from 0, so passing the former number of records gives the kinds of
// those added since.
std::vector<std::string> kinds_after(const cr::Guard& guard, std::size_t from) {
  std::vector<std::string> out;
  const auto& records = guard.journal().records();
  for (std::size_t i = from; i < records.size(); ++i) out.push_back(records[i]["kind"]);
  return out;
}

// Turns success into the text "ok", which lets one comparison cover both outcomes and prints the
// refusal when a step fails unexpectedly.
std::string refusal(const result::Status& status) { return status ? std::string("ok") : status.error(); }

// Runs `body` with the current directory set to `dir`.
template <class F>
void in_directory(const fs::path& dir, F body) {
  // The current directory belongs to the whole process, so it has to be put back for later tests.
  // An ASSERT that fails inside a lambda body leaves just that lambda, and the restoring line
  // still runs.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

}  // namespace

TEST(ReservationLife, ControllersAreRecordedOnceByTheirAbsolutePath) {
  TempDir root;
  auto guard = open_guard(root);
  EXPECT_EQ(refusal(guard.register_controller("")), "cannot make an empty path absolute");

  // The temporary path may lead through a link, while the current directory is reported with links
  // resolved. Taking the resolved form keeps the expected absolute paths equal to the stored ones.
  const fs::path cwd = fs::canonical(root.path());
  in_directory(cwd, [&] {
    ASSERT_EQ(refusal(guard.register_controller("journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller("journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller("./journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller((cwd / "journal.jsonl").string())), "ok");
  });
  // The four spellings above all come down to the same absolute path, so the first call adds a
  // record and the other three find it already there.
  ASSERT_EQ(guard.journal().records().size(), 1u);
  EXPECT_EQ(guard.journal().records()[0]["journal_path"], (cwd / "journal.jsonl").string());
  EXPECT_EQ(guard.journal().records()[0]["kind"], "calibration-controller");

  // Spelling rules: "." and doubled separators go, ".." and a trailing
  // separator stay, links are not resolved.
  struct Case {
    // Exactly two leading slashes are kept, since POSIX lets such a path have a meaning of its
    // own, while three shrink to one. A ".." stays because dropping it together with the name
    // before it could lead elsewhere when that name is a link.
    std::string given;
    std::string stored;
  } cases[] = {
      {"/srv//a/./b/journal.jsonl", "/srv/a/b/journal.jsonl"},
      {"/srv/a/../b/", "/srv/a/../b/"},
      {"//net/j", "//net/j"},
      {"///srv/j", "/srv/j"},
      {"sub/./j/", (cwd / "sub/j/").string()},
  };
  for (const auto& c : cases) {
    const std::size_t before = guard.journal().records().size();
    in_directory(cwd, [&] { ASSERT_EQ(refusal(guard.register_controller(c.given)), "ok") << c.given; });
    // Each spelling in the table is new to the journal, so it must add one record. A count that
    // stayed the same would mean it had been taken for an earlier path.
    ASSERT_EQ(guard.journal().records().size(), before + 1) << c.given;
    EXPECT_EQ(guard.journal().records().back()["journal_path"], c.stored) << c.given;
  }

  // The registrations survive into the next Guard, which adds nothing.
  { cr::Guard released = std::move(guard); }
  // `guard` is still in scope, but its lock went with the move into `released` and ended there.
  // The new Guard must therefore find the earlier registrations in the file.
  auto again = open_guard(root);
  const std::size_t count = again.journal().records().size();
  EXPECT_EQ(refusal(again.register_controller(cwd / "journal.jsonl")), "ok");
  EXPECT_EQ(again.journal().records().size(), count);
  // Controller records name journals and reserve nothing, so the status stays an empty array.
  EXPECT_EQ(cr::status(root.path()), ordered_json::array());
}

TEST(ReservationLife, ReserveNeedsFreeGpusAndANeverUsedId) {
  TempDir root;
  // A live diagnostic on one GPU, a returned calibration "old".
  write_journal(root,
                {rec(1, "diagnostic-reserved", diag_reserved("diag-1")),
                 rec(2, "calibration-reserved", cal_reserved("old", {"pci:2"})),
                 rec(3, "calibration-returned", {{"id", "old"}, {"evidence", ordered_json::object()}})});
  auto guard = open_guard(root);
  // Neither text occurs in a live reservation. Device ids are matched as whole texts, so
  // "pci:1002:7551:3:0:0" does not collide with the diagnostic's "pci:1002:7551:0000:03:00.0".
  const std::vector<std::string> free_gpus{"pci:1002:7551:3:0:0", "metal:builtin"};
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> devices;
    std::string refusal;
  } cases[] = {
      {"no devices", "new", {}, "Load target GPU identity is unavailable"},
      {"held by the diagnostic", "new", {"metal:builtin", "pci:1002:7551:0000:03:00.0"}, kReserved},
      {"id of a diagnostic", "diag-1", free_gpus, kReused},
      {"id of a returned run", "old", free_gpus, kReused},
      {"empty id", "", free_gpus, kReused},
      {"empty device id", "new", {"pci:2", ""}, kReused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(guard.reserve(c.id, c.devices, "/h", nullptr, "boot-A")), c.refusal) << c.name;
    // A refused reservation must leave no trace in the journal. In the second case one of the two
    // GPUs is free and one is held, and a single held GPU is enough to refuse the whole request.
    EXPECT_EQ(guard.journal().records().size(), 3u) << c.name;
  }

  ASSERT_EQ(refusal(guard.reserve("e1-4", free_gpus, "/home/u/daily", "0x0000000000000028", "boot-A")), "ok");
  ASSERT_EQ(guard.journal().records().size(), 4u);
  // The time comes from the real clock, so it is read back from the record and placed into the
  // expected text; the other members are compared literally.
  EXPECT_EQ(
      json_forms::compact(guard.journal().records().back()),
      R"({"id":"e1-4","device_ids":["pci:1002:7551:3:0:0","metal:builtin"],"controller_home":"/home/u/daily",)"
      R"("registry_id":"0x0000000000000028","boot":"boot-A","seq":4,"at":)" +
          std::to_string(guard.journal().records().back()["at"].get<std::uint64_t>()) +
          R"(,"kind":"calibration-reserved"})");
  auto live = guard.reservations();
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[1]["id"], "e1-4");
  EXPECT_EQ((*live)[1]["state"], "running");
  // Its GPUs now refuse a Load, and its id cannot be taken again.
  EXPECT_EQ(refusal(guard.require_available_except({"metal:builtin"}, nullptr)), kReserved);
  // "pci:9" is free, as the next line confirms, so this refusal can only come from the id.
  EXPECT_EQ(refusal(guard.reserve("e1-4", {"pci:9"}, "/h", nullptr, "boot-A")), kReused);
  EXPECT_EQ(refusal(guard.require_available_except({"pci:9"}, nullptr)), "ok");
}

TEST(ReservationLife, IdOfAReturnedDiagnosticIsNeverReused) {
  TempDir root;
  write_journal(root, returned_diagnostic());
  auto guard = open_guard(root);
  // Its GPU is free again; its id is not.
  const std::vector<std::string> gpu{"pci:1002:7551:0000:03:00.0"};
  EXPECT_EQ(refusal(guard.require_available_except(gpu, nullptr)), "ok");
  EXPECT_EQ(refusal(guard.reserve("diag-1", gpu, "/h", nullptr, "boot-A")), kReused);
  // "run-1" occurs in the journal as the run_id inside the diagnostic's identity. Just the ids of
  // reservations count as used, so the name can still be taken.
  EXPECT_EQ(refusal(guard.reserve("run-1", gpu, "/h", nullptr, "boot-A")), "ok");
}

TEST(ReservationLife, RetainedReservationYieldsOnlyToItsOwnTag) {
  TempDir root;
  write_journal(root, {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1", "metal:builtin"})),
                       rec(2, "calibration-reserved", cal_reserved("b", {"pci:2"}))});
  auto guard = open_guard(root);
  // Retaining an id that is not live does nothing.
  ASSERT_EQ(refusal(guard.retained("zz", "tag-1")), "ok");
  EXPECT_EQ(guard.journal().records().size(), 2u);
  ASSERT_EQ(refusal(guard.retained("a", "tag-1")), "ok");
  EXPECT_EQ(kinds_after(guard, 2), std::vector<std::string>{"calibration-retained"});
  EXPECT_EQ(guard.journal().records().back()["active_tag"], "tag-1");

  struct Case {
    std::vector<std::string> devices;
    // The tag whose retained reservation is to be overlooked, or null for no exception. The check
    // passes for "pci:1" when this is "tag-1", because "a" was retained under that tag, and
    // refuses for "tag-2".
    ordered_json except;
    std::string refusal;
  } cases[] = {
      {{"pci:1"}, "tag-1", "ok"},
      {{"metal:builtin"}, "tag-1", "ok"},
      {{"pci:1"}, nullptr, kReserved},
      {{"pci:1"}, "tag-2", kReserved},
      // A running reservation is never excepted, whatever the tag.
      {{"pci:2"}, "tag-1", kReserved},
      {{"pci:3"}, nullptr, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(guard.require_available_except(c.devices, c.except)), c.refusal)
        << c.devices[0] << " except " << c.except;
}

TEST(ReservationLife, ReturnMatchesControllerProviderBootAndIdOrTag) {
  TempDir root;
  // Derives the device from the id, which gives every reservation a GPU of its own and leaves the
  // matching to controller, provider, boot, id and tag.
  auto reserved = [](const char* id, ordered_json registry, const char* boot = "boot-A") {
    return ordered_json{{"id", id},
                        {"device_ids", {std::string("pci:") + id}},
                        {"controller_home", "/h"},
                        {"registry_id", registry},
                        {"boot", boot}};
  };
  // "b" is reserved before "a" to test the order of the returns. "old-boot" shares controller,
  // provider and tag with them and differs in its boot alone, and "n" has no registry id and stays
  // running.
  write_journal(root, {rec(1, "calibration-reserved", reserved("b", "0x0000000000000028")),
                       rec(2, "calibration-reserved", reserved("a", "0x0000000000000028")),
                       rec(3, "calibration-reserved", reserved("n", nullptr)),
                       rec(4, "calibration-reserved", reserved("old-boot", "0x0000000000000028", "boot-Z")),
                       rec(5, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}}),
                       rec(6, "calibration-retained", {{"id", "b"}, {"active_tag", "t"}}),
                       rec(7, "calibration-retained", {{"id", "old-boot"}, {"active_tag", "t"}}),
                       rec(8, "diagnostic-reserved", diag_reserved("diag-1"))});
  const ordered_json evidence = {{"checked_stop", true}};
  const ordered_json reg = "0x0000000000000028";
  auto guard = open_guard(root);
  // Evidence must be a JSON object, and a text is refused. This is an error, unlike the calls
  // below that match nothing and report success.
  EXPECT_EQ(refusal(guard.returned("/h", reg, "boot-A", "a", nullptr, "stopped")),
            "checked return evidence is required");

  // Neither id nor tag, or another controller, provider or boot: nothing.
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", std::nullopt, nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/other", reg, "boot-A", "a", nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/h", nullptr, "boot-A", "a", nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-B", "a", nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", "diag-1", nullptr, evidence)), "ok");
  // Five calls that matched nothing have added nothing. The last of them named the live
  // diagnostic, which this path leaves alone: a diagnostic ends through append_return.
  EXPECT_EQ(guard.journal().records().size(), 8u);

  // A null registry id matches only the reservation recorded without one.
  ASSERT_EQ(refusal(guard.returned("/h", nullptr, "boot-A", "n", nullptr, evidence)), "ok");
  // "n" was never retained, so a return by id also ends a reservation that is still running.
  ASSERT_EQ(guard.journal().records().size(), 9u);
  EXPECT_EQ(guard.journal().records().back()["id"], "n");

  // By tag: both retained reservations of this boot, in id order.
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", std::nullopt, "t", evidence)), "ok");
  // There were 8 records, the return of "n" made 9, and the tag matches two more reservations,
  // which gives 11. "a" is therefore at index 9 and "b" at index 10.
  ASSERT_EQ(guard.journal().records().size(), 11u);
  EXPECT_EQ(guard.journal().records()[9]["id"], "a");
  EXPECT_EQ(guard.journal().records()[10]["id"], "b");
  EXPECT_EQ(guard.journal().records()[10]["evidence"], evidence);
  EXPECT_EQ(kinds_after(guard, 9),
            (std::vector<std::string>{"calibration-returned", "calibration-returned"}));
  auto live = guard.reservations();
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0]["id"], "diag-1");
  // "old-boot" survives although its tag was named, because the boot must match too.
  EXPECT_EQ((*live)[1]["id"], "old-boot");
}

// Recovery takes neither boot nor provider nor id. It matches on controller and tag alone, which
// is why a null tag is refused here, while a return without id or tag does nothing.
TEST(ReservationLife, RecoveryReturnsRetainedReservationsOfTheTag) {
  TempDir root;
  write_journal(root, {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1"})),
                       rec(2, "calibration-reserved", cal_reserved("b", {"pci:2"})),
                       rec(3, "calibration-reserved", cal_reserved("c", {"pci:3"})),
                       rec(4, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}}),
                       rec(5, "calibration-retained", {{"id", "c"}, {"active_tag", "other"}})});
  auto guard = open_guard(root);
  const ordered_json evidence = {{"recovered", true}};
  EXPECT_EQ(refusal(guard.recovered("/h", nullptr, evidence)), "checked recovery evidence is required");
  EXPECT_EQ(refusal(guard.recovered("/h", "t", ordered_json::array())),
            "checked recovery evidence is required");
  ASSERT_EQ(refusal(guard.recovered("/elsewhere", "t", evidence)), "ok");
  EXPECT_EQ(guard.journal().records().size(), 5u);
  ASSERT_EQ(refusal(guard.recovered("/h", "t", evidence)), "ok");
  // Of the three reservations just "a" is retained under "t", so one record is added to the five.
  ASSERT_EQ(guard.journal().records().size(), 6u);
  EXPECT_EQ(guard.journal().records().back()["id"], "a");
  EXPECT_EQ(guard.journal().records().back()["kind"], "calibration-returned");
  // The running "b" has no tag to recover by; "c" has another.
  EXPECT_EQ(cr::status(root.path()).size(), 2u);
}

TEST(ReservationLife, PendingReturnOrBadJournalStopsEveryStep) {
  TempDir root;
  write_journal(root, {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1"}))});
  const ordered_json evidence = ordered_json::object();
  {
    auto guard = open_guard(root);
    // The pending file appears after the Guard was opened. The steps must therefore look for it
    // each time they run; a check made on opening alone would let them all through.
    root.write("daemon/calibration-return.pending", "{}\n");
    // The list is built before the loop starts, so all five steps have run by the time the first
    // result is compared. The record count after the loop shows that none of them wrote anything.
    for (const auto& status :
         {guard.require_available_except({"pci:9"}, nullptr),
          guard.reserve("new", {"pci:9"}, "/h", nullptr, "boot-A"), guard.retained("a", "t"),
          guard.returned("/h", nullptr, "boot-A", "a", nullptr, evidence),
          guard.recovered("/h", "t", evidence)})
      EXPECT_EQ(refusal(status), kPending);
    EXPECT_EQ(guard.journal().records().size(), 1u);
    // Has to go before open_guard is called again, since an ordinary open is refused while it
    // exists.
    fs::remove(root / "daemon" / "calibration-return.pending");
  }

  write_journal(root, {rec(1, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}})});
  // Opening succeeds because the line is a readable record. The contradiction, a retained
  // reservation that was never made, comes to light when a step replays the journal.
  auto bad = open_guard(root);
  EXPECT_EQ(refusal(bad.require_available_except({"pci:9"}, nullptr)), "unknown retained calibration");
  EXPECT_EQ(refusal(bad.returned("/h", nullptr, "boot-A", "a", nullptr, evidence)),
            "unknown retained calibration");
}

// ---- target GPUs ----

namespace {

const std::string kR9700 = "pci:1002:7551:3:0:0";  // registry id 40 in the fixture
const std::string kB60 = "pci:8086:e211:5:0:0";    // registry id 41

// The registry listing is handed to the checks as text, so the GPUs found do not depend on the
// machine that runs the tests.
std::string registry_fixture() {
  return read_file(fs::path(ZUNOR_FIXTURES_DIR) / "registry/r9700_and_b60.plist");
}

// Builds the four members that a placement entry may have; a fifth is refused. The epoch joins a
// boot and a provider's registry id with a colon, so the default names boot "boot-A" and provider
// 40.
ordered_json device(const std::string& id, int layers, const char* backend = "hip",
                    const char* epoch = "boot-A:40") {
  return {{"device_id", id}, {"connection_epoch", epoch}, {"layers", layers}, {"backend", backend}};
}

// `total` is JSON so that a case can pass 66.0, which is refused because the count must be an
// integer.
ordered_json placement(ordered_json total, ordered_json devices) {
  return {{"version", 1}, {"total_layers", std::move(total)}, {"devices", std::move(devices)}};
}

// Reduces a result to text: the refusal, the list of devices, or "none" when the call succeeded
// without a placement to give.
template <class T>
std::string outcome(const result::Result<T>& r) {
  if (!r) return r.error();
  // The branch has to be chosen at compile time. The second one dereferences twice to reach the
  // list inside an optional, which would not compile for a plain vector.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return text::list_text(*r);
  } else {
    return *r ? text::list_text(**r) : std::string("none");
  }
}

}  // namespace

// null and an empty object mean that there is no placement, which is a success; anything else must
// be complete. Layers have to add up: 30 + 36 covers the 66 and yields the ids in sorted order,
// whereas 30 + 30 leaves six blocks without a device and is refused.
TEST(PlacementDevices, ValidatesTheExecutionPlacement) {
  const std::string long_id(257, 'x');
  ordered_json five_keys = device("pci:b", 36);
  five_keys["extra"] = true;
  ordered_json extra_member = placement(66, {device("pci:b", 66)});
  extra_member["note"] = "x";
  struct Case {
    const char* name;
    ordered_json value;
    std::string outcome;
  } cases[] = {
      {"null", nullptr, "none"},
      {"empty object", ordered_json::object(), "none"},
      {"split 30 + 36", placement(66, {device("pci:b", 30), device("metal:builtin", 36, "metal")}),
       R"(["metal:builtin", "pci:b"])"},
      {"30 + 30 of 66", placement(66, {device("pci:b", 30), device("pci:a", 30)}),
       "execution layers must cover every block"},
      {"fifth member", placement(66, {device("pci:a", 30), five_keys}),
       "invalid execution placement assignment"},
      {"same device twice", placement(66, {device("pci:a", 30), device("pci:a", 36)}),
       "duplicate execution device"},
      {"4097 layers", placement(4097, {device("pci:a", 4097)}), "invalid execution placement layer count"},
      {"float layer count", placement(66.0, {device("pci:a", 66)}),
       "invalid execution placement layer count"},
      {"not an object", ordered_json::array({1}), "invalid execution placement layer count"},
      {"no devices", placement(66, ordered_json::array()), "execution placement devices missing"},
      {"17 devices", placement(66, ordered_json(std::vector<ordered_json>(17, device("pci:a", 1)))),
       "execution placement devices missing"},
      {"version 2",
       [] {
         auto p = placement(1, {device("pci:a", 1)});
         p["version"] = 2;
         return p;
       }(),
       "invalid execution placement fields"},
      {"a fourth member", extra_member, "invalid execution placement fields"},
      {"unknown backend", placement(1, {device("pci:a", 1, "cuda")}),
       "invalid execution placement assignment"},
      {"empty device id", placement(1, {device("", 1)}), "invalid execution placement identity"},
      {"257-character id", placement(1, {device(long_id, 1)}), "invalid execution placement identity"},
      {"control character", placement(1, {device("pci:a\n", 1)}), "invalid execution placement identity"},
      {"epoch not a text",
       [] {
         auto d = device("pci:a", 1);
         d["connection_epoch"] = 7;
         return placement(1, {d});
       }(),
       "invalid execution placement identity"},
      {"zero layers", placement(2, {device("pci:a", 0), device("pci:b", 2)}), "invalid execution layers"},
      {"layers above total", placement(2, {device("pci:a", 3)}), "invalid execution layers"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(cr::placement_devices(c.value)), c.outcome) << c.name;
  // 256 characters (not bytes) are allowed.
  std::string wide;
  // Each pass adds one character that takes two bytes in UTF-8, so the id ends at 256 characters
  // and 512 bytes.
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(outcome(cr::placement_devices(placement(1, {device(wide, 1)}))), text::list_text({wide}));
}

namespace {

// A model home with one model "m" whose placement record lies in the bundle.
struct TargetHome {
  explicit TargetHome(const TempDir& dir) : h(dir.path()) {
    h.config(h.native_config());
    h.bundle_models(
        {{"m", {{"backend", "hip"}, {"record", "records/m.json"}}}, {"no-record", {{"backend", "hip"}}}});
    // The starting record has an AMD layer count and no peer, which is the form that a legacy
    // calibration accepts. Tests replace it through record().
    record({{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peer", nullptr}});
  }
  void record(const ordered_json& value) const { fixture::write_json(h.bundle / "records/m.json", value); }
  // Writes a file that holds "c1" alone, so each call replaces the configuration saved before it.
  void saved(const ordered_json& configuration) const {
    h.configurations({{"schema", 1}, {"configurations", {{"c1", configuration}}}});
  }
  // Passes the fixture's registry listing and reduces the result to text. `calibration` chooses
  // between the rules for serving a model and the stricter ones for calibrating it.
  std::string targets(const std::vector<std::string>& command, std::optional<std::uint64_t> registry_id,
                      bool calibration, const std::string& model = "m") const {
    return outcome(cr::targets(h.home, model, command, registry_id, registry_fixture(), calibration));
  }
  fixture::DailyHome h;
};

const std::vector<std::string> kLoad = {"native-hip/pimlax_daily.py", "load", "m"};
const std::vector<std::string> kSaved = {"native-hip/pimlax_daily.py", "load", "--configuration", "c1"};

}  // namespace

TEST(CalibrationTargets, ServeTargetsFromConfigurationSettingsOrProvider) {
  TempDir dir;
  TargetHome t(dir);
  // No configuration, no settings.json: the provider, and the Mac's GPU for
  // a record with an AMD layer split.
  EXPECT_EQ(t.targets(kLoad, 40, false), R"(["metal:builtin", ")" + kR9700 + R"("])");
  // Without a registry id the answer is the same as for 40, so this home has a default provider.
  EXPECT_EQ(t.targets(kLoad, std::nullopt, false), R"(["metal:builtin", ")" + kR9700 + R"("])");
  EXPECT_EQ(t.targets(kLoad, 41, false), R"(["metal:builtin", ")" + kB60 + R"("])");
  t.record({{"schema", 4}, {"layout", ordered_json::object()}});
  EXPECT_EQ(t.targets(kLoad, 40, false), R"([")" + kR9700 + R"("])");
  EXPECT_EQ(t.targets(kLoad, 40, false, "no-record"), "model placement record missing");
  EXPECT_EQ(t.targets(kLoad, 40, false, "ghost"), "unknown model target");
  // Registry id 7 does not occur in the fixture, so no GPU can be named for it.
  EXPECT_EQ(t.targets(kLoad, 7, false), "calibration needs one exact GPU provider");

  // The model's own placement in settings.json.
  t.h.settings({{"m", {{"gpu_placement", placement(66, {device("pci:z", 30), device("pci:y", 36)})}}}});
  // The unknown provider 7 does no harm here: a placement in the settings already names the GPUs,
  // and the provider is not consulted.
  EXPECT_EQ(t.targets(kLoad, 7, false), R"(["pci:y", "pci:z"])");
  t.h.settings({{"m", {{"gpu_placement", placement(66, {device("pci:z", 30)})}}}});
  // An incomplete placement is refused and does not fall back to the provider. Falling back is
  // kept for a placement that is null or absent, as the next step shows.
  EXPECT_EQ(t.targets(kLoad, 40, false), "execution layers must cover every block");
  t.h.settings({{"m", {{"gpu_placement", nullptr}}}});
  EXPECT_EQ(t.targets(kLoad, 40, false), R"([")" + kR9700 + R"("])");
  // This broken file stays in place while the saved configurations are tested below. That those
  // calls succeed shows that settings.json plays no part once a command names a configuration.
  fixture::write_file(t.h.home / "settings.json", "{");
  EXPECT_EQ(t.targets(kLoad, 40, false).rfind((t.h.home / "settings.json").string() + ": ", 0), 0u);

  // A saved configuration: its placement, else its GPUs in order; a
  // "--configuration" with nothing after it names none.
  EXPECT_EQ(t.targets(kSaved, 40, false),
            (t.h.home / "configurations.json").string() + ": " + "No such file or directory (os error 2)");
  t.saved(
      {{"model", "m"}, {"settings", {{"gpu_placement", placement(2, {device("pci:q", 2)})}}}, {"gpus", {}}});
  EXPECT_EQ(t.targets(kSaved, 40, false), R"(["pci:q"])");
  // An empty placement counts as none, so the configuration's GPUs are used. The list q, metal, q
  // comes out without the repeat and sorted.
  t.saved({{"model", "m"},
           {"settings", {{"gpu_placement", ordered_json::object()}}},
           {"gpus", {{{"device_id", "pci:q"}}, {{"device_id", "metal:builtin"}}, {{"device_id", "pci:q"}}}}});
  EXPECT_EQ(t.targets(kSaved, 40, false), R"(["metal:builtin", "pci:q"])");
  EXPECT_EQ(t.targets(kSaved, 40, false, "other"), "calibration configuration does not name this LLM");
  EXPECT_EQ(t.targets({"tool", "--configuration", "c2"}, 40, false),
            "calibration configuration does not name this LLM");
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}, {"gpus", {{{"device_id", ""}}}}});
  EXPECT_EQ(t.targets(kSaved, 40, false), "configuration GPU identity missing");
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}});
  EXPECT_EQ(t.targets(kSaved, 40, false), "configuration GPU identity missing");
  // The last command has "--configuration" with no name after it and falls back to the model's
  // settings, so the broken file must be gone first or its parse error would be the result.
  fs::remove(t.h.home / "settings.json");
  EXPECT_EQ(t.targets({"tool", "load", "--configuration"}, 40, false), R"([")" + kR9700 + R"("])");
}

// The calibration flag narrows what is accepted: the selected provider must be the R9700, it must
// be among the collected GPUs, and the record must describe a local split. The Mac's GPU is part
// of each accepted result.
TEST(CalibrationTargets, LegacyCalibrationIsTheLocalRadeonMetalSplit) {
  TempDir dir;
  TargetHome t(dir);
  EXPECT_EQ(t.targets(kLoad, 40, true), R"(["metal:builtin", ")" + kR9700 + R"("])");
  // Collected, but the selected provider is no R9700.
  EXPECT_EQ(t.targets(kLoad, 41, true), "calibration configuration differs from the selected R9700");
  // A per-model placement that leaves the selected R9700 out.
  t.h.settings({{"m", {{"gpu_placement", placement(2, {device("pci:z", 2)})}}}});
  EXPECT_EQ(t.targets(kLoad, 40, true), "calibration configuration differs from the selected R9700");
  // This setting stays in force to the end of the test, which is why "pci:z" turns up again in the
  // last check. "metal:builtin" is in the result although the placement does not list it.
  t.h.settings({{"m", {{"gpu_placement", placement(2, {device(kR9700, 1), device("pci:z", 1)})}}}});
  EXPECT_EQ(t.targets(kLoad, 40, true), R"(["metal:builtin", ")" + kR9700 + R"(", "pci:z"])");

  // A saved configuration without an Intel device: its GPUs, never an
  // explicit placement.
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}, {"gpus", {{{"device_id", kR9700}}}}});
  // settings.json still names "pci:z" at this point, yet it is missing here, so a saved
  // configuration replaces the model's settings rather than adding to them.
  EXPECT_EQ(t.targets(kSaved, 40, true), R"(["metal:builtin", ")" + kR9700 + R"("])");
  t.saved({{"model", "m"}, {"settings", {{"gpu_placement", placement(2, {device(kR9700, 2)})}}}});
  EXPECT_EQ(t.targets(kSaved, 40, true), "explicit placement calibration is not connected");

  // Each record departs from the accepted form in one respect: the schema number, a layer count
  // given as text, or a remote peer under either of its two names.
  struct Case {
    const char* name;
    ordered_json record;
  } not_legacy[] = {
      {"schema 4", {{"schema", 4}, {"layout", {{"amd_layers", 40}}}}},
      {"no AMD layer count", {{"schema", 3}, {"layout", {{"amd_layers", "40"}}}}},
      {"an RPC peer", {{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peer", "10.0.0.2:50052"}}},
      {"RPC peers", {{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peers", {"10.0.0.2:50052"}}}},
  };
  for (const auto& c : not_legacy) {
    t.record(c.record);
    EXPECT_EQ(t.targets(kLoad, 40, true), "calibration supports the local legacy Radeon/Metal split only")
        << c.name;
  }
  // An empty list of peers is the same as no peers, so the record counts as local and the
  // calibration is accepted again.
  t.record({{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peers", ordered_json::array()}});
  EXPECT_EQ(t.targets(kLoad, 40, true), R"(["metal:builtin", ")" + kR9700 + R"(", "pci:z"])");
}

TEST(CalibrationTargets, IntelPlacementIsTheFixedB60Calibration) {
  TempDir dir;
  TargetHome t(dir);
  // Another model's configuration is refused before anything is qualified.
  t.saved({{"model", "other"},
           {"settings", {{"gpu_placement", placement(66, {device(kB60, 66, "intel", "boot:41")})}}}});
  EXPECT_EQ(t.targets(kSaved, 41, true), "calibration configuration does not name this LLM");
  // A serve of the same configuration is not a calibration.
  t.saved({{"model", "m"},
           {"settings", {{"gpu_placement", placement(66, {device(kB60, 66, "intel", "boot:41")})}}}});
  // The same configuration is accepted when it is to be served, so the refusals around this line
  // come from the calibration rules and not from the placement.
  EXPECT_EQ(t.targets(kSaved, 41, false), R"([")" + kB60 + R"("])");
  // Without the qualified fixed-calibration runtime nothing is calibrated.
  const auto unqualified = catalog::fixed_intel_calibration(
      t.h.home, "m", {{"gpu_placement", placement(66, {device(kB60, 66, "intel", "boot:41")})}});
  // The optional holds a refusal, so having a value means that calibration is not allowed. It must
  // be checked before it is dereferenced, and using its text as the expected result keeps the
  // wording in one place.
  ASSERT_TRUE(unqualified.has_value());
  EXPECT_EQ(t.targets(kSaved, 41, true), *unqualified);
}

TEST(CalibrationTargets, FixedB60CalibrationNeedsTheSelectedB60InThisBoot) {
  support::FakeHost host;
  // Fixes the current boot, against which the boot part of a placement's epoch is compared.
  // "boot-A:41" then belongs to this boot and "boot-Z:41" to another.
  host.file("proc/sys/kernel/random/boot_id", "boot-A\n");
  TempDir dir;
  TargetHome t(dir);
  // The Intel runtime qualified for the one pinned model and methodology.
  fixture::IntelRuntime intel(t.h.home, dir / "intel-bundle", /*calibrated=*/true);
  intel.fixed_b60_calibration();
  intel.write();
  t.record(intel.model_record);

  // The default of 512 context tokens is the value that passes the qualification. The final case
  // changes it to 1024 and keeps everything else valid.
  auto saved = [&](ordered_json b60_device, int context = 512) {
    t.saved({{"model", "m"},
             {"settings",
              {{"gpu_placement", placement(66, {std::move(b60_device)})}, {"context_tokens", context}}}});
  };
  const std::string differs = "B60 fixed calibration differs from selected physical provider";
  saved(device(kB60, 66, "intel", "boot-A:41"));
  EXPECT_EQ(t.targets(kSaved, 41, true), R"([")" + kB60 + R"("])");
  // A placement recorded in an earlier boot, or for another provider id.
  saved(device(kB60, 66, "intel", "boot-Z:41"));
  EXPECT_EQ(t.targets(kSaved, 41, true), differs);
  // 0x29 is 2 * 16 + 9 = 41, the right provider, and is still refused: the epoch has to carry the
  // id in decimal, as in "boot-A:41".
  saved(device(kB60, 66, "intel", "boot-A:0x29"));
  EXPECT_EQ(t.targets(kSaved, 41, true), differs);
  // The selected provider is not that B60, or none is selected.
  saved(device(kB60, 66, "intel", "boot-A:41"));
  EXPECT_EQ(t.targets(kSaved, 40, true), differs);
  // Leaving the provider out is refused here, whereas a serve without one falls back to the
  // default.
  EXPECT_EQ(t.targets(kSaved, std::nullopt, true), "selected B60 required");
  EXPECT_EQ(t.targets(kSaved, 7, true), "calibration needs one exact GPU provider");
  // Not the pinned qualification.
  saved(device(kB60, 66, "intel", "boot-A:41"), 1024);
  // Boot, provider and device are all right this time, so the refusal can only come from the
  // changed context size.
  EXPECT_EQ(t.targets(kSaved, 41, true), "B60 fixed calibration qualification differs");
}

// ---- idle admission ----

namespace {

// This refusal and the two after it belong to the three things that make a home busy: a held
// op.lock, a Load begun in a controller journal and not ended, and a session that has something
// active.
const std::string kLockHeld = "a controller operation is active; calibration admission is unconfirmed";
const std::string kAdmitted = "a target GPU Load is already admitted; wait for checked stop";
const std::string kLoaded = "a calibration target GPU is loaded; checked stop is required";
// 0x28 is 2 * 16 + 8 = 40, padded with zeros to the sixteen digits that the name of a device scope
// must have.
const std::string kScope40 = "0000000000000028";  // the fixture's R9700

// Holds the advisory lock of `dir`/op.lock, as a running worker does.
class HeldGuardLock {
 public:
  // flock belongs to the open file and not to the process, so a lock taken here conflicts with a
  // second open of op.lock in the same program and no child is needed. LOCK_NB makes a lock that
  // is already taken fail at once instead of hanging the test.
  explicit HeldGuardLock(const fs::path& dir) {
    fs::create_directories(dir);
    fd_ = ::open((dir / "op.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("op.lock");
  }
  // Closing the one descriptor drops the lock. The file itself remains, and copying is ruled out
  // because two objects would close the same descriptor.
  ~HeldGuardLock() { ::close(fd_); }
  HeldGuardLock(const HeldGuardLock&) = delete;
  HeldGuardLock& operator=(const HeldGuardLock&) = delete;

 private:
  int fd_ = -1;
};

void write_lines(const fs::path& path, const std::vector<ordered_json>& records) {
  std::string lines;
  for (const ordered_json& r : records) lines += r.dump() + "\n";
  fixture::write_file(path, lines);
}

// The sequence is fixed at 1, so this must be the first record of its journal. `device_ids` is
// JSON so that tests can pass null, an empty list or a number among the texts.
ordered_json op_start(const char* op_id, const char* op, ordered_json device_ids) {
  return rec(1, "op-start",
             {{"op_id", op_id}, {"lane", "llm"}, {"op", op}, {"device_ids", std::move(device_ids)}});
}

// The form of a session with something loaded. A null "active" stands for a free lane.
ordered_json loaded(ordered_json active) {
  return {{"active", std::move(active)}, {"last_unloaded", nullptr}};
}

// A model home M with a family daily home below it.
struct IdleHome {
  // `family` is computed from `h`, and members are initialised in the order of their declaration,
  // so `h` must stay declared first. The family name in config.json makes the lower directory a
  // controller home, and the runtime file written last ties it back to this model home.
  explicit IdleHome(const TempDir& dir) : h(dir.path()), family(h.home / "fam-home") {
    h.config(h.native_config());
    ordered_json cfg = h.native_config();
    cfg["family"] = "fam";
    fixture::write_json(family / "config.json", cfg);
    fixture::write_json(
        h.bundle / "native-hip/fam/daily-runtime.json",
        {{"schema", 1}, {"daily_home", h.home.string()}, {"controller_home", family.string()}});
  }
  std::string idle(const std::vector<std::string>& targets, const ordered_json& except = nullptr) const {
    return refusal(cr::require_idle_except(h.home, targets, registry_fixture(), except));
  }
  void session(const fs::path& scope, const char* name, const ordered_json& value) const {
    fixture::write_json(scope / name, value);
  }
  fixture::DailyHome h;
  fs::path family;
};

}  // namespace

TEST(IdleAdmission, QuietHomesPass) {
  TempDir dir;
  IdleHome m(dir);
  EXPECT_EQ(m.idle({kR9700, "metal:builtin"}), "ok");
  EXPECT_EQ(m.idle({}), "ok");
  // A child with a config.json but no family is not a controller home: its
  // lock and sessions are not read.
  fixture::write_json(m.h.home / "plain/config.json", m.h.native_config());
  // The lock is held and a session is active in this directory, either of which would refuse in a
  // controller home. The check passes because the directory is never taken for one.
  HeldGuardLock plain(m.h.home / "plain");
  m.session(m.h.home / "plain", "session.json", loaded({{"tag", "x"}}));
  EXPECT_EQ(m.idle({kR9700}), "ok");
  // So is a free lane, or one with nothing loaded.
  m.session(m.h.home, "session.json", {{"active", nullptr}});
  EXPECT_EQ(m.idle({kR9700}), "ok");
}

TEST(IdleAdmission, AHeldOperationLockInAnyScopeRefuses) {
  TempDir dir;
  IdleHome m(dir);
  // Covers both homes and a device directory below each. The last name uses capital letters, which
  // are accepted as hexadecimal digits.
  const fs::path scopes[] = {m.h.home, m.family, m.h.home / "devices" / kScope40,
                             m.family / "devices" / "00000000000000FF"};
  for (const fs::path& scope : scopes) {
    fs::create_directories(scope);
    // Checked before the lock is taken, so the refusal that follows can only come from it. From
    // the second round on, this also shows that an op.lock file left behind without a holder does
    // not count.
    ASSERT_EQ(m.idle({kR9700}), "ok") << scope;
    HeldGuardLock lock(scope);
    // Even with no target at all: nobody can tell what that operation uses.
    EXPECT_EQ(m.idle({}), kLockHeld) << scope;
  }
  EXPECT_EQ(m.idle({kR9700}), "ok");

  // A link is not a scope, whatever it is named and points at.
  fs::create_directory_symlink(m.h.home / "devices" / kScope40, m.h.home / "devices" / "not-a-scope");
  // The link has a name that would be refused for a directory and points at a real scope, so
  // passing here means that it was skipped and neither judged nor followed.
  EXPECT_EQ(m.idle({kR9700}), "ok");
  fs::create_directories(m.h.home / "devices" / "000000000000028");
  EXPECT_EQ(m.idle({kR9700}), "device scope must name its 16-hex provider");
  // A badly named directory refuses every check while it exists, so it has to go before the next
  // name is tried.
  fs::remove(m.h.home / "devices" / "000000000000028");
  fs::create_directories(m.family / "devices" / "0000000000000000");
  EXPECT_EQ(m.idle({kR9700}), "registry ID must be a nonzero uint64 value");
  fs::remove(m.family / "devices" / "0000000000000000");
  // The name is sixteen bytes long, so its length is right, but the byte 0xff never occurs in
  // UTF-8. It is refused as unreadable before the question of digits arises.
  fs::create_directories(m.h.home / "devices" / "00000000000000\xff\xff");
  EXPECT_EQ(m.idle({kR9700}), "invalid device scope");
}

TEST(IdleAdmission, AdmittedLoadsInEveryControllerJournalCount) {
  TempDir dir;
  IdleHome m(dir);
  TempDir elsewhere;
  // Lies outside the model home, so it can be found only through the registration made below.
  const fs::path registered = elsewhere / "controller/daemon/journal.jsonl";
  const fs::path vanished = elsewhere / "gone/daemon/journal.jsonl";
  {
    auto guard = cr::Guard::open_with_pending(m.h.home, false);
    ASSERT_TRUE(guard.ok()) << guard.error();
    ASSERT_TRUE(guard->register_controller(registered).ok());
    ASSERT_TRUE(guard->register_controller(vanished).ok());
  }
  // A controller that registered and no longer exists reads as empty.
  EXPECT_EQ(m.idle({kR9700}), "ok");

  const fs::path journals[] = {
      m.h.home / "daemon/journal.jsonl", m.h.home / "ctl" / kScope40 / "journal.jsonl",
      m.family / "daemon/journal.jsonl", m.family / "ctl/00000000000000ff/journal.jsonl", registered};
  const char* ops[] = {"serve", "calibration.run", "metal.start"};
  for (std::size_t i = 0; i < std::size(journals); ++i) {
    const fs::path& journal = journals[i];
    // A start without a matching end is a Load that is still admitted. It concerns a check when
    // the two share a GPU, so "metal:builtin" is refused, while "pci:other" and an empty target
    // list pass.
    write_lines(journal, {op_start("e1-1", ops[i % 3], {kR9700, "metal:builtin"})});
    EXPECT_EQ(m.idle({"metal:builtin"}), kAdmitted) << journal;
    EXPECT_EQ(m.idle({"pci:other"}), "ok") << journal;
    EXPECT_EQ(m.idle({}), "ok") << journal;
    // Unreadable GPUs of an admitted Load refuse whatever the targets.
    write_lines(journal, {op_start("e1-1", ops[i % 3], ordered_json::array())});
    // With no readable GPU the Load could be using any of them, so even a check without targets is
    // refused. One bad entry in the list, the 7 in the next case, has the same effect.
    EXPECT_EQ(m.idle({}), kAdmitted) << journal;
    write_lines(journal, {op_start("e1-1", ops[i % 3], {kR9700, 7})});
    EXPECT_EQ(m.idle({"pci:other"}), kAdmitted) << journal;
    // Ended, or not a Load: nothing is admitted.
    write_lines(journal,
                {op_start("e1-1", "serve", {kR9700}), rec(2, "op-end", {{"op_id", "e1-1"}, {"rc", 0}})});
    EXPECT_EQ(m.idle({kR9700}), "ok") << journal;
    write_lines(journal, {op_start("e1-2", "settings.set", nullptr)});
    // The journal is left with an operation that loads nothing, so in the next round a refusal can
    // only come from the next journal. Its null device list is no obstacle, because GPUs matter
    // for Loads alone.
    EXPECT_EQ(m.idle({kR9700}), "ok") << journal;
  }

  write_lines(journals[1], {op_start("e1-1", "settings.set", nullptr)});
  // The added line ends with a newline and is therefore a corrupt record, number 2, rather than a
  // torn tail.
  fixture::write_file(journals[1], fixture::read_file(journals[1]) + "not json\n");
  EXPECT_EQ(m.idle({kR9700}), journals[1].string() + ": corrupt record 2");
}

TEST(IdleAdmission, ControllerRecordsAndFamilyHomesMustFitTheModelHome) {
  struct Case {
    const char* name;
    ordered_json record;
    std::string refusal;
  } cases[] = {
      {"path not a text", rec(1, "calibration-controller", {{"journal_path", 7}}),
       "invalid controller journal path"},
      {"relative path", rec(1, "calibration-controller", {{"journal_path", "daemon/journal.jsonl"}}),
       "controller journal path must be absolute"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    IdleHome m(dir);
    // Written straight to the file, since register_controller would make the path absolute. The
    // refusals are the same two that project gives for such records.
    write_lines(m.h.home / "daemon/calibration-journal.jsonl", {c.record});
    EXPECT_EQ(m.idle({kR9700}), c.refusal) << c.name;
  }

  // A family home whose runtime names the directory above as its model home.
  TempDir dir;
  IdleHome m(dir);
  fixture::write_json(dir / "config.json", m.h.native_config());
  // The runtime file now says that the family home belongs to the directory above, while the check
  // is made for the home below it, so the two do not fit together.
  fixture::write_json(
      m.h.bundle / "native-hip/fam/daily-runtime.json",
      {{"schema", 1}, {"daily_home", dir.path().string()}, {"controller_home", m.family.string()}});
  EXPECT_EQ(m.idle({kR9700}), "controller belongs to another model home");
  fixture::write_json(m.h.bundle / "native-hip/fam/daily-runtime.json", {{"schema", 2}});
  EXPECT_EQ(m.idle({kR9700}), "runtime daily home missing");
}

TEST(IdleAdmission, LoadedSessionsOnTargetGpusRefuse) {
  TempDir dir;
  IdleHome m(dir);
  const ordered_json on_r9700 = {
      {"tag", "inst-1"},
      {"gpu_placement", placement(66, {device(kR9700, 30, "hip", "boot-A:40"),
                                       device("metal:builtin", 36, "metal", "boot-A")})}};
  m.session(m.h.home, "session.json", loaded(on_r9700));
  EXPECT_EQ(m.idle({kR9700}), kLoaded);
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  EXPECT_EQ(m.idle({"pci:other"}), "ok");
  // Nothing is refused without targets as long as the GPUs of the session are known. The cases
  // further down refuse even then, because there the GPUs cannot be determined.
  EXPECT_EQ(m.idle({}), "ok");
  // The instance being recovered is not counted in "session.json" only.
  EXPECT_EQ(m.idle({kR9700}, "inst-1"), "ok");
  EXPECT_EQ(m.idle({kR9700}, "inst-2"), kLoaded);
  // The same content under another file name is no longer overlooked for its tag, so the exception
  // depends on the file as well as on the tag.
  fs::rename(m.h.home / "session.json", m.h.home / "sd-session.json");
  EXPECT_EQ(m.idle({kR9700}, "inst-1"), kLoaded);
  fs::remove(m.h.home / "sd-session.json");

  // A model loaded by a per-device controller, found through its scope.
  const fs::path scope = m.family / "devices" / kScope40;
  // Builds a session without a placement, so its GPUs have to come from the list in the
  // configuration. The id is JSON to allow the number 5 below, which is refused even when there
  // are no targets.
  auto with_gpu = [](ordered_json id) {
    ordered_json gpus = ordered_json::array();
    gpus.push_back({{"device_id", std::move(id)}, {"backend", "hip"}});
    return loaded({{"configuration", {{"gpus", gpus}}}});
  };
  m.session(scope, "torch-session.json", with_gpu(kR9700));
  EXPECT_EQ(m.idle({kR9700}), kLoaded);
  EXPECT_EQ(m.idle({"metal:builtin"}), "ok");
  m.session(scope, "torch-session.json", with_gpu(5));
  EXPECT_EQ(m.idle({}), "active configuration GPU identity is unavailable");
  fs::remove(scope / "torch-session.json");

  // The Mac's GPU: a Metal session holds it; a scoped one contradicts its
  // PCI provider.
  m.session(m.h.home, "metal-session.json", loaded({{"tag", "metal-1"}}));
  // This session records neither a placement nor a configuration; the kind of session file is
  // enough to tell that the Mac's GPU is in use. Below a device scope the same file contradicts
  // the PCI provider named by the directory.
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  EXPECT_EQ(m.idle({kR9700}), "ok");
  fs::rename(m.h.home / "metal-session.json", scope / "metal-session.json");
  EXPECT_EQ(m.idle({}), "active placement conflicts with its physical provider");
  fs::remove(scope / "metal-session.json");

  // Nothing recorded but the lane is loaded: the default provider, plus the
  // Mac's GPU when the loaded record splits layers onto it.
  m.session(m.h.home, "session.json", loaded({{"tag", "inst-3"}}));
  // The session names no GPU, so the default provider is assumed to be in use.
  EXPECT_EQ(m.idle({kR9700}), kLoaded);
  // Whether the Mac's GPU is also in use depends on the loaded model's record, and the session
  // does not say where that is. The check refuses rather than assume that the GPU is free.
  EXPECT_EQ(m.idle({"metal:builtin"}), "active GPU placement evidence is unavailable");
  const fs::path evidence = dir / "evidence";
  m.session(m.h.home, "session.json", loaded({{"tag", "inst-3"}, {"evidence", evidence.string()}}));
  EXPECT_EQ(m.idle({"metal:builtin"}).rfind((evidence / "model-record.json").string() + ": ", 0), 0u);
  // A layer count for the AMD side means that the other layers run on the Mac's GPU. The record
  // with metal_layers instead has no such count, and the same target passes.
  fixture::write_json(evidence / "model-record.json", {{"layout", {{"amd_layers", 40}}}});
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  fixture::write_json(evidence / "model-record.json", {{"layout", {{"metal_layers", 40}}}});
  EXPECT_EQ(m.idle({"metal:builtin"}), "ok");
  // The same in a family home cannot name its provider.
  fs::rename(m.h.home / "session.json", m.family / "session.json");
  // A family home has no default provider to fall back on, so the GPUs stay unknown and the check
  // refuses even without targets.
  EXPECT_EQ(m.idle({}), "family controller provider identity is unavailable");
}

TEST(IdleAdmission, SessionIdentitiesMustAgree) {
  TempDir dir;
  IdleHome m(dir);
  const fs::path scope = m.h.home / "devices" / kScope40;
  // The device and the number in the epoch belong together: 40 is the R9700 and 41 the B60 in the
  // fixture. Several cases below break that pairing on purpose.
  const ordered_json r9700_placement = placement(2, {device(kR9700, 2, "hip", "boot-A:40")});
  const ordered_json b60_placement = placement(2, {device(kB60, 2, "intel", "boot-A:41")});
  // A provider can be named by the scope directory, the session, its active part and the epoch of
  // a placement, and those present must agree. In the first case they read 0000000000000028, 0x28,
  // 40 and boot-A:40, all the number 40, so the spelling does not matter and the session counts as
  // loaded.
  struct Case {
    const char* name;
    fs::path dir;
    ordered_json session;
    std::string refusal;
  } cases[] = {
      {"agreeing ids",
       scope,
       {{"registry_id", "0x28"}, {"active", {{"registry_id", "40"}, {"gpu_placement", r9700_placement}}}},
       kLoaded},
      {"id not a text",
       scope,
       {{"registry_id", 40}, {"active", {{"tag", 1}}}},
       "recorded provider identity must be a string"},
      {"bad id",
       scope,
       {{"active", {{"registry_id", "0x"}}}},
       "registry ID must be a nonzero decimal or 0x uint64 value"},
      {"other than the scope",
       scope,
       {{"registry_id", "0x29"}, {"active", {{"tag", 1}}}},
       "device scope and recorded provider identities conflict"},
      {"session and active differ",
       m.h.home,
       {{"registry_id", "0x28"}, {"active", {{"registry_id", "0x29"}}}},
       "device scope and recorded provider identities conflict"},
      {"epoch names another provider", scope, loaded({{"gpu_placement", b60_placement}}),
       "placement epoch conflicts with recorded provider"},
      {"epoch without provider", m.h.home,
       loaded({{"gpu_placement", placement(2, {device(kR9700, 2, "hip", "boot-A-40")})}}),
       "placement provider epoch is unavailable"},
      {"epoch with empty boot", m.h.home,
       loaded({{"gpu_placement", placement(2, {device(kR9700, 2, "hip", ":40")})}}),
       "placement provider epoch is unavailable"},
      {"placement on another GPU than the provider", m.h.home,
       loaded({{"gpu_placement", placement(2, {device("pci:elsewhere", 2, "hip", "boot-A:40")})}}),
       "active placement conflicts with its physical provider"},
      {"placement and configuration differ", m.h.home,
       loaded({{"gpu_placement", r9700_placement},
               {"configuration", {{"settings", {{"gpu_placement", b60_placement}}}}}}),
       "active execution placement conflicts with configuration"},
      {"bad configuration placement", m.h.home,
       loaded({{"configuration", {{"settings", {{"gpu_placement", placement(3, {device(kR9700, 2)})}}}}}}),
       "execution layers must cover every block"},
      {"B60 on its own epoch", m.h.home, loaded({{"gpu_placement", b60_placement}}), "ok"},
      {"B60 in a family home", m.family, loaded({{"gpu_placement", b60_placement}}), "ok"},
  };
  for (const auto& c : cases) {
    m.session(c.dir, "session.json", c.session);
    // The target is the R9700 throughout. The last two cases pass because their sessions use the
    // B60; in the family home the epoch names the provider, so the missing default does not matter
    // there.
    EXPECT_EQ(m.idle({kR9700}), c.refusal) << c.name;
    // Several cases share a directory, so a session left behind would be read again in the next
    // round.
    fs::remove(c.dir / "session.json");
  }
  fixture::write_file(m.h.home / "session.json", "[]");
  // A session that is not an object cannot say whether anything is loaded, so it is refused even
  // without targets and does not count as a free lane.
  EXPECT_EQ(m.idle({}),
            "invalid daily session: " + (m.h.home / "session.json").string() + "; owner state unknown");
}
