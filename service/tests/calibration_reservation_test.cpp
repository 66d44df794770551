/*
 * Exercises the calibration lock, its journal and the pending-return file on real files under a
 * temporary root, then the replay of journal records held in memory. The guard tests open a Guard
 * in this process or in a forked child and compare refusal texts; the file and status tests read
 * the same paths without taking a Guard themselves. The projection tests write nothing: they hand
 * record lists to cr::project and look at the reservations left live or at the refusal. They share
 * builder functions, so changing one builder's fields shifts several expected texts at once.
 */
#include "calibration_reservation.h"

#include "json_forms.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <algorithm>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Held as std::string so they can be compared with error() texts and placed inside the JSON that
// status() is compared with.
const std::string kBusy(cr::kBusy);
const std::string kPending(cr::kPendingReturn);

// Uses the steady clock, so a change of the system time during a test cannot upset the
// elapsed-time bounds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file that cannot be opened reads as an empty string, so a comparison with an empty text would
// not tell a missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds a Guard on `root` in a child process until `release` is called.
class GuardInChild {
 public:
  // Forks, lets the child open the Guard and blocks until the child reports one byte: 'y' for
  // held, 'n' for refused. The question is therefore settled when the constructor returns, and
  // holding() needs no wait. The `ready` pipe carries that verdict to the parent; the `hold` pipe
  // keeps the child alive until the parent closes its write end.
  explicit GuardInChild(const fs::path& root) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // Opened after the fork, so the Guard belongs to the child alone. The child leaves through
      // _exit, which runs no destructors: the end of the process is what gives the lock up.
      auto guard = cr::Guard::open_with_pending(root, false);
      char verdict = guard ? 'y' : 'n';
      (void)!::write(ready[1], &verdict, 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // The child has closed its own copy of this end, so closing this one gives its read
    // end-of-file and lets it exit.
    hold_ = hold[1];
    // Stays 'n' if the child dies before it writes: the parent has closed its copy of the write
    // end, so the read returns zero bytes instead of waiting.
    char verdict = 'n';
    (void)!::read(ready[0], &verdict, 1);
    ::close(ready[0]);
    holding_ = verdict == 'y';
  }
  // Covers a test that an ASSERT leaves early: the child is still ended and reaped.
  ~GuardInChild() { release(); }
  bool holding() const { return holding_; }
  // Closes the pipe and then waits for the child to exit, so the lock is free by the time this
  // returns. Setting hold_ to -1 turns later calls into no-ops, which lets the destructor run
  // after an explicit release().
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
  // Write end of the `hold` pipe, or -1 once it has been released.
  int hold_ = -1;
  bool holding_ = false;
};

// Adds seq, at and kind behind the caller's own fields. ordered_json keeps insertion order, so a
// dumped record ends with these three, and the exact dump comparisons below depend on that.
ordered_json rec(std::uint64_t seq, const char* kind, ordered_json fields) {
  fields["seq"] = seq;
  fields["at"] = 1700000000;
  fields["kind"] = kind;
  return fields;
}

}  // namespace

// Compares the two ways of asking for a lock that is taken: open_with_pending gives up at once,
// while open_for_return keeps trying for about two seconds before it gives the same busy text. All
// the opens happen in one process, so the lock has to shut out a second open by its own holder
// too.
TEST(CalibrationGuard, SecondOpenIsBusyAtOnceAndReturnWaitsAboutTwoSeconds) {
  TempDir root;
  auto first = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(first) << first.error();

  auto start = Clock::now();
  auto second = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  // Well below the two-second wait, so a retry that slipped into this path would show, while a
  // slow machine still has some room.
  EXPECT_LT(seconds_since(start), 1.0);
  // Even a reconciliation must wait for the lock.
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), true).error(), kBusy);

  start = Clock::now();
  auto returning = cr::Guard::open_for_return(root.path());
  ASSERT_FALSE(returning);
  EXPECT_EQ(returning.error(), kBusy);
  // Only a lower bound: it proves that the wait took place and says nothing about how soon
  // afterwards the call returned.
  EXPECT_GE(seconds_since(start), 1.9);

  // Moving the Guard keeps the lock; destroying it releases it.
  cr::Guard moved = std::move(*first);
  // Still busy after the move, so the lock went along to `moved`. The block below destroys that
  // last owner, and the final open succeeds although the moved-from `first` is still in scope.
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  { cr::Guard dropped = std::move(moved); }
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

