/*
 * Drives a Guard over a journal file in a temporary directory and checks what each step refuses,
 * what it appends and which reservations stay live. A test typically writes a starting journal,
 * opens the Guard on that root, calls a step, then compares the record count, the last record and
 * the projected list. Success reads as "ok" through the refusal helper, and failures are compared
 * by their exact text. A step that finds nothing to do also answers "ok", so the record count is
 * what tells it from one that acted.
 */
#include "reservations/calibration_reservation.h"
#include "reservations/projection.h"

#include "base/json_forms.h"
#include "reservation_test_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using reservation_test::cal_reserved;
using reservation_test::diag_reserved;
using reservation_test::rec;
using reservation_test::refusal;
using reservation_test::returned_diagnostic;
using support::TempDir;

namespace {

// The answer of the Guard's steps while a pending-return file lies in the daemon directory. The
// wording is taken from the header's constant, so it is not spelled twice.
const std::string kPendingRefusal(cr::kPendingReturn);
const std::string kReserved = "This GPU is reserved for calibration; wait for checked return before Load.";
// One text covers several causes: an id that is live, an id already returned, an empty id and an
// empty device id. A test that expects it must therefore keep every other argument good.
const std::string kReused = "invalid or reused calibration reservation identity";

// Writes `records` as the reservation journal of `root`.
void write_journal(const TempDir& root, const std::vector<ordered_json>& records) {
  std::string lines;
  // dump() without an indent escapes line breaks inside strings, so a record takes exactly one
  // line.
  for (const ordered_json& r : records) lines += r.dump() + "\n";
  root.write("daemon/calibration-journal.jsonl", lines);
}

// Turns a failed open into an exception, which gtest reports as a failure of the calling test.
// ASSERT macros cannot serve here, as they need a function that returns void.
cr::Guard open_guard(const TempDir& root) {
  auto guard = cr::Guard::open_with_pending(root.path(), false);
  if (!guard) throw std::runtime_error(guard.error());
  // *guard is an lvalue inside the result, so without std::move the return would ask for a copy of
  // the Guard.
  return std::move(*guard);
}

// from is a zero-based index. Given the size of the starting journal it yields just the kinds the
// test added: 2 for a journal of two records skips records 0 and 1. An index at or past the end
// gives an empty list.
std::vector<std::string> kinds_after(const cr::Guard& guard, std::size_t from) {
  std::vector<std::string> out;
  const auto& records = guard.journal().records();
  for (std::size_t i = from; i < records.size(); ++i) out.push_back(records[i]["kind"]);
  return out;
}

// Runs `body` with the current directory set to `dir`.
template <class F>
void in_directory(const fs::path& dir, F body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  // An ASSERT that fails inside body returns from that lambda only, so control still gets here and
  // the process-wide directory is put back for the next test.
  fs::current_path(before);
}

}  // namespace

