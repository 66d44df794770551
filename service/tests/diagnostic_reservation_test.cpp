/*
 * Checks the rules for a diagnostic reservation: which state moves are allowed, and which JSON
 * documents identify, return, resolve or reconcile it. Builder functions give a fresh valid
 * document, table rows edit it in place, and the resulting refusal text is compared, with empty
 * text meaning accepted. Receipts, resolutions and reconciliations are judged against the unedited
 * identity, so boots and devices in the builders must stay in step with it. Some rows break two
 * rules at once, which fixes the order of the checks as well as their wording.
 */
#include "diagnostic_reservation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

using nlohmann::ordered_json;
namespace dr = diagnostic_reservation;

namespace {

const char* kPci = "pci:1002:7551:0000:03:00.0";

// Baseline for the other builders. It holds one PCI device with a provider and one Metal device
// with a null one, so both provider rules are met. Rows rely on index 0 being PCI and index 1
// being Metal.
ordered_json identity() {
  return {{"id", "diag-1"},
          {"run_id", "run-1"},
          {"executor", "exec"},
          {"boot", "boot-A"},
          {"devices",
           {{{"device_id", kPci}, {"provider_registry_id", "0x1"}},
            {{"device_id", "metal:builtin"}, {"provider_registry_id", nullptr}}}}};
}

// Carries exactly the eight keys of a valid receipt; one more is refused. The embedded identity
// must equal the one passed beside it.
ordered_json receipt() {
  return {{"identity", identity()}, {"kind", "checked_return"}, {"accepted_by", "mgr"},
          {"evidence", "stop log"}, {"checked_stop", true},    {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true}};
}

// Nine keys are shared, then each kind adds its own: one for recovered, one for
// reconciled_after_reboot, two for cancelled_before_start. A key from another kind is refused as
// unknown, so these must not be merged into one superset. The reboot kind alone reports boot-B,
// because identity() names boot-A.
ordered_json resolution(const std::string& kind) {
  ordered_json r = {{"kind", kind},
                    {"identity", identity()},
                    {"accepted_by", "mgr"},
                    {"evidence", "checked"},
                    {"current_boot", kind == "reconciled_after_reboot" ? "boot-B" : "boot-A"},
                    {"current_devices", identity()["devices"]},
                    {"native_absent", true},
                    {"user_clients_absent", true},
                    {"markers_clear", true}};
  if (kind == "recovered") r["recovery_complete"] = true;
  if (kind == "reconciled_after_reboot") r["current_generation_verified"] = true;
  if (kind == "cancelled_before_start") {
    r["never_started"] = true;
    r["start_authority_revoked"] = true;
  }
  return r;
}

// Unlike a resolution, this carries no kind or identity; the original identity is passed
// separately. Its boot-B differs from the boot-A in identity().
ordered_json verification() {
  return {{"accepted_by", "mgr"},          {"evidence", "checked"},
          {"current_boot", "boot-B"},      {"current_devices", identity()["devices"]},
          {"native_absent", true},         {"user_clients_absent", true},
          {"markers_clear", true},         {"current_generation_verified", true}};
}

// Turns success into an empty string, so accepted and refused rows go through one comparison.
std::string refusal(const result::Status& s) { return s ? "" : s.error(); }

struct Case {
  const char* name;
  std::function<void(ordered_json&)> change;
  const char* expected;  // empty: accepted
};

}  // namespace

// Runs all 36 ordered pairs of the six states. Six are allowed and the other 30 must be refused,
// including staying in the same state. No allowed pair enters or leaves returned or the empty
// state.
TEST(DiagnosticTransition, OnlyTheListedMoves) {
  const char* states[] = {"reserved", "running", "returning", "retained", "returned", ""};
  std::set<std::pair<std::string, std::string>> allowed = {
      {"reserved", "running"},   {"reserved", "retained"}, {"running", "returning"},
      {"running", "retained"},   {"retained", "returning"}, {"returning", "retained"}};
  for (const char* from : states)
    for (const char* to : states)
      EXPECT_EQ(dr::transition(from, to), allowed.count({from, to}) == 1) << from << "->" << to;
}