// Repeats both timings with the holder in a child process. After release() the next open has to
// succeed at its first attempt, since open_with_pending does not wait.
TEST(CalibrationGuard, LockHeldByAnotherProcessExcludesThisOne) {
  TempDir root;
  GuardInChild child(root.path());
  ASSERT_TRUE(child.holding());
  auto start = Clock::now();
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  EXPECT_LT(seconds_since(start), 1.0);
  start = Clock::now();
  EXPECT_EQ(cr::Guard::open_for_return(root.path()).error(), kBusy);
  EXPECT_GE(seconds_since(start), 1.9);
  child.release();
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

// The lock is released about 300 ms into a wait of about two seconds, so success here proves that
// open_for_return does not decide on its first attempt alone.
TEST(CalibrationGuard, ReturnGetsTheLockWhenReleasedWithinItsWait) {
  TempDir root;
  // Forked before `later` starts, so the process is not copied while that thread is running.
  auto child = std::make_unique<GuardInChild>(root.path());
  ASSERT_TRUE(child->holding());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->release();
  });
  auto guard = cr::Guard::open_for_return(root.path());
  // Joined before the thread object goes out of scope, because destroying a std::thread that is
  // still joinable calls std::terminate.
  later.join();
  EXPECT_TRUE(guard) << (guard ? "" : guard.error());
}

// Puts three things that are not regular files in the lock's place, one after the other. The link
// and the directory are refused with the system's error text, the FIFO with a text of the lock
// code's own.
TEST(CalibrationGuard, LockFileMustBeARegularFile) {
  TempDir root;
  // Made by hand because the lock's place has to be occupied before the first Guard is opened.
  fs::create_directories(root / "daemon");
  const fs::path lock = root / "daemon" / "calibration.lock";

  fs::create_symlink(root / "elsewhere", lock);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(),
            json_forms::os_error_text(ELOOP));
  // The link points at nothing, so an open that followed it and created the file would have made
  // `elsewhere`.
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  fs::remove(lock);

  fs::create_directory(lock);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(),
            json_forms::os_error_text(EISDIR));
  fs::remove(lock);

  // Nobody has the other end of this FIFO open, so a blocking one-way open would hang the test
  // here. The refusal has to come without waiting for a partner.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(),
            "calibration lock is not a regular file");
}

// What sits at the pending path makes no difference to the refusal: an empty file, a directory and
// a link to nothing all block. The dangling link is the case that an existence check following
// links would miss.
TEST(CalibrationGuard, AnythingAtThePendingPathBlocksOrdinaryOpens) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { std::ofstream(p).flush(); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const Case& c : cases) {
    // A fresh root for each case, as the entry made by one case would still block the next.
    TempDir root;
    fs::create_directories(root / "daemon");
    c.make(root / "daemon" / "calibration-return.pending");
    auto refused = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), kPending) << c.name;
    EXPECT_EQ(cr::Guard::open_for_return(root.path()).error(), kPending) << c.name;
    EXPECT_EQ(cr::require_no_pending_return(root.path()).error(), kPending) << c.name;
    // status() answers with a list in the good case and with an object holding a single `error`
    // key when it is refused, so callers have to look at the shape first.
    EXPECT_EQ(cr::status(root.path()), (ordered_json{{"error", kPending}})) << c.name;
    // A refused open leaves the lock free for the reconciliation.
    auto reconciling = cr::Guard::open_with_pending(root.path(), true);
    ASSERT_TRUE(reconciling) << c.name;
    // Passing true gets past the pending file when opening, but not when listing: reservations()
    // still answers with the pending text.
    EXPECT_EQ(reconciling->reservations().error(), kPending) << c.name;
    // The status says what is there rather than nothing.
    EXPECT_TRUE(cr::pending_intent(root.path()).contains("error")) << c.name;
  }
}

