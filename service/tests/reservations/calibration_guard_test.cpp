/*
 * Checks the lock, the journal and the pending file that protect calibration reservations under
 * `daemon` in a temporary root. A Guard holds the lock for its lifetime and gives access to the
 * journal. append_return stores its intent in the pending file, appends the final record and then
 * removes the file; if the append fails, the file stays and only an open with the flag set to true
 * gets past it. status and pending_intent read the same files without the lock. Contention is
 * tested within one process and against a forked child.
 */
#include "reservations/calibration_reservation.h"
#include "reservations/projection.h"

#include "base/text.h"
#include "platform/timing.h"
#include "reservation_test_helpers.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using reservation_test::rec;
using support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBusy(cr::kBusy);
const std::string kPending(cr::kPendingReturn);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) { return support::slurp(path); }

// Holds a Guard on `root` in a child process until `release` is called.
class GuardInChild {
 public:
  // Two pipes keep parent and child in step. `ready` brings back one byte with the child's
  // verdict, so the constructor returns only after the child has tried for the lock. `hold` never
  // carries data: its closing is the signal to exit.
  explicit GuardInChild(const fs::path& root) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    // Each side closes the ends it does not use. A child that kept its copy of hold[1] would hold
    // the pipe open itself and never see the end of input.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // This Guard is never destroyed, because _exit runs no destructors; the lock goes when the
      // process ends.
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
    // If the child dies before it writes, the read returns without data, since the parent has
    // closed its own write end, and `n` stands.
    char verdict = 'n';
    (void)!::read(ready[0], &verdict, 1);
    ::close(ready[0]);
    holding_ = verdict == 'y';
  }
  ~GuardInChild() { release(); }
  bool holding() const { return holding_; }
  // Closing the pipe ends the child's read, and waitpid blocks until the child is gone, so the
  // lock is free when this returns. hold_ is then -1, which makes a later call from the destructor
  // do nothing.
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
  // Write end of the `hold` pipe, or -1 once the child has been released.
  int hold_ = -1;
  bool holding_ = false;
};

}  // namespace

// A return waits 2 s for the lock in the product; a shorter wait shows the same.
TEST(CalibrationGuard, SecondOpenIsBusyAtOnceAndReturnWaitsOutItsLimit) {
  const timing::ScopedLimit wait(timing::Limit::return_wait, std::chrono::milliseconds(500));
  TempDir root;
  auto first = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(first) << first.error();

  auto start = Clock::now();
  // This attempt comes from the process that already holds the lock and must still fail, so the
  // lock cannot be of a kind that one process may take twice.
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
  // The bound lies 10 ms under the limit of 500 ms, which leaves room for rounding in the wait.
  EXPECT_GE(seconds_since(start), 0.49);

  // Moving the Guard keeps the lock; destroying it releases it.
  cr::Guard moved = std::move(*first);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  { cr::Guard dropped = std::move(moved); }
  // `first` and `moved` are still alive as moved-from objects, so this succeeds only if neither
  // kept a hold on the lock.
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

TEST(CalibrationGuard, LockHeldByAnotherProcessExcludesThisOne) {
  TempDir root;
  GuardInChild child(root.path());
  ASSERT_TRUE(child.holding());
  auto start = Clock::now();
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kBusy);
  EXPECT_LT(seconds_since(start), 1.0);
  // A return waits 2 s for the lock in the product; a shorter wait shows the same.
  const timing::ScopedLimit wait(timing::Limit::return_wait, std::chrono::milliseconds(500));
  start = Clock::now();
  EXPECT_EQ(cr::Guard::open_for_return(root.path()).error(), kBusy);
  EXPECT_GE(seconds_since(start), 0.49);
  child.release();
  // release has waited for the child to exit, so this open does not race with the lock being
  // dropped.
  EXPECT_TRUE(cr::Guard::open_with_pending(root.path(), false));
}

TEST(CalibrationGuard, ReturnGetsTheLockWhenReleasedWithinItsWait) {
  TempDir root;
  auto child = std::make_unique<GuardInChild>(root.path());
  ASSERT_TRUE(child->holding());
  // The lock comes free after 300 ms, well inside the default wait of 2 s. open_for_return has to
  // be still trying at that moment; giving up after one attempt would return busy.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->release();
  });
  auto guard = cr::Guard::open_for_return(root.path());
  // The thread uses `child` by reference, so it must finish before `child` is destroyed.
  later.join();
  EXPECT_TRUE(guard) << (guard ? "" : guard.error());
}