TEST(DiagnosticIdentity, RulesInOrder) {
  // Each refused row expects the first broken rule: with id and run_id both numbers, the id
  // message wins. The executor limit is inclusive, so 256 bytes pass and 257 fail.
  const Case cases[] = {
      {"valid", [](ordered_json&) {}, ""},
      {"not an object", [](ordered_json& i) { i = ordered_json::array(); },
       "diagnostic identity required"},
      {"sixth key", [](ordered_json& i) { i["extra"] = nullptr; },
       "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"missing key", [](ordered_json& i) { i.erase("boot"); },
       "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"empty run_id", [](ordered_json& i) { i["run_id"] = ""; }, "diagnostic run_id required"},
      {"long executor", [](ordered_json& i) { i["executor"] = std::string(257, 'x'); },
       "diagnostic executor required"},
      {"256-byte executor", [](ordered_json& i) { i["executor"] = std::string(256, 'x'); }, ""},
      {"id checked before run_id", [](ordered_json& i) { i["id"] = 1; i["run_id"] = 2; },
       "diagnostic id required"},
      {"id with a blank", [](ordered_json& i) { i["id"] = "a b"; }, "invalid diagnostic id"},
      {"129-byte id", [](ordered_json& i) { i["id"] = std::string(129, 'a'); },
       "invalid diagnostic id"},
      {"no devices", [](ordered_json& i) { i["devices"] = ordered_json::array(); },
       "diagnostic devices required"},
      {"17 devices",
       [](ordered_json& i) {
         // Seventeen distinct ids get providers 1 to 17. Starting at n + 1 avoids a zero provider,
         // which has its own error, so the count is the sole reason for refusal.
         ordered_json devices = ordered_json::array();
         for (int n = 0; n < 17; ++n)
           devices.push_back({{"device_id", "pci:" + std::to_string(n)},
                              {"provider_registry_id", std::to_string(n + 1)}});
         i["devices"] = devices;
       },
       "diagnostic devices required"},
      {"entry without a text device_id", [](ordered_json& i) { i["devices"][1]["device_id"] = 3; },
       "diagnostic device_id required"},
      {"same pci id twice",
       [](ordered_json& i) {
         // The providers differ, 0x2 against 0x1, yet the row is refused: a device_id may appear
         // once, whatever it is paired with.
         i["devices"][1] = {{"device_id", kPci}, {"provider_registry_id", "0x2"}};
       },
       "diagnostic devices require unique device_id/provider_registry_id pairs"},
      {"same provider twice passes",
       [](ordered_json& i) {
         // The reverse case: two different device ids may share provider 0x1.
         i["devices"][1] = {{"device_id", "pci:other"}, {"provider_registry_id", "0x1"}};
       },
       ""},
      {"entry without provider", [](ordered_json& i) { i["devices"][1].erase("provider_registry_id"); },
       "diagnostic devices require unique device_id/provider_registry_id pairs"},
      {"entry with a third key", [](ordered_json& i) { i["devices"][0]["x"] = 1; },
       "diagnostic devices require unique device_id/provider_registry_id pairs"},
      {"metal with provider", [](ordered_json& i) { i["devices"][1]["provider_registry_id"] = "0x1"; },
       "Metal has no PCI provider"},
      {"pci without provider", [](ordered_json& i) { i["devices"][0]["provider_registry_id"] = nullptr; },
       "diagnostic provider_registry_id required"},
      {"pci with zero provider", [](ordered_json& i) { i["devices"][0]["provider_registry_id"] = "0x0"; },
       "registry ID must be a nonzero uint64 value"},
      {"pci with bad provider", [](ordered_json& i) { i["devices"][0]["provider_registry_id"] = "+1"; },
       "registry ID must be a nonzero decimal or 0x uint64 value"},
      {"network node",
       [](ordered_json& i) {
         // The provider is a valid one, so it is the rpc: id that gets the entry refused.
         i["devices"][0] = {{"device_id", "rpc:10.0.0.2:50052"}, {"provider_registry_id", "0x1"}};
       },
       "external diagnostic supports exact local PCI/Metal targets only"},
  };
  for (const Case& c : cases) {
    ordered_json value = identity();
    c.change(value);
    EXPECT_EQ(refusal(dr::validate_identity(value)), c.expected) << c.name;
  }
}

TEST(DiagnosticIdentity, DeviceIdsAndBindings) {
  // The ids come back in array order, PCI first, whereas bindings() below sorts them.
  auto ids = dr::device_ids(identity());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{kPci, "metal:builtin"}));
  auto map = dr::bindings(identity()["devices"]);
  ASSERT_TRUE(map);
  // Ordered by device id, whatever the array order.
  ASSERT_EQ(map->size(), 2u);
  // "metal" sorts before "pci", and a null provider stays in the map as an entry without a value.
  EXPECT_EQ(map->begin()->first, "metal:builtin");
  EXPECT_FALSE(map->begin()->second.has_value());
  EXPECT_EQ(map->at(kPci), 1u);
  // An empty array and null give the same error; neither yields an empty map.
  EXPECT_EQ(dr::bindings(ordered_json::array()).error(), "diagnostic devices required");
  EXPECT_EQ(dr::bindings(nullptr).error(), "diagnostic devices required");
}