// The second argument decides whether opening may change the journal. With true, the unfinished
// last line is left out of records() but stays on disk; with false, the file is cut back to its
// last complete line.
TEST(CalibrationGuard, OrdinaryOpenCutsATornTailAndReconciliationLeavesIt) {
  TempDir root;
  const std::string complete = R"({"journal_path":"/d/journal.jsonl","seq":1,"at":1,"kind":"calibration-controller"})"
                               "\n";
  // The tail has no newline and stops inside a record, the form that an append broken off part-way
  // leaves behind.
  const fs::path journal = root.write("daemon/calibration-journal.jsonl", complete + "{\"id\":");
  {
    // Each Guard gets a block of its own; if this one were still alive, the ordinary open further
    // down would be refused as busy.
    auto guard = cr::Guard::open_with_pending(root.path(), true);
    ASSERT_TRUE(guard);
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

// Follows a terminal write that succeeds. The controller record takes sequence 1, so the return is
// stored as sequence 2 with its receipt unchanged, and the intent file written on the way must be
// gone again afterwards.
TEST(CalibrationGuard, TwoPhaseTerminalWrite) {
  TempDir root;
  auto guard = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(guard->journal().append("calibration-controller", {{"journal_path", "/j"}}));
  ordered_json fields = {{"id", "diag-1"}, {"receipt", {{"kind", "checked_return"}}}};
  auto written = guard->append_return("diagnostic-returned", fields);
  ASSERT_TRUE(written) << written.error();
  const auto& records = guard->journal().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["seq"], 2);
  EXPECT_EQ(records[1]["kind"], "diagnostic-returned");
  EXPECT_EQ(records[1]["receipt"], fields["receipt"]);
  // Nothing left behind: no pending file, no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(guard->daemon_dir()))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives its entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"calibration-journal.jsonl", "calibration.lock"}));
}

// Shows what remains when the second phase fails. The intent reaches the disk before the journal
// append, so the pending file still holds the kind, the fields and the sequence of the record that
// was due. That sequence is 1 because the journal was empty.
TEST(CalibrationGuard, FailedTerminalAppendLeavesThePendingIntent) {
  TempDir root;
  {
    auto guard = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_TRUE(guard);
    ordered_json fields = {{"id", "diag-1"}, {"receipt", {{"kind", "recovered"}}}};
    // Makes the journal's write fail with EIO. The pending file does not go through this writer,
    // so the first phase succeeds and the append alone breaks.
    guard->journal().set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    auto written = guard->append_return("diagnostic-resolved", fields);
    ASSERT_FALSE(written);
    // Only the start is compared, so the error may carry further detail after the system's
    // message.
    EXPECT_EQ(written.error().rfind("Input/output error", 0), 0u) << written.error();
    // The records in memory stay in step with the file: one that could not be written is not
    // listed.
    EXPECT_TRUE(guard->journal().records().empty());
  }
  const fs::path pending = root / "daemon" / "calibration-return.pending";
  EXPECT_EQ(read_file(pending),
            R"({"kind":"diagnostic-resolved","fields":{"id":"diag-1","receipt":{"kind":"recovered"}},"sequence":1})"
            "\n");
  EXPECT_EQ(cr::pending_intent(root.path())["sequence"], 1);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kPending);

  // A second terminal write cannot replace the first intent.
  auto reconciling = cr::Guard::open_with_pending(root.path(), true);
  ASSERT_TRUE(reconciling);
  auto second = reconciling->append_return("diagnostic-returned", {{"id", "x"}, {"receipt", {}}});
  ASSERT_FALSE(second);
  // EEXIST comes from creating the pending file exclusively, so the first intent keeps its place
  // even under a Guard that was opened with pending allowed.
  EXPECT_EQ(second.error(), json_forms::os_error_text(EEXIST));
  EXPECT_EQ(cr::pending_intent(root.path())["kind"], "diagnostic-resolved");
}

// Null means that nothing is at the path. An empty file is not valid JSON and gives a fixed text,
// a directory gives the system's read error, and a bare 7 comes back as it is, because the
// function parses without checking for an object.
TEST(CalibrationFiles, PendingIntentDescribesWhatIsThere) {
  TempDir root;
  EXPECT_TRUE(cr::pending_intent(root.path()).is_null());
  root.write("daemon/calibration-return.pending", "");
  EXPECT_EQ(cr::pending_intent(root.path()),
            (ordered_json{{"error", "invalid pending terminal intent"}}));
  root.write("daemon/calibration-return.pending", "7\n");
  EXPECT_EQ(cr::pending_intent(root.path()), 7);
  fs::remove(root / "daemon" / "calibration-return.pending");
  fs::create_directory(root / "daemon" / "calibration-return.pending");
  EXPECT_EQ(cr::pending_intent(root.path()),
            (ordered_json{{"error", json_forms::os_error_text(EISDIR)}}));
}