TEST(CalibrationGuard, LockFileMustBeARegularFile) {
  TempDir root;
  fs::create_directories(root / "daemon");
  const fs::path lock = root / "daemon" / "calibration.lock";

  fs::create_symlink(root / "elsewhere", lock);
  // ELOOP is the system's answer when a link is opened with O_NOFOLLOW. The link's target does not
  // exist, and the next check shows that it was not created through the link.
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), text::os_error_text(ELOOP));
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  fs::remove(lock);

  fs::create_directory(lock);
  // The system itself refuses to open a directory for writing. A FIFO can be opened, so the case
  // below depends on an explicit check of the file type and gets a message of its own.
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), text::os_error_text(EISDIR));
  fs::remove(lock);

  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(),
            "calibration lock is not a regular file");
}

// The reservation store is the service's alone: its directory is made
// owner-only whatever the umask, and a link planted at the journal's name is
// never cut or appended to.
TEST(CalibrationGuard, TheStoreIsOwnerOnlyAndItsJournalNeverALink) {
  TempDir root;
  // A umask of 0 takes no bits away, so the modes checked below are exactly what the code asked
  // for. The umask belongs to the whole process and is put back once the Guard is gone.
  const mode_t previous = ::umask(0);
  {
    auto guard = cr::Guard::open_with_pending(root / "home", false);
    ASSERT_TRUE(guard) << guard.error();
  }
  ::umask(previous);
  for (const char* made : {"home", "home/daemon"})
    EXPECT_EQ(fs::status(root / made).permissions(), fs::perms::owner_all) << made;

  // The victim looks like a journal with a torn last line. An open that followed the link would
  // cut off `{"torn`, and the comparison at the end would show it.
  const fs::path victim = root.write("victim", "{\"kind\":\"x\"}\n{\"torn");
  const fs::path journal = root / "home/daemon/calibration-journal.jsonl";
  fs::create_symlink(victim, journal);
  auto refused = cr::Guard::open_with_pending(root / "home", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), journal.string() + ": " + std::strerror(ELOOP));
  // With the flag set, the open succeeds although the journal is a link, so the append needs its
  // own refusal to keep the victim unchanged.
  auto reconciling = cr::Guard::open_with_pending(root / "home", true);
  ASSERT_TRUE(reconciling) << reconciling.error();
  EXPECT_FALSE(reconciling->journal().append("calibration-controller", {{"journal_path", "/j"}}));
  EXPECT_EQ(read_file(victim), "{\"kind\":\"x\"}\n{\"torn");
}

TEST(CalibrationGuard, AnythingAtThePendingPathBlocksOrdinaryOpens) {
  // Each row puts something different at the pending path. The dangling link matters most: a check
  // that follows links, as fs::exists does, would report that nothing is there.
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { std::ofstream(p).flush(); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const Case& c : cases) {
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
    // Holding the lock is not enough: reservations refuses as long as the pending file exists, so
    // nobody takes the journal for settled while a return is open.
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
  // A record is complete once its newline is written, so `{"id":` without one is a torn tail and
  // is not counted in records().
  const fs::path journal = root.write("daemon/calibration-journal.jsonl", complete + "{\"id\":");
  {
    auto guard = cr::Guard::open_with_pending(root.path(), true);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->journal().records().size(), 1u);
    EXPECT_EQ(guard->journal_path(), journal);
  }
  // The tail was passed over in memory only; the file keeps every byte.
  EXPECT_EQ(read_file(journal), complete + "{\"id\":");
  {
    auto guard = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_TRUE(guard);
  }
  // The cut ends right after the last newline, so the complete record survives byte for byte.
  EXPECT_EQ(read_file(journal), complete);
}

TEST(CalibrationGuard, TwoPhaseTerminalWrite) {
  TempDir root;
  auto guard = cr::Guard::open_with_pending(root.path(), false);
  ASSERT_TRUE(guard);
  // This record takes sequence 1, so the terminal record below must get 2.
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
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"calibration-journal.jsonl", "calibration.lock"}));
}

TEST(CalibrationGuard, FailedTerminalAppendLeavesThePendingIntent) {
  TempDir root;
  {
    auto guard = cr::Guard::open_with_pending(root.path(), false);
    ASSERT_TRUE(guard);
    ordered_json fields = {{"id", "diag-1"}, {"receipt", {{"kind", "recovered"}}}};
    // Stands in for a disk error: no byte is written and errno says EIO. It replaces the writer of
    // the journal only, so the intent still reaches its file.
    guard->journal().set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    auto written = guard->append_return("diagnostic-resolved", fields);
    ASSERT_FALSE(written);
    // rfind from position 0 is a test for a prefix, so text after the system's message is allowed.
    EXPECT_EQ(written.error().rfind(
                  (root / "daemon/calibration-journal.jsonl").string() + ": Input/output error", 0),
              0u)
        << written.error();
    // The record must not stay in memory either, or records() would show something the file lacks.
    EXPECT_TRUE(guard->journal().records().empty());
  }
  const fs::path pending = root / "daemon" / "calibration-return.pending";
  // The intent holds what is needed to finish the write later: kind, fields and the sequence the
  // record would have had, which is 1 for an empty journal.
  EXPECT_EQ(
      read_file(pending),
      R"({"kind":"diagnostic-resolved","fields":{"id":"diag-1","receipt":{"kind":"recovered"}},"sequence":1})"
      "\n");
  EXPECT_EQ(cr::pending_intent(root.path())["sequence"], 1);
  EXPECT_EQ(cr::Guard::open_with_pending(root.path(), false).error(), kPending);

  // A second terminal write cannot replace the first intent.
  auto reconciling = cr::Guard::open_with_pending(root.path(), true);
  ASSERT_TRUE(reconciling);
  // The flag lets this Guard open despite the pending file but gives it no right to overwrite it.
  // The kind read back below is still that of the first write.
  auto second = reconciling->append_return("diagnostic-returned", {{"id", "x"}, {"receipt", {}}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), text::os_error_text(EEXIST));
  EXPECT_EQ(cr::pending_intent(root.path())["kind"], "diagnostic-resolved");
}