TEST(ReservationLife, ControllersAreRecordedOnceByTheirAbsolutePath) {
  TempDir root;
  auto guard = open_guard(root);
  // The count of one checked further down also shows that this refusal wrote no record.
  EXPECT_EQ(refusal(guard.register_controller("")), "cannot make an empty path absolute");

  // The system reports the current directory with links resolved, while registering a path
  // resolves none. The expected paths are therefore built from the canonical form, or they would
  // differ where the temporary directory lies behind a link.
  const fs::path cwd = fs::canonical(root.path());
  in_directory(cwd, [&] {
    // Four calls in three spellings of one file: bare (twice), with a leading "./", and absolute.
    // All must lead to the same stored path, so only the first call adds a record.
    ASSERT_EQ(refusal(guard.register_controller("journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller("journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller("./journal.jsonl")), "ok");
    ASSERT_EQ(refusal(guard.register_controller((cwd / "journal.jsonl").string())), "ok");
  });
  ASSERT_EQ(guard.journal().records().size(), 1u);
  EXPECT_EQ(guard.journal().records()[0]["journal_path"], (cwd / "journal.jsonl").string());
  EXPECT_EQ(guard.journal().records()[0]["kind"], "calibration-controller");

  // Spelling rules: "." and doubled separators go, ".." and a trailing
  // separator stay, links are not resolved.
  struct Case {
    std::string given;
    // POSIX lets exactly two leading slashes have a meaning of their own and reads three or more
    // as one, hence "//net/j" stays and "///srv/j" becomes "/srv/j". The relative "sub/./j/" gains
    // the current directory, loses its "." and keeps its last slash.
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
    // The ASSERT in the lambda ends only the lambda, so the count on the next line is asserted in
    // the test itself.
    in_directory(cwd, [&] { ASSERT_EQ(refusal(guard.register_controller(c.given)), "ok") << c.given; });
    ASSERT_EQ(guard.journal().records().size(), before + 1) << c.given;
    EXPECT_EQ(guard.journal().records().back()["journal_path"], c.stored) << c.given;
  }

  // The registrations survive into the next Guard, which adds nothing.
  { cr::Guard released = std::move(guard); }
  // The first Guard was moved into a block and destroyed there, so this one has to take the
  // registrations from the journal on disk.
  auto again = open_guard(root);
  const std::size_t count = again.journal().records().size();
  EXPECT_EQ(refusal(again.register_controller(cwd / "journal.jsonl")), "ok");
  EXPECT_EQ(again.journal().records().size(), count);
  // Controllers are records but not reservations: the journal is not empty, yet the live list is.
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
  // Neither string occurs in the starting journal, so the cases that use this list can only be
  // refused for their id.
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
  // A refused reservation leaves the three starting records as they were. One held GPU is enough
  // to refuse a set: the second case pairs the free metal:builtin with the diagnostic's GPU. The
  // last case names pci:2, which the returned "old" has freed, so only the empty string beside it
  // can be the cause.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(guard.reserve(c.id, c.devices, "/h", nullptr, "boot-A")), c.refusal) << c.name;
    EXPECT_EQ(guard.journal().records().size(), 3u) << c.name;
  }

  ASSERT_EQ(refusal(guard.reserve("e1-4", free_gpus, "/home/u/daily", "0x0000000000000028", "boot-A")), "ok");
  ASSERT_EQ(guard.journal().records().size(), 4u);
  // Comparing the full text pins the key order and the sequence, 4 after three starting records.
  // The time is whatever the clock gave, so it is read back from the record and spliced into the
  // expected text.
  EXPECT_EQ(
      json_forms::compact(guard.journal().records().back()),
      R"({"id":"e1-4","device_ids":["pci:1002:7551:3:0:0","metal:builtin"],"controller_home":"/home/u/daily",)"
      R"("registry_id":"0x0000000000000028","boot":"boot-A","seq":4,"at":)" +
          std::to_string(guard.journal().records().back()["at"].get<std::uint64_t>()) +
          R"(,"kind":"calibration-reserved"})");
  auto live = guard.reservations();
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_EQ(live->size(), 2u);
  // Index 1 because "diag-1" sorts before "e1-4".
  EXPECT_EQ((*live)[1]["id"], "e1-4");
  // No state event was written for this id: a calibration counts as running from its reservation
  // on.
  EXPECT_EQ((*live)[1]["state"], "running");
  // Its GPUs now refuse a Load, and its id cannot be taken again.
  EXPECT_EQ(refusal(guard.require_available_except({"metal:builtin"}, nullptr)), kReserved);
  // pci:9 is held by nobody, as the next line confirms, so this refusal comes from the id alone.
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
  // "run-1" is the diagnostic's run_id and not its id, so it does not count as used.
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
    // Tag whose retained reservation may be passed over; null excepts nothing.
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
  // Both devices of "a" open to "tag-1", so the exception covers the whole reservation and not
  // just its first GPU.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(guard.require_available_except(c.devices, c.except)), c.refusal)
        << c.devices[0] << " except " << c.except;
}

TEST(ReservationLife, ReturnMatchesControllerProviderBootAndIdOrTag) {
  TempDir root;
  // Gives a reservation its own GPU, "pci:" plus the id, under the one controller "/h". Registry
  // id and boot are the parts that vary, since they are what returned() has to tell apart.
  auto reserved = [](const char* id, ordered_json registry, const char* boot = "boot-A") {
    return ordered_json{{"id", id},
                        {"device_ids", {std::string("pci:") + id}},
                        {"controller_home", "/h"},
                        {"registry_id", registry},
                        {"boot", boot}};
  };
  // "b" is reserved before "a", so the later check that "a" is returned first tells id order from
  // order of reservation. "old-boot" shares the tag "t" but was recorded under boot-Z, which lets
  // the return by tag show that the boot is still compared.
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
  // The text "stopped" is no object. The other arguments match the live "a", so the refusal can
  // only come from the evidence.
  EXPECT_EQ(refusal(guard.returned("/h", reg, "boot-A", "a", nullptr, "stopped")),
            "checked return evidence is required");

  // Neither id nor tag, or another controller, provider or boot: nothing.
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", std::nullopt, nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/other", reg, "boot-A", "a", nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/h", nullptr, "boot-A", "a", nullptr, evidence)), "ok");
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-B", "a", nullptr, evidence)), "ok");
  // "diag-1" is live, but a diagnostic record has no controller_home or registry_id to match, and
  // it ends through its own events.
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", "diag-1", nullptr, evidence)), "ok");
  // The calls above all answered "ok" without writing, so "ok" does not prove that anything was
  // returned.
  EXPECT_EQ(guard.journal().records().size(), 8u);

  // A null registry id matches only the reservation recorded without one.
  ASSERT_EQ(refusal(guard.returned("/h", nullptr, "boot-A", "n", nullptr, evidence)), "ok");
  ASSERT_EQ(guard.journal().records().size(), 9u);
  EXPECT_EQ(guard.journal().records().back()["id"], "n");

  // By tag: both retained reservations of this boot, in id order.
  ASSERT_EQ(refusal(guard.returned("/h", reg, "boot-A", std::nullopt, "t", evidence)), "ok");
  // One call wrote two records, from 9 to 11.
  ASSERT_EQ(guard.journal().records().size(), 11u);
  EXPECT_EQ(guard.journal().records()[9]["id"], "a");
  EXPECT_EQ(guard.journal().records()[10]["id"], "b");
  EXPECT_EQ(guard.journal().records()[10]["evidence"], evidence);
  EXPECT_EQ(kinds_after(guard, 9),
            (std::vector<std::string>{"calibration-returned", "calibration-returned"}));
  auto live = guard.reservations();
  ASSERT_TRUE(live.ok()) << live.error();
  // Five reservations were live at the start; "n", "a" and "b" have been returned, which leaves
  // the diagnostic and the one from the other boot.
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0]["id"], "diag-1");
  EXPECT_EQ((*live)[1]["id"], "old-boot");
}