// A successful read keeps the file's key order, b before a. Both failures put the path first,
// followed by the system's text for a missing file or by the parser's message for malformed JSON.
TEST(CalibrationFiles, ReadNamesThePathInItsRefusals) {
  TempDir root;
  const fs::path good = root.write("good.json", R"({"b": 1, "a": 2})");
  auto value = cr::read(good);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"b":1,"a":2})");
  const fs::path missing = root / "missing.json";
  EXPECT_EQ(cr::read(missing).error(), missing.string() + ": " + json_forms::os_error_text(ENOENT));
  const fs::path bad = root.write("bad.json", "{\"a\": }");
  auto refused = cr::read(bad);
  ASSERT_FALSE(refused);
  // Checks the path prefix and the position only, which leaves the rest of the parser's wording
  // free to vary.
  EXPECT_EQ(refused.error().rfind(bad.string() + ": ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("at line 1 column"), std::string::npos) << refused.error();
}

// Takes status() through a missing journal, one with a torn tail while another process holds the
// lock, and a corrupt one. A missing daemon directory gives an empty list, and asking does not
// create it.
TEST(CalibrationStatus, ReadsTheJournalWithoutALockAndProjectsIt) {
  TempDir root;
  EXPECT_EQ(cr::status(root.path()), ordered_json::array());
  EXPECT_FALSE(fs::exists(root / "daemon"));
  std::string lines;
  // Written as b then a, so the listing below, which starts with a, shows that the order is by id
  // and not by sequence.
  for (const ordered_json& r :
       {rec(1, "calibration-reserved",
            {{"id", "b"}, {"device_ids", {"pci:1"}}, {"controller_home", "/h"},
             {"registry_id", nullptr}, {"boot", "boot-A"}}),
        rec(2, "calibration-reserved",
            {{"id", "a"}, {"device_ids", {"pci:2"}}, {"controller_home", "/h"},
             {"registry_id", "0x0000000000000001"}, {"boot", "boot-A"}})})
    lines += r.dump() + "\n";
  // Held by another process: the status still answers.
  GuardInChild child(root.path());
  ASSERT_TRUE(child.holding());
  // Written after the child has its Guard, because the child's ordinary open would have cut the
  // torn tail before status() could meet it.
  root.write("daemon/calibration-journal.jsonl", lines + "{\"torn");
  ordered_json shown = cr::status(root.path());
  ASSERT_TRUE(shown.is_array()) << shown;
  ASSERT_EQ(shown.size(), 2u);
  // The reserving record comes back whole with `state` added at the end; a calibration that has
  // merely been reserved counts as running.
  EXPECT_EQ(shown[0].dump(),
            R"({"id":"a","device_ids":["pci:2"],"controller_home":"/h","registry_id":"0x0000000000000001","boot":"boot-A","seq":2,"at":1700000000,"kind":"calibration-reserved","state":"running"})");
  EXPECT_EQ(shown[1]["id"], "b");
  child.release();
  // Status never repairs the journal.
  EXPECT_EQ(read_file(root / "daemon" / "calibration-journal.jsonl"), lines + "{\"torn");

  root.write("daemon/calibration-journal.jsonl", "[1]\n");
  ordered_json corrupt = cr::status(root.path());
  // A complete line that is valid JSON but not an object is corruption, not a torn tail: it
  // refuses the whole listing and is named by its position.
  EXPECT_EQ(corrupt["error"], (root / "daemon" / "calibration-journal.jsonl").string() +
                                  ": corrupt record 1");
}

namespace {

// These five keys are the whole set a diagnostic identity may have; a case below adds a sixth and
// is refused.
ordered_json diag_identity(const char* id = "diag-1", const char* boot = "boot-A") {
  return {{"id", id},
          {"run_id", "run-1"},
          {"executor", "exec"},
          {"boot", boot},
          {"devices", {{{"device_id", "pci:1002:7551:0000:03:00.0"}, {"provider_registry_id", "0x1"}}}}};
}

// Takes the devices without checking them, so cases can pass an empty array, an empty string or a
// number.
ordered_json cal_reserved(const char* id, ordered_json devices = {"pci:1"}) {
  return {{"id", id}, {"device_ids", devices}, {"controller_home", "/h"},
          {"registry_id", nullptr}, {"boot", "boot-A"}};
}

// Meets the agreements a diagnostic reservation needs: its id equals the identity's id, its
// device_ids match the identity's devices, and its source is external_diagnostic. The table below
// breaks each of them once.
ordered_json diag_reserved(const char* id = "diag-1") {
  return {{"id", id},
          {"identity", diag_identity(id)},
          {"device_ids", {"pci:1002:7551:0000:03:00.0"}},
          {"source", "external_diagnostic"}};
}

// Carries the default diag-1 identity, the same one that the reservations it is paired with below
// are built from.
ordered_json checked_receipt() {
  return {{"identity", diag_identity()}, {"kind", "checked_return"}, {"accepted_by", "mgr"},
          {"evidence", "log"}, {"checked_stop", true}, {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true}};
}

// States the present boot and devices instead of an identity. The flags have to be real booleans:
// a case below puts the number 0 in native_absent and is refused.
ordered_json verification() {
  return {{"accepted_by", "mgr"}, {"evidence", "checked"}, {"current_boot", "boot-A"},
          {"current_devices", diag_identity()["devices"]}, {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true},
          {"current_generation_verified", true}};
}

// The journal of a diagnostic that was reserved, ran, and was handed back.
std::vector<ordered_json> returned_diagnostic() {
  // Positions matter here: the bad-receipt case reuses elements 0 to 2 and adds its own record 4,
  // and the terminal record's sequence 4 is the number `intent` has to name.
  return {rec(1, "diagnostic-reserved", diag_reserved()),
          rec(2, "diagnostic-state", {{"id", "diag-1"}, {"state", "running"}}),
          rec(3, "diagnostic-state", {{"id", "diag-1"}, {"state", "returning"}}),
          rec(4, "diagnostic-returned", {{"id", "diag-1"}, {"receipt", checked_receipt()}})};
}

}  // namespace

// Gives each record list to project() and expects either the ids still live at the end or one
// exact refusal. A refusal covers the whole list, even when the records before the bad one were
// good.
TEST(ReservationProjection, ReplaysEventsIntoLiveReservations) {
  struct Case {
    const char* name;
    std::vector<ordered_json> records;
    std::vector<std::string> live_ids;  // ignored when `refusal` is set
    std::string refusal;
  };
  // Takes both lists by value, so each case extends a copy of the history.
  auto with = [](std::vector<ordered_json> base, std::vector<ordered_json> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Mirrors the last record of returned_diagnostic(): the same kind, id, receipt and sequence. A
  // reconciliation quoting sequence 5 instead of 4 is refused as a mismatch.
  ordered_json intent = {{"kind", "diagnostic-returned"},
                         {"fields", {{"id", "diag-1"}, {"receipt", checked_receipt()}}},
                         {"sequence", 4}};
  // The same content with the keys reversed on two levels. Equality of ordered_json objects
  // depends on key order, so a plain == against the journal's record would refuse it.
  ordered_json reordered_intent = {{"sequence", 4},
                                   {"fields", {{"receipt", checked_receipt()}, {"id", "diag-1"}}},
                                   {"kind", "diagnostic-returned"}};
  // A diagnostic moves from reserved to running to returning to returned. Jumping from reserved to
  // returning is refused, and so is a return while running. Resolving is a separate exit: it
  // starts straight from reserved, with an identity of boot-A and a current boot of boot-B. For
  // calibrations, reserving a live id again is a duplicate, but in "reserve, return, reserve
  // again" record 2 frees the id, record 3 takes it anew and one live a remains.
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
      continue;
    }
    ASSERT_TRUE(live) << c.name << ": " << live.error();
    std::vector<std::string> ids;
    for (const ordered_json& r : *live) ids.push_back(r["id"]);
    // Compared without sorting, because the order is part of the result: b reserved before a still
    // has to come out as a, b.
    EXPECT_EQ(ids, c.live_ids) << c.name;
  }
}