TEST(DiagnosticReceipt, RulesInOrder) {
  // A wrong identity and a wrong kind share one message. Flags must be the JSON value true, so the
  // text "true" is refused.
  const Case cases[] = {
      {"valid", [](ordered_json&) {}, ""},
      {"not an object", [](ordered_json& r) { r = "x"; }, "diagnostic receipt must be an object"},
      {"ninth key", [](ordered_json& r) { r["note"] = ""; },
       "diagnostic receipt fields are missing or unknown"},
      {"other identity", [](ordered_json& r) { r["identity"]["run_id"] = "run-2"; },
       "Manager checked return must match the whole diagnostic identity"},
      {"other kind", [](ordered_json& r) { r["kind"] = "recovered"; },
       "Manager checked return must match the whole diagnostic identity"},
      {"identity keys reordered",
       [](ordered_json& r) {
         // ordered_json keeps insertion order, so this holds the same five members in reverse. It
         // must still match; comparing dumped text, for example, would break this row.
         ordered_json reordered;
         for (const char* k : {"devices", "boot", "executor", "run_id", "id"})
           reordered[k] = identity()[k];
         r["identity"] = reordered;
       },
       ""},
      {"empty accepted_by", [](ordered_json& r) { r["accepted_by"] = ""; },
       "diagnostic accepted_by required"},
      {"checked_stop as text", [](ordered_json& r) { r["checked_stop"] = "true"; },
       "Manager return requires checked_stop"},
      {"markers not clear", [](ordered_json& r) { r["markers_clear"] = false; },
       "Manager return requires markers_clear"},
  };
  for (const Case& c : cases) {
    ordered_json value = receipt();
    c.change(value);
    EXPECT_EQ(refusal(dr::validate_receipt(identity(), value)), c.expected) << c.name;
  }
}