TEST(CalibrationFiles, PendingIntentDescribesWhatIsThere) {
  TempDir root;
  // Null means that there is no file. An error object means that something is there but cannot be
  // read as an intent, and callers must not take the two for each other.
  EXPECT_TRUE(cr::pending_intent(root.path()).is_null());
  root.write("daemon/calibration-return.pending", "");
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", "invalid pending terminal intent"}}));
  // These 200 nested arrays are well-formed JSON, so it is their depth that is refused.
  root.write("daemon/calibration-return.pending", std::string(200, '[') + std::string(200, ']') + "\n");
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", "invalid pending terminal intent"}}));
  root.write("daemon/calibration-return.pending", "7\n");
  // A readable value is returned as it stands, even a bare number, so a caller cannot count on
  // getting an object.
  EXPECT_EQ(cr::pending_intent(root.path()), 7);
  fs::remove(root / "daemon" / "calibration-return.pending");
  fs::create_directory(root / "daemon" / "calibration-return.pending");
  EXPECT_EQ(cr::pending_intent(root.path()), (ordered_json{{"error", text::os_error_text(EISDIR)}}));
}

TEST(CalibrationFiles, ReadNamesThePathInItsRefusals) {
  TempDir root;
  const fs::path good = root.write("good.json", R"({"b": 1, "a": 2})");
  auto value = cr::read(good);
  ASSERT_TRUE(value);
  // dump writes compact text, and b before a shows that the order in the file is kept.
  EXPECT_EQ(value->dump(), R"({"b":1,"a":2})");
  const fs::path missing = root / "missing.json";
  EXPECT_EQ(cr::read(missing).error(), missing.string() + ": " + text::os_error_text(ENOENT));
  const fs::path bad = root.write("bad.json", "{\"a\": }");
  auto refused = cr::read(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(bad.string() + ": ", 0), 0u) << refused.error();
  // The parser's position follows the path; the exact column is left open.
  EXPECT_NE(refused.error().find("at line 1 column"), std::string::npos) << refused.error();
}

TEST(CalibrationStatus, ReadsTheJournalWithoutALockAndProjectsIt) {
  TempDir root;
  EXPECT_EQ(cr::status(root.path()), ordered_json::array());
  // Opening a Guard would have created this directory; asking for the status must leave a fresh
  // root as it was.
  EXPECT_FALSE(fs::exists(root / "daemon"));
  std::string lines;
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
  // Written only after the child has its Guard, because an ordinary open would have cut the torn
  // tail.
  root.write("daemon/calibration-journal.jsonl", lines + "{\"torn");
  ordered_json shown = cr::status(root.path());
  ASSERT_TRUE(shown.is_array()) << shown;
  ASSERT_EQ(shown.size(), 2u);
  // `a` is the second record in the journal but is shown first, so the result does not keep
  // journal order. `state` is not among the fields passed to rec: a reservation with no later
  // record about it is shown as running.
  EXPECT_EQ(
      shown[0].dump(),
      R"({"id":"a","device_ids":["pci:2"],"controller_home":"/h","registry_id":"0x0000000000000001","boot":"boot-A","seq":2,"at":1700000000,"kind":"calibration-reserved","state":"running"})");
  EXPECT_EQ(shown[1]["id"], "b");
  child.release();
  // Status never repairs the journal.
  EXPECT_EQ(read_file(root / "daemon" / "calibration-journal.jsonl"), lines + "{\"torn");

  // `[1]` is a complete line of valid JSON but not an object, so it counts as corruption and not
  // as a torn tail. The error names the record by its position, counted from 1.
  root.write("daemon/calibration-journal.jsonl", "[1]\n");
  ordered_json corrupt = cr::status(root.path());
  EXPECT_EQ(corrupt["error"],
            (root / "daemon" / "calibration-journal.jsonl").string() + ": corrupt record 1");
}