// Later events change the entry their reservation made and add none of their own. Diagnostic d
// gets its running state from record 4 but keeps seq 3 and the kind of the reserving record.
TEST(ReservationProjection, StateAndTagFollowTheEvents) {
  auto live = cr::project({rec(1, "calibration-reserved", cal_reserved("a")),
                           rec(2, "calibration-retained", {{"id", "a"}, {"active_tag", {{"t", 1}}}}),
                           rec(3, "diagnostic-reserved", diag_reserved("d")),
                           rec(4, "diagnostic-state", {{"id", "d"}, {"state", "running"}})});
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0]["state"], "retained");
  EXPECT_EQ((*live)[0]["active_tag"], (ordered_json{{"t", 1}}));
  // The replay adds no `source` to a calibration; in a diagnostic it comes from the reserving
  // record.
  EXPECT_FALSE((*live)[0].contains("source"));
  EXPECT_EQ((*live)[1].dump(),
            R"({"id":"d","identity":{"id":"d","run_id":"run-1","executor":"exec","boot":"boot-A","devices":[{"device_id":"pci:1002:7551:0000:03:00.0","provider_registry_id":"0x1"}]},"device_ids":["pci:1002:7551:0000:03:00.0"],"source":"external_diagnostic","seq":3,"at":1700000000,"kind":"diagnostic-reserved","state":"running"})");
}