TEST(DiagnosticResolution, KindsStatesAndBoots) {
  // kind selects the builder, while state is the reservation's current state, passed as an
  // argument and not stored in the document.
  struct Row {
    const char* kind;
    const char* state;
    std::function<void(ordered_json&)> change;
    const char* expected;
  };
  // Boot rules run opposite ways: recovered refuses boot-B against the original boot-A, while
  // reconciled_after_reboot refuses an unchanged boot-A. cancelled_before_start also refuses a
  // changed provider, 0x2 against 0x1, under the same mismatch message. When native_absent and
  // recovery_complete are both false, native_absent is reported, so that shared flag is checked
  // before the kind's own.
  const Row rows[] = {
      {"recovered", "retained", [](ordered_json&) {}, ""},
      {"recovered", "running", [](ordered_json&) {},
       "diagnostic resolution state or generation mismatch"},
      {"recovered", "retained", [](ordered_json& r) { r["current_boot"] = "boot-B"; },
       "diagnostic resolution state or generation mismatch"},
      {"cancelled_before_start", "reserved", [](ordered_json&) {}, ""},
      {"cancelled_before_start", "reserved",
       [](ordered_json& r) { r["current_devices"][0]["provider_registry_id"] = "0x2"; },
       "diagnostic resolution state or generation mismatch"},
      {"reconciled_after_reboot", "returning", [](ordered_json&) {}, ""},
      {"reconciled_after_reboot", "", [](ordered_json&) {},
       "diagnostic resolution state or generation mismatch"},
      {"reconciled_after_reboot", "retained", [](ordered_json& r) { r["current_boot"] = "boot-A"; },
       "diagnostic resolution state or generation mismatch"},
      {"recovered", "retained", [](ordered_json& r) { r["kind"] = "forgotten"; },
       "unknown diagnostic resolution kind"},
      {"recovered", "retained", [](ordered_json& r) { r["kind"] = ""; },
       "diagnostic kind required"},
      {"recovered", "retained", [](ordered_json& r) { r["never_started"] = true; },
       "diagnostic receipt fields are missing or unknown"},
      {"recovered", "retained", [](ordered_json& r) { r["identity"]["boot"] = "boot-Z"; },
       "diagnostic resolution identity mismatch"},
      {"recovered", "retained", [](ordered_json& r) { r["current_boot"] = 5; },
       "diagnostic current_boot required"},
      {"cancelled_before_start", "reserved",
       [](ordered_json& r) { r["start_authority_revoked"] = 1; },
       "diagnostic resolution requires start_authority_revoked"},
      {"recovered", "retained",
       [](ordered_json& r) { r["native_absent"] = false; r["recovery_complete"] = false; },
       "diagnostic resolution requires native_absent"},
      {"recovered", "retained", [](ordered_json& r) { r["current_devices"].erase(1); },
       "diagnostic resolution must cover every original target"},
      {"recovered", "retained", [](ordered_json& r) { r["current_devices"] = nullptr; },
       "diagnostic devices required"},
  };
  for (const Row& row : rows) {
    // Built from row.kind before the edit, so the row that renames kind to forgotten still carries
    // recovery_complete. It must report the unknown kind, not a key mismatch.
    ordered_json value = resolution(row.kind);
    row.change(value);
    EXPECT_EQ(refusal(dr::validate_resolution(identity(), row.state, value)), row.expected)
        << row.kind << " in " << row.state << ": " << value.dump();
  }
}

TEST(DiagnosticReconciliation, RulesInOrder) {
  // A flag passes when it is true; null and false are both refused. Evidence of 300 bytes gets the
  // "required" message, so that wording covers overlong text too.
  const Case cases[] = {
      {"valid", [](ordered_json&) {}, ""},
      {"missing key", [](ordered_json& v) { v.erase("evidence"); },
       "diagnostic receipt fields are missing or unknown"},
      {"long evidence", [](ordered_json& v) { v["evidence"] = std::string(300, 'e'); },
       "diagnostic evidence required"},
      {"generation unverified", [](ordered_json& v) { v["current_generation_verified"] = nullptr; },
       "reconciliation requires current_generation_verified"},
      {"clients present", [](ordered_json& v) { v["user_clients_absent"] = false; },
       "reconciliation requires user_clients_absent"},
      {"another provider is fine",
       [](ordered_json& v) { v["current_devices"][0]["provider_registry_id"] = "7"; }, ""},
      {"another device",
       [](ordered_json& v) {
         // There are still two entries, but the PCI id from identity() is gone, so a matching
         // count is not enough. The row before changes just the provider, from 0x1 to 7, and
         // passes: reconciliation accepts new providers for the same device ids.
         v["current_devices"][0] = {{"device_id", "pci:x"}, {"provider_registry_id", "7"}};
       },
       "reconciliation must cover every original target"},
  };
  for (const Case& c : cases) {
    ordered_json value = verification();
    c.change(value);
    EXPECT_EQ(refusal(dr::validate_reconciliation(identity(), value)), c.expected) << c.name;
  }
}
