/*
 * Feeds hand-built journal records to cr::project and compares either the reservations left live
 * at the end or the exact refusal text. The first test is a table run by one loop, where a
 * non-empty refusal selects the error check and an empty one the comparison of live ids. The
 * second replays a journal that holds both kinds of reservation and looks at the state and fields
 * of the resulting objects. Records are built with the shared rec helper, which stamps seq, at and
 * kind, except for one whose kind must be a number. Nothing touches the disk and a case owns its
 * records, so the order of cases does not matter.
 */
#include "reservations/projection.h"

#include "reservation_test_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using reservation_test::cal_reserved;
using reservation_test::checked_receipt;
using reservation_test::diag_identity;
using reservation_test::diag_reserved;
using reservation_test::rec;
using reservation_test::returned_diagnostic;

namespace {

// A verification that the reconciled cases accept as it stands; the failing case copies it and
// changes one field. The devices are read from diag_identity, so they stay equal to those in the
// reserved record. current_boot is the identity's own boot-A, whereas the case resolved after a
// reboot writes its own receipt with boot-B.
ordered_json verification() {
  return {{"accepted_by", "mgr"},     {"evidence", "checked"},
          {"current_boot", "boot-A"}, {"current_devices", diag_identity()["devices"]},
          {"native_absent", true},    {"user_clients_absent", true},
          {"markers_clear", true},    {"current_generation_verified", true}};
}

}  // namespace

TEST(ReservationProjection, ReplaysEventsIntoLiveReservations) {
  struct Case {
    const char* name;
    std::vector<ordered_json> records;
    std::vector<std::string> live_ids;  // ignored when `refusal` is set
    // Exact error text expected from project. Empty means that the replay must succeed.
    std::string refusal;
  };
  // base is taken by value, so the append works on a copy. The four records of
  // returned_diagnostic() end at sequence 4, which is why the records added to them are numbered
  // 5.
  auto with = [](std::vector<ordered_json> base, std::vector<ordered_json> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Names the terminal record by kind, sequence and its fields without the stamps.
  // returned_diagnostic() writes its diagnostic-returned as record 4 with this same id and
  // receipt, so all three parts match; the case that sets the sequence to 5 is refused.
  ordered_json intent = {{"kind", "diagnostic-returned"},
                         {"fields", {{"id", "diag-1"}, {"receipt", checked_receipt()}}},
                         {"sequence", 4}};
  // The same values with the keys of both levels in another order. ordered_json compares objects
  // in insertion order, so a plain == with the intent above would be false; the case that uses
  // this shows that key order does not decide the match.
  ordered_json reordered_intent = {{"sequence", 4},
                                   {"fields", {{"receipt", checked_receipt()}, {"id", "diag-1"}}},
                                   {"kind", "diagnostic-returned"}};
  // Bad variants come from a lambda called on the spot that copies a good record and changes one
  // field, so the refusal can only stem from that field. Where good records precede the bad one,
  // the whole journal is still refused: "duplicate live" yields an error, not a list with the
  // first "a". "reserve, return, reserve again" shows that the replay lets a returned id come
  // back; refusing such reuse is left to Guard::reserve.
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
      // A failed ASSERT leaves the whole test, not just this case, so error() is never read from a
      // successful result.
      ASSERT_FALSE(live) << c.name;
      EXPECT_EQ(live.error(), c.refusal) << c.name;
      continue;
    }
    // The streamed text names the case, since one source line serves the whole table. gtest
    // evaluates it only when the assertion fails, so error() is not called on a success here.
    ASSERT_TRUE(live) << c.name << ": " << live.error();
    std::vector<std::string> ids;
    for (const ordered_json& r : *live) ids.push_back(r["id"]);
    // Order counts. "ids in byte order" reserves "b" at sequence 1 and "a" at 2 and expects a, b,
    // so the list is sorted by id and not by time of reservation.
    EXPECT_EQ(ids, c.live_ids) << c.name;
  }
}

TEST(ReservationProjection, StateAndTagFollowTheEvents) {
  // Calibration "a" is reserved and then retained, diagnostic "d" reserved and then set running.
  // Their events stand in one journal, and "a" sorts before "d", which fixes the indexes used
  // below.
  auto live = cr::project({rec(1, "calibration-reserved", cal_reserved("a")),
                           rec(2, "calibration-retained", {{"id", "a"}, {"active_tag", {{"t", 1}}}}),
                           rec(3, "diagnostic-reserved", diag_reserved("d")),
                           rec(4, "diagnostic-state", {{"id", "d"}, {"state", "running"}})});
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0]["state"], "retained");
  // The tag is an object here and a plain string in other tests, and it comes back as it was
  // given. The outer parentheses are needed because the preprocessor would split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ((*live)[0]["active_tag"], (ordered_json{{"t", 1}}));
  // Only the diagnostic record carries a source; the replay must not add one to a calibration.
  EXPECT_FALSE((*live)[0].contains("source"));
  // The dump pins the key order as well: the record's own fields, then seq, at and kind as rec
  // appended them, then the state. seq stays 3, the number of the reserving record, although the
  // state came from record 4.
  EXPECT_EQ(
      (*live)[1].dump(),
      R"({"id":"d","identity":{"id":"d","run_id":"run-1","executor":"exec","boot":"boot-A","devices":[{"device_id":"pci:1002:7551:0000:03:00.0","provider_registry_id":"0x1"}]},"device_ids":["pci:1002:7551:0000:03:00.0"],"source":"external_diagnostic","seq":3,"at":1700000000,"kind":"diagnostic-reserved","state":"running"})");
}