TEST(ReservationLife, RecoveryReturnsRetainedReservationsOfTheTag) {
  TempDir root;
  // Three states are set up side by side: "a" retained under the wanted tag, "b" still running,
  // and "c" retained under another tag. Each has its own GPU, and all share the controller "/h".
  write_journal(root, {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1"})),
                       rec(2, "calibration-reserved", cal_reserved("b", {"pci:2"})),
                       rec(3, "calibration-reserved", cal_reserved("c", {"pci:3"})),
                       rec(4, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}}),
                       rec(5, "calibration-retained", {{"id", "c"}, {"active_tag", "other"}})});
  auto guard = open_guard(root);
  const ordered_json evidence = {{"recovered", true}};
  // A null tag and evidence that is not an object share one refusal, so each is tried with the
  // other argument good.
  EXPECT_EQ(refusal(guard.recovered("/h", nullptr, evidence)), "checked recovery evidence is required");
  EXPECT_EQ(refusal(guard.recovered("/h", "t", ordered_json::array())),
            "checked recovery evidence is required");
  // Another controller's home matches nothing, which is "ok" with no new record, just as with
  // returned().
  ASSERT_EQ(refusal(guard.recovered("/elsewhere", "t", evidence)), "ok");
  EXPECT_EQ(guard.journal().records().size(), 5u);
  ASSERT_EQ(refusal(guard.recovered("/h", "t", evidence)), "ok");
  // Unlike returned(), the call names no boot, registry id or id: controller home and tag alone
  // pick the reservation.
  ASSERT_EQ(guard.journal().records().size(), 6u);
  EXPECT_EQ(guard.journal().records().back()["id"], "a");
  EXPECT_EQ(guard.journal().records().back()["kind"], "calibration-returned");
  // The running "b" has no tag to recover by; "c" has another.
  EXPECT_EQ(cr::status(root.path()).size(), 2u);
}

TEST(ReservationLife, PendingReturnOrBadJournalStopsEveryStep) {
  TempDir root;
  write_journal(root, {rec(1, "calibration-reserved", cal_reserved("a", {"pci:1"}))});
  // An empty object still counts as evidence, as the projection test shows, so no refusal below
  // can be blamed on it.
  const ordered_json evidence = ordered_json::object();
  {
    auto guard = open_guard(root);
    // The file appears after the Guard was opened, so the steps must look for it when they are
    // called and not only at the opening.
    root.write("daemon/calibration-return.pending", "{}\n");
    // The braced list makes all five calls, left to right, before the loop body first runs. The
    // record count after the loop then covers every step that could have written.
    for (const auto& status :
         {guard.require_available_except({"pci:9"}, nullptr),
          guard.reserve("new", {"pci:9"}, "/h", nullptr, "boot-A"), guard.retained("a", "t"),
          guard.returned("/h", nullptr, "boot-A", "a", nullptr, evidence),
          guard.recovered("/h", "t", evidence)})
      EXPECT_EQ(refusal(status), kPendingRefusal);
    EXPECT_EQ(guard.journal().records().size(), 1u);
    // Removed so that the next Guard meets only the bad journal and the refusals below are those
    // of the replay.
    fs::remove(root / "daemon" / "calibration-return.pending");
  }

  // "a" is retained without ever being reserved, which the projection refuses.
  write_journal(root, {rec(1, "calibration-retained", {{"id", "a"}, {"active_tag", "t"}})});
  // Opening still succeeds, because the line is a well-formed record; the refusal comes when a
  // step replays the journal.
  auto bad = open_guard(root);
  // pci:9 appears in no record, but a journal that cannot be replayed cannot show which GPUs are
  // free, so the step passes on the projection's own error.
  EXPECT_EQ(refusal(bad.require_available_except({"pci:9"}, nullptr)), "unknown retained calibration");
  EXPECT_EQ(refusal(bad.returned("/h", nullptr, "boot-A", "a", nullptr, evidence)),
            "unknown retained calibration");
}
