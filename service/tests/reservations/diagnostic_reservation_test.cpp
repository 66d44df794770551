/*
 * Tests the hold that an outside diagnostic run keeps on GPUs, from the JSON rules up to a running
 * service. The record tests take one valid value, change it and compare the exact refusal text, so
 * they pin both the wording and the order of the checks. The fixtures stack: a fake host with a
 * registry snapshot, then a reservation store in a temporary home, then a service process on those
 * same files. A normal run goes from reserve through running and returning to an accepted receipt.
 * The cut helpers stop that last write between its pending file and its journal record, and
 * reconcile must finish it before ordinary ops work again.
 */
#include "reservations/diagnostic_reservation.h"

#include "base/text.h"
#include "commands/lifecycle.h"
#include "platform/device_identity.h"
#include "reservations/calibration_reservation.h"
#include "reservations/external_diagnostics.h"
#include "reservations/projection.h"
#include "store/journal.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/fake_host.h"
#include "support/files.h"
#include "support/op_daemon.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "workers/worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

using nlohmann::ordered_json;
namespace dr = diagnostic_reservation;
namespace ed = external_diagnostics;
namespace cr = calibration_reservation;
namespace fs = std::filesystem;

namespace {

// Used by the record tests, which consult no host. The fixtures further down take their device id
// from the fake registry instead.
const char* kPci = "pci:1002:7551:0000:03:00.0";

// The valid base that the cases change. Position matters: entry 0 is the PCI device with a
// provider, entry 1 is Metal with a null provider, and the cases below index the array by those
// numbers. Each call builds a new value, so one case cannot leak into the next.
ordered_json identity() {
  return {{"id", "diag-1"},
          {"run_id", "run-1"},
          {"executor", "exec"},
          {"boot", "boot-A"},
          {"devices",
           {{{"device_id", kPci}, {"provider_registry_id", "0x1"}},
            {{"device_id", "metal:builtin"}, {"provider_registry_id", nullptr}}}}};
}

// A valid return receipt: these eight keys and no others, with the whole identity embedded. The
// four flags must be JSON true, since the text "true" is refused.
ordered_json receipt() {
  return {{"identity", identity()},      {"kind", "checked_return"}, {"accepted_by", "mgr"},
          {"evidence", "stop log"},      {"checked_stop", true},     {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true}};
}

// A valid resolution of the given kind. Nine keys are common to the kinds and the lines below add
// the kind's own flags, which gives 10 keys for "recovered" and "reconciled_after_reboot" and 11
// for "cancelled_before_start". The boot differs from the identity's boot-A just for the reboot
// kind, which is refused when the boot has not changed.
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
  // The extra flags belong to one kind each. Adding never_started to a "recovered" record makes it
  // fail as having unknown fields, so these must not be set for the other kinds.
  if (kind == "recovered") r["recovery_complete"] = true;
  if (kind == "reconciled_after_reboot") r["current_generation_verified"] = true;
  if (kind == "cancelled_before_start") {
    r["never_started"] = true;
    r["start_authority_revoked"] = true;
  }
  return r;
}

// A valid reconciliation verification. Unlike a receipt it carries neither identity nor kind, and
// its boot-B is accepted for an identity made at boot-A, because a reconciliation may happen after
// a reboot.
ordered_json diagnostic_verification() {
  return {{"accepted_by", "mgr"},     {"evidence", "checked"},
          {"current_boot", "boot-B"}, {"current_devices", identity()["devices"]},
          {"native_absent", true},    {"user_clients_absent", true},
          {"markers_clear", true},    {"current_generation_verified", true}};
}

// Turns success into an empty string, so one comparison covers both an accepted record and an
// exact refusal. A record accepted by mistake then fails against its expected text.
std::string refusal_text(const result::Status& s) { return s ? "" : s.error(); }

// One table row: the change is applied in place to a new valid value, and the validator's answer
// is compared with the expected text.
struct RecordChange {
  const char* name;
  std::function<void(ordered_json&)> change;
  const char* expected;  // empty: accepted
};

}  // namespace

// Tries all 36 pairs of the six strings. Six are allowed, so the other 30 must be refused, among
// them a state moving to itself and a move to or from the empty string.
TEST(DiagnosticTransition, OnlyTheListedMoves) {
  const char* states[] = {"reserved", "running", "returning", "retained", "returned", ""};
  // No pair leads to "returned". That step needs a receipt and goes through the acceptance path,
  // so adding it here would let a plain update end a hold. "retained" and "returning" lead to each
  // other, so a return can be put on hold and tried again.
  std::set<std::pair<std::string, std::string>> allowed = {
      {"reserved", "running"}, {"reserved", "retained"},  {"running", "returning"},
      {"running", "retained"}, {"retained", "returning"}, {"returning", "retained"}};
  for (const char* from : states)
    for (const char* to : states)
      EXPECT_EQ(dr::transition(from, to), allowed.count({from, to}) == 1) << from << "->" << to;
}

// The length limits are tested at both sides of the edge where it matters: an executor of 256
// bytes passes and one of 257 is refused with the same text as a missing one.
TEST(DiagnosticIdentity, RulesInOrder) {
  const RecordChange cases[] = {
      {"valid", [](ordered_json&) {}, ""},
      {"not an object", [](ordered_json& i) { i = ordered_json::array(); }, "diagnostic identity required"},
      {"sixth key", [](ordered_json& i) { i["extra"] = nullptr; },
       "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"missing key", [](ordered_json& i) { i.erase("boot"); },
       "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"empty run_id", [](ordered_json& i) { i["run_id"] = ""; }, "diagnostic run_id required"},
      {"long executor", [](ordered_json& i) { i["executor"] = std::string(257, 'x'); },
       "diagnostic executor required"},
      {"256-byte executor", [](ordered_json& i) { i["executor"] = std::string(256, 'x'); }, ""},
      {"id checked before run_id",
       [](ordered_json& i) {
         // Both fields are wrong, so the message shows which check runs first. With one bad field
         // the order would not be visible.
         i["id"] = 1;
         i["run_id"] = 2;
       },
       "diagnostic id required"},
      {"id with a blank", [](ordered_json& i) { i["id"] = "a b"; }, "invalid diagnostic id"},
      {"129-byte id", [](ordered_json& i) { i["id"] = std::string(129, 'a'); }, "invalid diagnostic id"},
      {"no devices", [](ordered_json& i) { i["devices"] = ordered_json::array(); },
       "diagnostic devices required"},
      {"17 devices",
       [](ordered_json& i) {
         // The 17 entries have distinct ids and providers "1" to "17", which leaves the count as
         // the one defect. The n + 1 avoids provider 0, which has a refusal of its own.
         ordered_json devices = ordered_json::array();
         for (int n = 0; n < 17; ++n)
           devices.push_back(
               {{"device_id", "pci:" + std::to_string(n)}, {"provider_registry_id", std::to_string(n + 1)}});
         i["devices"] = devices;
       },
       "diagnostic devices required"},
      {"entry without a text device_id", [](ordered_json& i) { i["devices"][1]["device_id"] = 3; },
       "diagnostic device_id required"},
      {"same pci id twice",
       [](ordered_json& i) {
         // The providers differ, 0x1 against 0x2, and the entry is still refused: a repeated
         // device id is enough.
         i["devices"][1] = {{"device_id", kPci}, {"provider_registry_id", "0x2"}};
       },
       "diagnostic devices require unique device_id/provider_registry_id pairs"},
      {"same provider twice passes",
       [](ordered_json& i) {
         // The reverse of the case above: two device ids may share a provider in this check, which
         // has no registry to consult. The live binding check refuses the pair later.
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
         // The provider is well formed, so the refusal comes from the kind of device id: a network
         // node is not a local target.
         i["devices"][0] = {{"device_id", "rpc:10.0.0.2:50052"}, {"provider_registry_id", "0x1"}};
       },
       "external diagnostic supports exact local PCI/Metal targets only"},
  };
  for (const RecordChange& c : cases) {
    // Built anew inside the loop, because the changes erase and replace parts of it.
    ordered_json value = identity();
    c.change(value);
    EXPECT_EQ(refusal_text(dr::validate_identity(value)), c.expected) << c.name;
  }
}

// Covers the two views of the device list that other code relies on: the plain id list and the map
// from id to provider.
TEST(DiagnosticIdentity, DeviceIdsAndBindings) {
  auto ids = dr::device_ids(identity());
  ASSERT_TRUE(ids);
  // The id list keeps the order of the array, PCI first here. The guard compares such a list with
  // the identity at reserve time and refuses the same ids in another order.
  EXPECT_EQ(*ids, (std::vector<std::string>{kPci, "metal:builtin"}));
  auto map = dr::bindings(identity()["devices"]);
  ASSERT_TRUE(map);
  // Ordered by device id, whatever the array order.
  ASSERT_EQ(map->size(), 2u);
  // "metal:builtin" sorts before "pci:..." although it is the second entry of the array.
  EXPECT_EQ(map->begin()->first, "metal:builtin");
  // A null provider becomes an empty optional, not 0, so Metal can be told from a PCI device
  // without relying on a special number.
  EXPECT_FALSE(map->begin()->second.has_value());
  // The text "0x1" has been parsed into the number 1, so decimal and hexadecimal spellings of one
  // provider compare equal in this map.
  EXPECT_EQ(map->at(kPci), 1u);
  // An empty list and a null value get the same refusal. Neither is read as a valid binding of
  // nothing.
  EXPECT_EQ(dr::bindings(ordered_json::array()).error(), "diagnostic devices required");
  EXPECT_EQ(dr::bindings(nullptr).error(), "diagnostic devices required");
}

// The receipt must repeat the reservation's identity in full. A different run_id under the same id
// is refused with the same text as a wrong kind.
TEST(DiagnosticReceipt, RulesInOrder) {
  const RecordChange cases[] = {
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
         // Equality on ordered_json depends on the order of keys, so a plain comparison would call
         // this identity different. The validator has to accept it, since a client may write the
         // keys in another order.
         ordered_json reordered;
         for (const char* k : {"devices", "boot", "executor", "run_id", "id"}) reordered[k] = identity()[k];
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
  for (const RecordChange& c : cases) {
    ordered_json value = receipt();
    c.change(value);
    EXPECT_EQ(refusal_text(dr::validate_receipt(identity(), value)), c.expected) << c.name;
  }
}

// Each kind fits certain states and boots: "recovered" needs a retained hold at the original boot,
// "cancelled_before_start" a reserved one with unchanged devices, and "reconciled_after_reboot" a
// boot other than the original. A wrong state, boot or provider gives one common mismatch text.
TEST(DiagnosticResolution, KindsStatesAndBoots) {
  struct Row {
    // Chooses the base record. The change may then overwrite the kind inside it, as the
    // "forgotten" row does, so this can differ from what the validator sees.
    const char* kind;
    // The state of the reservation, handed to the validator beside the record. It comes from the
    // store and not from the person who writes the resolution.
    const char* state;
    std::function<void(ordered_json&)> change;
    const char* expected;
  };
  const Row rows[] = {
      {"recovered", "retained", [](ordered_json&) {}, ""},
      {"recovered", "running", [](ordered_json&) {}, "diagnostic resolution state or generation mismatch"},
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
      {"recovered", "retained", [](ordered_json& r) { r["kind"] = ""; }, "diagnostic kind required"},
      {"recovered", "retained", [](ordered_json& r) { r["never_started"] = true; },
       "diagnostic receipt fields are missing or unknown"},
      {"recovered", "retained", [](ordered_json& r) { r["identity"]["boot"] = "boot-Z"; },
       "diagnostic resolution identity mismatch"},
      {"recovered", "retained", [](ordered_json& r) { r["current_boot"] = 5; },
       "diagnostic current_boot required"},
      {"cancelled_before_start", "reserved", [](ordered_json& r) { r["start_authority_revoked"] = 1; },
       "diagnostic resolution requires start_authority_revoked"},
      {"recovered", "retained",
       [](ordered_json& r) {
         // Two flags are false and the message names native_absent, which shows that the common
         // flags are checked before those of the kind.
         r["native_absent"] = false;
         r["recovery_complete"] = false;
       },
       "diagnostic resolution requires native_absent"},
      {"recovered", "retained", [](ordered_json& r) { r["current_devices"].erase(1); },
       "diagnostic resolution must cover every original target"},
      {"recovered", "retained", [](ordered_json& r) { r["current_devices"] = nullptr; },
       "diagnostic devices required"},
  };
  for (const Row& row : rows) {
    ordered_json value = resolution(row.kind);
    row.change(value);
    // The dump goes into the failure message because several rows share the same kind and state.
    EXPECT_EQ(refusal_text(dr::validate_resolution(identity(), row.state, value)), row.expected)
        << row.kind << " in " << row.state << ": " << value.dump();
  }
}

// Reconciliation compares the device ids with the original targets but lets the provider change:
// "7" in place of "0x1" is accepted. It does require current_generation_verified, so that someone
// has vouched for the new values.
TEST(DiagnosticReconciliation, RulesInOrder) {
  const RecordChange cases[] = {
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
         // The number of devices stays at two, so this shows that the ids themselves are compared
         // and not just counted.
         v["current_devices"][0] = {{"device_id", "pci:x"}, {"provider_registry_id", "7"}};
       },
       "reconciliation must cover every original target"},
  };
  for (const RecordChange& c : cases) {
    ordered_json value = diagnostic_verification();
    c.change(value);
    EXPECT_EQ(refusal_text(dr::validate_reconciliation(identity(), value)), c.expected) << c.name;
  }
}

// ---- authorisation and the live device check ----

TEST(DiagnosticAuthorize, WriterMustBeDesignatedUnderExternalDiagnostics) {
  // The table below stores c_str() pointers into this string, so it must stay alive and unchanged
  // until the loop is done.
  const std::string not_designated = "external diagnostic writer is not designated by the operator";
  // One owners.json with one set of parameters. The rows with several things wrong fix the order:
  // with no file, "not designated" comes before the complaint about a missing writer.
  struct OwnerCase {
    const char* name;
    const char* owners;  // null: no file
    ordered_json params;
    const char* expected;  // refusal, or the writer when it starts with '='
  };
  const OwnerCase cases[] = {
      {"no file, no by", nullptr, ordered_json::object(), not_designated.c_str()},
      {"no file", nullptr, {{"by", "mgr"}}, not_designated.c_str()},
      {"not JSON", "{", {{"by", "mgr"}}, "external diagnostic owners are unreadable"},
      {"by missing", R"({"external_diagnostics": "mgr"})", ordered_json::object(),
       "external diagnostic writer required"},
      {"by not a string",
       R"({"external_diagnostics": "mgr"})",
       {{"by", 7}},
       "external diagnostic writer required"},
      {"key absent", R"({"llm": "mgr"})", {{"by", "mgr"}}, not_designated.c_str()},
      {"another writer", R"({"external_diagnostics": "ops"})", {{"by", "mgr"}}, not_designated.c_str()},
      {"one writer", R"({"external_diagnostics": "mgr"})", {{"by", "mgr"}}, "=mgr"},
      {"in a list", R"({"external_diagnostics": [7, null, "ops", "mgr"]})", {{"by", "mgr"}}, "=mgr"},
      {"non-strings never match",
       R"({"external_diagnostics": [["mgr"], {"mgr": 1}]})",
       {{"by", "mgr"}},
       not_designated.c_str()},
  };
  for (const OwnerCase& c : cases) {
    support::TempDir dir;
    // A null pointer leaves the directory without the file, which is a different case from a file
    // with bad content.
    if (c.owners) dir.write("owners.json", c.owners);
    // Returns the writer's name on success. Callers get the name to use from here and need not
    // read "by" again.
    auto writer = ed::authorize(dir.path(), c.params);
    // The leading '=' marks a row that must succeed, and c.expected + 1 skips it: "=mgr" is
    // compared as "mgr".
    if (c.expected[0] == '=') {
      ASSERT_TRUE(writer) << c.name << ": " << writer.error();
      EXPECT_EQ(*writer, c.expected + 1) << c.name;
    } else {
      ASSERT_FALSE(writer) << c.name;
      EXPECT_EQ(writer.error(), c.expected) << c.name;
    }
  }
  support::TempDir dir;
  // A directory under the file's name exists but cannot be read as a file. That counts as no
  // designation, while readable text that is not JSON is reported as unreadable.
  std::filesystem::create_directory(dir / "owners.json");
  EXPECT_EQ(ed::authorize(dir.path(), {{"by", "mgr"}}).error(), not_designated)
      << "a file that cannot be read designates nobody";
}

namespace {

// A machine with one R9700 whose registry snapshot the ops check against.
class LiveMachine : public ::testing::Test {
 protected:
  // Sits in the base fixture, so it is built before the members of the derived ones and destroyed
  // after them. The service process started further down is pointed at this host's root.
  support::FakeHost host;
  // Taken once in SetUp and passed to the checks as text, so a test can also hand them an empty
  // registry.
  std::string registry;
  std::string device;    // the R9700's placement device id
  std::string provider;  // its registry id text

  // The card must be added before the registry is read, or the snapshot would lack it. The
  // assertions stop the test at the first failed lookup, because the lines after them dereference
  // the results.
  void SetUp() override {
    host.r9700("0000:03:00.0");
    auto text = device_identity::live_registry();
    ASSERT_TRUE(text) << text.error();
    registry = *text;
    auto id = device_identity::placement_provider_id(registry, std::nullopt);
    ASSERT_TRUE(id) << id.error();
    // Written with the 0x prefix that the provider rules accept. The race test further down turns
    // it back into a number with base 16.
    provider = "0x" + text::hex16(*id);
    auto placement = device_identity::placement_device_id(registry, std::nullopt);
    ASSERT_TRUE(placement) << placement.error();
    device = *placement;
  }

  // Same layout as the devices in identity(), card at 0 and Metal at 1, but with values that the
  // live check finds in the registry.
  ordered_json devices() const {
    return {{{"device_id", device}, {"provider_registry_id", provider}},
            {{"device_id", "metal:builtin"}, {"provider_registry_id", nullptr}}};
  }
};

}  // namespace

TEST_F(LiveMachine, LiveBindingsMustNameTheProvidersOwnDevice) {
  EXPECT_EQ(refusal_text(dr::require_live_bindings(devices(), registry)), "");
  // With Metal alone an empty registry text is enough. A check that parsed the registry before
  // looking at the devices could fail here.
  ordered_json metal_only = {{{"device_id", "metal:builtin"}, {"provider_registry_id", nullptr}}};
  EXPECT_EQ(refusal_text(dr::require_live_bindings(metal_only, "")), "")
      << "Metal has no provider to look up";

  ordered_json moved = devices();
  // The provider is real and the device id is not the one it belongs to. This is the case of a
  // registry id that now names other hardware than the diagnostic was given.
  moved[0]["device_id"] = "pci:1002:7551:4:0:0";
  EXPECT_EQ(refusal_text(dr::require_live_bindings(moved, registry)),
            "diagnostic stable device/current provider mismatch");
  // Two device ids on one provider pass the identity rules but not this.
  ordered_json twice = devices();
  // The first entry is right and the second is not, so the check has to go through the whole list
  // and not stop at the first match.
  twice[1] = {{"device_id", "pci:1002:7551:4:0:0"}, {"provider_registry_id", provider}};
  EXPECT_EQ(refusal_text(dr::validate_identity(ordered_json{
                {"id", "d"}, {"run_id", "r"}, {"executor", "e"}, {"boot", "b"}, {"devices", twice}})),
            "");
  EXPECT_EQ(refusal_text(dr::require_live_bindings(twice, registry)),
            "diagnostic stable device/current provider mismatch");

  ordered_json gone = devices();
  // A well-formed id that the fake registry does not contain, so the lookup itself fails and no
  // device ids are compared.
  gone[0]["provider_registry_id"] = "0x00000000deadbeef";
  // The text is not pinned. The test asks just that there is a refusal and that it differs from
  // the mismatch one, so the registry code may reword its own errors.
  const std::string missing = refusal_text(dr::require_live_bindings(gone, registry));
  EXPECT_FALSE(missing.empty());
  EXPECT_NE(missing, "diagnostic stable device/current provider mismatch")
      << "an unknown provider is the registry's own refusal";
  EXPECT_EQ(refusal_text(dr::require_live_bindings(ordered_json::array(), registry)),
            "diagnostic devices required");
}

// ---- the five ops on the reservation store of a model home ----

namespace {

// Runs the ops in this process, with no daemon: op() passes in the boot, registry and writer that
// a service would work out for itself. The journal is read back from disk, so the tests see what
// was stored and not just what was answered.
class DiagnosticOps : public LiveMachine {
 protected:
  // The paths below are built from this member by their initialisers, which run in order of
  // declaration. It has to stay first.
  support::TempDir dir;
  fs::path home = dir / "home";
  // Stands for the journal of the daemon that makes the reservation. Its path must turn up in the
  // controller record of the store.
  fs::path op_journal = dir / "daemon/journal.jsonl";
  // Holds the intent of a terminal write until its journal record is in place. While it exists
  // ordinary ops are refused, even if the journal is already complete.
  fs::path pending = home / "daemon/calibration-return.pending";
  // The boot the ops believe is current. who() keeps boot-A as a fixed text, so setting this to
  // boot-B imitates a reboot that leaves the old identities behind.
  std::string boot = "boot-A";

  // The run id follows from the id, so "diag-2" gets "run-diag-2". Two calls with different ids
  // differ in both fields but ask for the same devices, and so compete for the same GPU.
  ordered_json who(const std::string& id = "diag-1") const {
    return {{"id", id},
            {"run_id", "run-" + id},
            {"executor", "exec"},
            {"boot", "boot-A"},
            {"devices", devices()}};
  }
  // Accepted by "mgr", the same name op() passes as the writer. A receipt signed by someone else
  // is refused before the store is changed.
  ordered_json checked(const ordered_json& identity) const {
    return {{"identity", identity},        {"kind", "checked_return"}, {"accepted_by", "mgr"},
            {"evidence", "stop log"},      {"checked_stop", true},     {"native_absent", true},
            {"user_clients_absent", true}, {"markers_clear", true}};
  }
  // Takes the current boot from the fixture, so it stays valid after a test changes it. The
  // evidence is a parameter because a verification with other evidence counts as a new one and
  // adds a record.
  ordered_json verified(const std::string& evidence = "checked") const {
    return {{"accepted_by", "mgr"},  {"evidence", evidence},
            {"current_boot", boot},  {"current_devices", devices()},
            {"native_absent", true}, {"user_clients_absent", true},
            {"markers_clear", true}, {"current_generation_verified", true}};
  }

  // Skips authorisation: "mgr" is passed as the writer already settled, and "by" is set because
  // the ops receive it among their parameters. The parameters are taken by value, so adding "by"
  // leaves the caller's value alone.
  result::Result<ordered_json> op(std::string_view name, ordered_json params) {
    params["by"] = "mgr";
    return ed::apply(home, name, params, boot, registry, "mgr", op_journal);
  }
  // Gives an empty string when the op went through, so an op that should have been refused fails
  // the comparison with the expected text.
  std::string refused(std::string_view name, ordered_json params) {
    auto r = op(name, std::move(params));
    return r ? "" : r.error();
  }
  // Uses EXPECT because a fatal assertion needs a function that returns void. After a failure the
  // caller gets a null value.
  ordered_json ok(std::string_view name, ordered_json params) {
    auto r = op(name, std::move(params));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : ordered_json();
  }
  // Leaves four records behind: the controller, the reservation and two state moves. The next
  // record therefore gets sequence 5, a number the tests on cut returns build on. This holds for a
  // home with no earlier reservation.
  void to_returning(const ordered_json& identity) {
    ok("diagnostics.reserve", {{"identity", identity}});
    ok("diagnostics.update", {{"identity", identity}, {"state", "running"}});
    ok("diagnostics.update", {{"identity", identity}, {"state", "returning"}});
  }

  // Opens the journal file again on each call and returns a copy, so a later op does not change a
  // list taken earlier.
  std::vector<ordered_json> records() const {
    auto j = journal::Journal::open_with(home / "daemon/calibration-journal.jsonl", false);
    EXPECT_TRUE(j) << j.error();
    return j ? j->records() : std::vector<ordered_json>{};
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r["kind"]);
    return out;
  }
  std::string file(const fs::path& path) const { return support::slurp(path); }

  // A checked return whose journal append fails: the pending-return file is
  // left holding the intent, the journal without the terminal record.
  ordered_json cut_return(const ordered_json& identity) {
    // Opened while no pending file exists yet. The ordinary return path creates it inside
    // external_update, before the record is appended.
    auto guard = cr::Guard::open_with_pending(home, false);
    EXPECT_TRUE(guard) << guard.error();
    // The null value lets the caller's is_object() assertion end the test there, instead of a long
    // row of errors that follow from it.
    if (!guard) return nullptr;
    // Fails the way write() does, with -1 and errno. It is set after the guard is open, so the
    // opening works as usual and the terminal append is what fails. The pending file does not go
    // through this writer and is still written.
    guard->journal().set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    const ordered_json receipt = checked(identity);
    // The update has to report the failure. Reporting success here would tell the manager that the
    // hold was over while the journal still shows it as returning.
    EXPECT_FALSE(guard->external_update(identity, "returned", &receipt));
    // What was on disk when the append failed is the intent that a later reconcile must present
    // unchanged. Parsing throws if the file is absent or cut short.
    return ordered_json::parse(file(pending));
  }
};

using support::keys;

}  // namespace

// The full normal path, checked in the replies and in the journal. Key lists are compared in
// order, so moving a field in the output is a visible change here.
TEST_F(DiagnosticOps, ReserveRunReturnAndAcceptance) {
  auto reserved = ok("diagnostics.reserve", {{"identity", who()}});
  ASSERT_EQ(keys(reserved), std::vector<std::string>{"calibration_reservations"});
  ASSERT_EQ(reserved["calibration_reservations"].size(), 1u);
  const ordered_json& held = reserved["calibration_reservations"][0];
  EXPECT_EQ(keys(held), (std::vector<std::string>{"id", "identity", "device_ids", "source", "seq", "at",
                                                  "kind", "state"}));
  EXPECT_EQ(held["identity"], who());
  // The ids appear in the order of the identity's device array, not sorted.
  EXPECT_EQ(held["device_ids"], ordered_json({device, "metal:builtin"}));
  EXPECT_EQ(held["source"], "external_diagnostic");
  EXPECT_EQ(held["kind"], "diagnostic-reserved");
  EXPECT_EQ(held["state"], "reserved");
  // The reserving daemon's journal is registered so that idle checks of
  // other daemons read it.
  EXPECT_EQ(records()[0]["journal_path"], op_journal.string());

  // Both steps are needed: the table has no direct move from reserved to returning, and a receipt
  // is taken just in the returning state.
  for (const char* state : {"running", "returning"}) {
    auto moved = ok("diagnostics.update", {{"identity", who()}, {"state", state}});
    EXPECT_EQ(moved["calibration_reservations"][0]["state"], state);
  }
  auto accepted = ok("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}});
  // Comparing the dumped text shows that the reply is an empty list and nothing more, with no
  // leftover key.
  EXPECT_EQ(accepted.dump(), R"({"calibration_reservations":[]})");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"calibration-controller", "diagnostic-reserved", "diagnostic-state",
                                      "diagnostic-state", "diagnostic-returned"}));
  // Copied on purpose: records() returns a temporary, and a reference to its last element would
  // dangle after this statement.
  const ordered_json last = records().back();
  EXPECT_EQ(keys(last), (std::vector<std::string>{"id", "receipt", "seq", "at", "kind"}));
  EXPECT_EQ(last["receipt"], checked(who()));
  // Record 0 is the controller and record 1 the reservation, so record 2 is the first state move.
  EXPECT_EQ(records()[2]["state"], "running");

  // The GPUs are free again, but the id is spent; the controller is
  // registered once.
  EXPECT_EQ(refused("diagnostics.reserve", {{"identity", who()}}),
            "diagnostic reservation id was already used");
  // A calibration's id is spent for diagnostics too.
  {
    // The inner scope closes this guard before the next op opens the same store.
    auto guard = cr::Guard::open_with_pending(home, false);
    ASSERT_TRUE(guard) << guard.error();
    // Uses another device than the fake card. This calibration stays reserved to the end of the
    // test, so on the same card it would block the "diag-2" reservation below for a different
    // reason.
    ASSERT_TRUE(guard->reserve("cal-1", {"pci:1002:7551:9:0:0"}, home, nullptr, boot));
  }
  EXPECT_EQ(refused("diagnostics.reserve", {{"identity", who("cal-1")}}),
            "diagnostic reservation id was already used");
  ok("diagnostics.reserve", {{"identity", who("diag-2")}});
  const auto now = kinds();
  // Three reservations have been made by now, "diag-1", "cal-1" and "diag-2", and the controller
  // is still recorded once.
  EXPECT_EQ(std::count(now.begin(), now.end(), "calibration-controller"), 1);
}

// Checks that a refused move changes nothing on disk, first through the ops and then on the guard
// below them.
TEST_F(DiagnosticOps, StateMovesOutsideTheTableAreRefused) {
  ok("diagnostics.reserve", {{"identity", who()}});
  // Two records at this point, the controller and the reservation. After the one allowed move the
  // count must be three.
  const auto before = records().size();
  struct Move {
    const char* state;
    const char* expected;
  };
  // "returned" has its own message because it is treated as an attempt to finish the return and
  // not as a move from the table. An unknown state such as "finished" gets the ordinary text.
  for (const Move& m : {Move{"returning", "invalid diagnostic reservation transition"},
                        Move{"reserved", "invalid diagnostic reservation transition"},
                        Move{"finished", "invalid diagnostic reservation transition"},
                        Move{"returned", "diagnostic return is not pending Manager acceptance"}})
    EXPECT_EQ(refused("diagnostics.update", {{"identity", who()}, {"state", m.state}}), m.expected)
        << m.state;
  // The receipt is valid, but the hold is still "reserved". A receipt cannot shorten the way
  // through running and returning.
  EXPECT_EQ(refused("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}}),
            "diagnostic return is not pending Manager acceptance");
  ok("diagnostics.update", {{"identity", who()}, {"state", "running"}});
  EXPECT_EQ(refused("diagnostics.update", {{"identity", who()}, {"state", "reserved"}}),
            "invalid diagnostic reservation transition");
  EXPECT_EQ(records().size(), before + 1) << "refused moves write nothing";

  // The guard itself: "returned" needs a receipt once the return is pending.
  ok("diagnostics.update", {{"identity", who()}, {"state", "returning"}});
  // Opened directly because the ops turn some of these inputs away earlier. The guard has to keep
  // the rules even when a caller has not checked them.
  auto guard = cr::Guard::open_with_pending(home, false);
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(refusal_text(guard->external_update(who(), "returned", nullptr)), "Manager receipt required");
  // The id matches and the run does not. A reservation is addressed by its whole identity, so
  // knowing the id is not enough to change it.
  ordered_json other = who();
  other["run_id"] = "run-other";
  EXPECT_EQ(refusal_text(guard->external_update(other, "retained", nullptr)),
            "diagnostic reservation identity mismatch");
  EXPECT_EQ(refusal_text(guard->external_update(who("diag-9"), "retained", nullptr)),
            "external diagnostic reservation not found");
  // The same two ids in the opposite order to the identity's devices. The list must match in order
  // as well, so callers should take it from device_ids().
  EXPECT_EQ(refusal_text(guard->external_reserve(who("diag-9"), {"metal:builtin", device})),
            "diagnostic devices mismatch");
}

// Nothing is reserved while the table runs, so a row that passed its check by mistake would end in
// a different text, such as "reservation not found".
TEST_F(DiagnosticOps, RefusalsInTheirOrder) {
  // Used for both the identity and the receipt of its row, so the two agree and the boot is the
  // one thing left to object to.
  ordered_json wrong_boot = who();
  wrong_boot["boot"] = "boot-old";
  // Complete and valid except for the name, which differs from the writer "mgr" that op() passes.
  ordered_json receipt_of_other = checked(who());
  receipt_of_other["accepted_by"] = "ops";
  // Has the card's real provider but another device id, so it passes the identity rules and fails
  // on the live registry.
  ordered_json moved = who("diag-m");
  moved["devices"][0]["device_id"] = "pci:1002:7551:4:0:0";
  struct OpCase {
    const char* name;
    const char* op;
    ordered_json params;
    const char* expected;
  };
  // Many rows are short of more than one thing, and the text shows which check comes first. The
  // reserve with a stray state has no identity either, yet the unknown parameter is reported. The
  // resolution at boot-B has two keys, yet the boot is reported and not the absent fields.
  const OpCase cases[] = {
      {"unknown op",
       "diagnostics.list",
       {{"identity", who()}},
       "unsupported diagnostic reservation operation"},
      {"extra parameter first",
       "diagnostics.reserve",
       {{"state", "running"}},
       "unknown diagnostic reservation parameter"},
      {"no identity", "diagnostics.update", {{"state", "running"}}, "diagnostic identity required"},
      {"no intent", "diagnostics.reconcile", {{"verification", verified()}}, "diagnostic identity required"},
      {"intent without identity",
       "diagnostics.reconcile",
       {{"intent", {{"fields", {{"receipt", {}}}}}}, {"verification", verified()}},
       "diagnostic identity required"},
      {"bad identity",
       "diagnostics.reserve",
       {{"identity", {{"id", "x"}}}},
       "diagnostic identity requires id/run_id/executor/boot/devices only"},
      {"old boot",
       "diagnostics.accept_return",
       {{"identity", wrong_boot}, {"receipt", checked(wrong_boot)}},
       "diagnostic boot identity mismatch; hold is preserved"},
      {"moved device",
       "diagnostics.reserve",
       {{"identity", moved}},
       "diagnostic stable device/current provider mismatch"},
      {"update without state", "diagnostics.update", {{"identity", who()}}, "diagnostic state required"},
      {"update with a number",
       "diagnostics.update",
       {{"identity", who()}, {"state", 1}},
       "diagnostic state required"},
      {"accept without receipt",
       "diagnostics.accept_return",
       {{"identity", who()}},
       "Manager receipt required"},
      {"receipt flag a string",
       "diagnostics.accept_return",
       {{"identity", who()},
        {"receipt",
         [&] {
           // Changed in place inside the table, so the row differs from a valid receipt in this
           // one flag.
           auto r = checked(who());
           r["checked_stop"] = "true";
           return r;
         }()}},
       "Manager return requires checked_stop"},
      {"receipt by another writer",
       "diagnostics.accept_return",
       {{"identity", who()}, {"receipt", receipt_of_other}},
       "Manager receipt writer mismatch"},
      {"resolve without receipt",
       "diagnostics.resolve",
       {{"identity", who()}},
       "Manager resolution receipt required"},
      {"resolution at another boot",
       "diagnostics.resolve",
       {{"identity", who()}, {"receipt", {{"accepted_by", "mgr"}, {"current_boot", "boot-B"}}}},
       "diagnostic resolution writer/current boot mismatch"},
      {"reconcile without verification",
       "diagnostics.reconcile",
       {{"intent", {{"fields", {{"receipt", {{"identity", who()}}}}}}}},
       "current Manager verification required"},
      {"verification by another writer",
       "diagnostics.reconcile",
       {{"intent", {{"fields", {{"receipt", {{"identity", who()}}}}}}},
        {"verification",
         [&] {
           // The verification is otherwise complete. The name must be that of the writer making
           // the request, as with receipts.
           auto v = verified();
           v["accepted_by"] = "ops";
           return v;
         }()}},
       "reconciliation writer/current boot mismatch"},
      {"nothing reserved",
       "diagnostics.update",
       {{"identity", who()}, {"state", "running"}},
       "external diagnostic reservation not found"},
  };
  for (const OpCase& c : cases) EXPECT_EQ(refused(c.op, c.params), c.expected) << c.name;
  // The journal is compared as a whole list, so a state or terminal record written by a refused op
  // would show up here.
  EXPECT_EQ(kinds(), std::vector<std::string>{"calibration-controller"})
      << "a refused reserve leaves its controller registration, nothing else does";

  ok("diagnostics.reserve", {{"identity", who()}});
  // Asks for the card alone while "diag-1" holds the card and Metal. One shared device is enough
  // to refuse, so the two lists need not be equal.
  ordered_json same_gpu = who("diag-2");
  same_gpu["devices"].erase(1);
  EXPECT_EQ(refused("diagnostics.reserve", {{"identity", same_gpu}}),
            "This GPU is reserved for calibration; wait for checked return before Load.");
}

// A resolution ends a hold without the running and returning steps, but the kind must fit what
// happened to the run. The test tries a wrong kind first and then one that fits.
TEST_F(DiagnosticOps, ResolutionsEndTheReservation) {
  ok("diagnostics.reserve", {{"identity", who()}});
  // Complete for its kind, so the refusal below can come just from the state of the reservation.
  ordered_json cancel = {{"kind", "cancelled_before_start"},
                         {"identity", who()},
                         {"accepted_by", "mgr"},
                         {"evidence", "never ran"},
                         {"current_boot", boot},
                         {"current_devices", devices()},
                         {"native_absent", true},
                         {"user_clients_absent", true},
                         {"markers_clear", true},
                         {"never_started", true},
                         {"start_authority_revoked", true}};
  ok("diagnostics.update", {{"identity", who()}, {"state", "running"}});
  EXPECT_EQ(refused("diagnostics.resolve", {{"identity", who()}, {"receipt", cancel}}),
            "diagnostic resolution state or generation mismatch")
      << "a run that started cannot be cancelled before its start";

  // After a reboot the old identity still resolves, with the new boot.
  boot = "boot-B";
  // The ordinary ops insist on the boot in the identity, so after a reboot they can no longer move
  // the hold. It stays in place until someone resolves it.
  EXPECT_EQ(refused("diagnostics.update", {{"identity", who()}, {"state", "retained"}}),
            "diagnostic boot identity mismatch; hold is preserved");
  // Turns the cancellation into a reboot resolution: two flags go, one is added, and the kind and
  // boot change. Leaving the old flags in would make the record fail as having unknown fields.
  ordered_json after_reboot = cancel;
  after_reboot.erase("never_started");
  after_reboot.erase("start_authority_revoked");
  after_reboot["kind"] = "reconciled_after_reboot";
  after_reboot["current_boot"] = "boot-B";
  after_reboot["current_generation_verified"] = true;
  // Accepted from "running". The machine was restarted under the diagnostic, so it can no longer
  // pass through returning by itself.
  auto resolved = ok("diagnostics.resolve", {{"identity", who()}, {"receipt", after_reboot}});
  EXPECT_EQ(keys(resolved), (std::vector<std::string>{"calibration_reservations", "resolution"}));
  EXPECT_EQ(resolved["calibration_reservations"], ordered_json::array());
  // The reply repeats the receipt as it was given, beside the list of what is still held.
  EXPECT_EQ(resolved["resolution"], after_reboot);
  EXPECT_EQ(kinds().back(), "diagnostic-resolved");
  EXPECT_FALSE(fs::exists(pending));
}

// ---- a terminal write cut short between its two phases ----

TEST_F(DiagnosticOps, CutReturnHoldsEveryOrdinaryOpUntilReconciled) {
  // Four records are in the journal after this, and the cut terminal would have been the fifth.
  to_returning(who());
  const ordered_json intent = cut_return(who());
  ASSERT_TRUE(intent.is_object());
  EXPECT_EQ(intent["kind"], "diagnostic-returned");
  // The intent carries the sequence its record will get: four records present, so 5. Reconcile
  // uses that number to tell a record that was never written from one that is already there.
  EXPECT_EQ(intent["sequence"], records().size() + 1);
  const auto before = records();

  const std::string held(cr::kPendingReturn);
  // The reservation "diag-2" is new and valid. It is refused because of the unfinished write and
  // not for anything in the request.
  EXPECT_EQ(refused("diagnostics.reserve", {{"identity", who("diag-2")}}), held);
  EXPECT_EQ(refused("diagnostics.update", {{"identity", who()}, {"state", "retained"}}), held);
  EXPECT_EQ(refused("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}}), held);
  // This receipt has the writer, boot and devices but lacks the other fields, and the answer is
  // still the pending text. The pending file is therefore noticed before the resolution's fields
  // are checked in full.
  EXPECT_EQ(refused("diagnostics.resolve",
                    {{"identity", who()},
                     {"receipt",
                      {{"accepted_by", "mgr"}, {"current_boot", boot}, {"current_devices", devices()}}}}),
            held);
  // The status becomes an object with an error in place of the usual list, so a reader cannot
  // mistake an uncertain store for one with nothing reserved.
  EXPECT_EQ(cr::status(home), ordered_json({{"error", held}}));
  EXPECT_EQ(cr::pending_intent(home), intent);
  // The four refusals above left the journal as it was.
  EXPECT_EQ(records(), before);

  // A torn line left by the crash is cut before the terminal goes in.
  { std::ofstream(home / "daemon/calibration-journal.jsonl", std::ios::app) << R"({"id":"x","ki)"; }

  // The intent is passed back as read from the pending file, together with a new verification. The
  // op first completes the terminal record and then adds one that documents the reconciliation.
  auto reconciled = ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  EXPECT_EQ(keys(reconciled), (std::vector<std::string>{"calibration_reservations", "reconciled_intent"}));
  EXPECT_EQ(reconciled["calibration_reservations"], ordered_json::array());
  EXPECT_EQ(reconciled["reconciled_intent"], intent);
  EXPECT_FALSE(fs::exists(pending));
  const auto after = records();
  // Two more than before: the terminal at sequence 5 and the reconciliation at 6. The torn line
  // counts for nothing.
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()]["kind"], "diagnostic-returned");
  // The record gets the number promised in the intent, so the torn bytes have not used one up.
  EXPECT_EQ(after[before.size()]["seq"], intent["sequence"]);
  // The stored receipt is the manager's original one. The verification is kept in the second
  // record and does not replace it.
  EXPECT_EQ(after[before.size()]["receipt"], checked(who()));
  EXPECT_EQ(after.back()["kind"], "diagnostic-reconciled");
  EXPECT_EQ(keys(after.back()),
            (std::vector<std::string>{"id", "intent", "verification", "seq", "at", "kind"}));
  // A final newline shows that the last line is whole, with no part of the torn one behind it.
  EXPECT_EQ(file(home / "daemon/calibration-journal.jsonl").back(), '\n');
  EXPECT_EQ(cr::status(home), ordered_json::array());

  // Again with the same verification: nothing more; with another one, one
  // more record.
  ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  // Still six records, so a client that lost the reply can repeat the request.
  EXPECT_EQ(records().size(), after.size());
  ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified("rechecked")}});
  // Different evidence makes it a different verification, and the count goes from six to seven.
  EXPECT_EQ(records().size(), after.size() + 1);
  ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified("rechecked")}});
  // Repeating the second verification adds nothing either.
  EXPECT_EQ(records().size(), after.size() + 1);

  // The store takes new reservations of the same GPUs again.
  ok("diagnostics.reserve", {{"identity", who("diag-2")}});
}

TEST_F(DiagnosticOps, CommittedTerminalWithItsPendingFileLeftBehind) {
  // A crash after the terminal record went in but before the pending file
  // was removed.
  to_returning(who());
  // A complete return, which removes its pending file. The file is put back by hand below to get
  // the state after such a crash.
  ok("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}});
  const ordered_json terminal = records().back();
  // Rebuilt from the committed record with the same id, receipt and sequence. If one of them
  // differed, reconcile would refuse it as not matching the journal.
  const ordered_json intent = {{"kind", "diagnostic-returned"},
                               {"fields", {{"id", "diag-1"}, {"receipt", checked(who())}}},
                               {"sequence", terminal["seq"]}};
  // The same path as the member pending, given relative to the temporary directory.
  dir.write("home/daemon/calibration-return.pending", intent.dump() + "\n");
  // The journal already holds the terminal record, but the presence of the file alone keeps the
  // store closed. The guard does not decide by itself that the file is out of date.
  EXPECT_EQ(refused("diagnostics.reserve", {{"identity", who("diag-2")}}), cr::kPendingReturn);

  ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(kinds().back(), "diagnostic-reconciled");
  const auto now = kinds();
  EXPECT_EQ(std::count(now.begin(), now.end(), "diagnostic-returned"), 1)
      << "a committed terminal is verified, not written again";
}

// A resolution goes through the same two phases as a return, so it can be cut at the same point.
// Here it starts from "reserved" and no run ever took place.
TEST_F(DiagnosticOps, CutResolutionIsReconciledToo) {
  ok("diagnostics.reserve", {{"identity", who()}});
  ordered_json cancel = {{"kind", "cancelled_before_start"},
                         {"identity", who()},
                         {"accepted_by", "mgr"},
                         {"evidence", "never ran"},
                         {"current_boot", boot},
                         {"current_devices", devices()},
                         {"native_absent", true},
                         {"user_clients_absent", true},
                         {"markers_clear", true},
                         {"never_started", true},
                         {"start_authority_revoked", true}};
  {
    auto guard = cr::Guard::open_with_pending(home, false);
    ASSERT_TRUE(guard) << guard.error();
    guard->journal().set_writer([](int, const void*, std::size_t) -> ssize_t {
      // A full disk in place of an I/O error. Either way the append fails and the pending file
      // stays.
      errno = ENOSPC;
      return -1;
    });
    // Called on the guard, since the failing writer is attached to this guard's journal. An op
    // would open one of its own.
    EXPECT_FALSE(guard->external_resolve(who(), cancel));
  }
  // The guard is gone by now, so this reads what remains on disk for the next process.
  const ordered_json intent = ordered_json::parse(file(pending));
  // The kind in the intent decides which terminal record reconcile writes, so it must name the
  // resolution and not a return.
  EXPECT_EQ(intent["kind"], "diagnostic-resolved");
  auto reconciled = ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  EXPECT_EQ(reconciled["calibration_reservations"], ordered_json::array());
  // No state moves in between: the reservation went straight to its resolution, which reconcile
  // then completed and documented.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"calibration-controller", "diagnostic-reserved",
                                               "diagnostic-resolved", "diagnostic-reconciled"}));
}

// Goes through the refusals in three settings: with the pending file present, with it moved away,
// and after the terminal record is committed. In the first two the journal must stay the same byte
// for byte.
TEST_F(DiagnosticOps, ReconciliationRefusalsChangeNoFile) {
  to_returning(who());
  const ordered_json intent = cut_return(who());
  ASSERT_TRUE(intent.is_object());
  // The value is 5 here, one past the four records of to_returning().
  const std::uint64_t s = intent["sequence"];
  const std::string journal_before = file(home / "daemon/calibration-journal.jsonl");
  // Gives a changed copy, so the original intent stays good for the steps that need to succeed.
  auto changed = [&](const std::function<void(ordered_json&)>& change) {
    ordered_json copy = intent;
    change(copy);
    return copy;
  };
  // Calls the guard itself, past the writer, boot and parameter checks of the op. The texts below
  // are therefore the guard's own.
  auto attempt = [&](const ordered_json& presented, const ordered_json& verification) {
    // The true lets the guard open although a pending file exists. Elsewhere in these tests the
    // guard is opened with false, at points where there is no such file.
    auto guard = cr::Guard::open_with_pending(home, true);
    EXPECT_TRUE(guard) << guard.error();
    return guard ? refusal_text(guard->reconcile_external_return(presented, verification)) : "";
  };
  struct ReconcileCase {
    const char* name;
    ordered_json intent;
    const char* expected;
  };
  // The shape of the intent is checked first: kind, keys, then a sequence that must be a positive
  // whole number, so 0 and 1.5 are both refused. A well-formed intent must then equal the one in
  // the pending file.
  const ReconcileCase with_pending[] = {
      {"calibration kind", changed([](ordered_json& i) { i["kind"] = "calibration-returned"; }),
       "invalid external terminal intent kind"},
      {"fourth key", changed([](ordered_json& i) { i["note"] = 1; }),
       "invalid external terminal intent fields"},
      {"third field", changed([](ordered_json& i) { i["fields"]["seq"] = 1; }),
       "invalid external terminal intent fields"},
      {"sequence 0", changed([](ordered_json& i) { i["sequence"] = 0; }),
       "invalid external terminal sequence"},
      {"sequence 1.5", changed([](ordered_json& i) { i["sequence"] = 1.5; }),
       "invalid external terminal sequence"},
      {"another receipt", changed([](ordered_json& i) { i["fields"]["receipt"]["evidence"] = "x"; }),
       "pending terminal intent mismatch"},
  };
  for (const auto& c : with_pending) EXPECT_EQ(attempt(c.intent, verified()), c.expected) << c.name;
  // The intent is right and the verification has one key, so the pending file alone does not
  // entitle a caller to finish the write.
  EXPECT_EQ(attempt(intent, {{"accepted_by", "mgr"}}), "diagnostic receipt fields are missing or unknown");
  // A refused attempt must leave the pending file, which is the record of the unfinished write.
  EXPECT_TRUE(fs::exists(pending));

  // Without the pending file, the intent must stand on the journal alone.
  fs::rename(pending, dir / "kept.pending");
  // Put in both the id field and the receipt below, so the two agree and the check gets as far as
  // looking for the reservation.
  ordered_json stranger = who("diag-9");
  // With four records in the journal the next sequence is 5. An intent with 6 is ahead of it. One
  // with 4 points at the record that moved the hold to returning, so the return was not yet
  // pending before it. The unchanged intent passes those checks but has neither a file nor a
  // record behind it.
  const ReconcileCase without_pending[] = {
      {"id differs", changed([](ordered_json& i) { i["fields"]["id"] = "diag-2"; }),
       "terminal identity mismatch"},
      {"ahead", changed([&](ordered_json& i) { i["sequence"] = s + 1; }),
       "terminal intent sequence is ahead of the journal"},
      {"before the return was pending", changed([&](ordered_json& i) { i["sequence"] = s - 1; }),
       "original checked return was not pending"},
      {"no such reservation", changed([&](ordered_json& i) {
         // Changing the id alone would stop at "terminal identity mismatch", as the first row
         // shows.
         i["fields"]["id"] = "diag-9";
         i["fields"]["receipt"]["identity"] = stranger;
       }),
       "terminal intent has no matching original reservation"},
      {"nothing pending or committed", intent, "no pending or committed terminal intent"},
  };
  for (const auto& c : without_pending) EXPECT_EQ(attempt(c.intent, verified()), c.expected) << c.name;
  ordered_json unclear = verified();
  unclear["markers_clear"] = false;
  // Nothing is pending or committed either, but the flag is what gets reported, so the
  // verification is checked before that.
  EXPECT_EQ(attempt(intent, unclear), "reconciliation requires markers_clear");
  // Compares the raw bytes, which would also show a partial line or a rewrite that leaves the
  // parsed records equal.
  EXPECT_EQ(file(home / "daemon/calibration-journal.jsonl"), journal_before);

  // Committed, but the record differs from the intent; or something else
  // was written after it.
  fs::rename(dir / "kept.pending", pending);
  // Commits the terminal at 5 and its reconciliation at 6, and removes the pending file.
  ok("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  // With the file gone the comparison is made with the committed record, where the evidence is not
  // "x".
  ordered_json other_receipt = changed([](ordered_json& i) { i["fields"]["receipt"]["evidence"] = "x"; });
  EXPECT_EQ(attempt(other_receipt, verified()), "journal terminal differs from pending intent");
  // Adds an unrelated record after the reconciliation. Reconciliation records may follow a
  // terminal, as the repeat test shows, but a new reservation means that the store has moved on.
  ok("diagnostics.reserve", {{"identity", who("diag-2")}});
  EXPECT_EQ(attempt(intent, verified()), "unexpected record after pending terminal");
}

// ---- the ops over the control socket of the real service ----

namespace {

// The service's daily home is its own model home, so the reservation files
// the daemon writes are the ones the DiagnosticOps helpers read.
class DiagnosticService : public DiagnosticOps {
 protected:
  // The daemon's own directory, under the ZUNOR_ROOT passed to it. It is separate from
  // home/daemon, where the reservation store lives.
  fs::path daemon_dir = dir / "root/daemon";
  fs::path socket = daemon_dir / "control.sock";
  // Optional because the process can start just after SetUp has written the files it reads. The
  // restart test also replaces it with a second process.
  std::optional<support::ServiceProcess> daemon;
  // Gives the requests of this fixture distinct ids. It is not protected by a lock, so it must be
  // used from one thread.
  int next_id = 0;

  // The order matters: the fake card, the boot id and the home must exist before the process
  // starts. The wait at the end is needed because the tests connect to the socket at once.
  void SetUp() override {
    DiagnosticOps::SetUp();
    // Puts the fixture's boot where the service looks for it under the fake host root. Otherwise
    // identities made with boot-A would be refused as belonging to another boot.
    host.file("proc/sys/kernel/random/boot_id", boot + "\n");
    // home_options() is virtual and SetUp runs after construction, so a derived fixture's options
    // are picked up here.
    support::make_daily_home(home, home_options());
    // Home, service root and host root lie in the temporary directories, so the service does not
    // touch the state of the machine that runs the tests.
    support::Env env{{"HOME", dir.path().string()},
                     {"ZUNOR_ROOT", (dir / "root").string()},
                     {"ZUNOR_HOST_ROOT", host.root().string()}};
    daemon.emplace(std::vector<std::string>{"serve", "--home", home.string()}, env);
    ASSERT_TRUE(daemon->wait_for_socket(socket)) << daemon->err();
  }

  // Lets a derived fixture make another kind of home without repeating SetUp.
  virtual std::vector<std::string> home_options() const { return {}; }

  // Takes the diagnostic to "returning" over the socket and then cuts its
  // checked return short on the same files, as a crash of another daemon
  // would (the daemon holds no lock between requests).
  ordered_json returning_then_cut() {
    // The empty string stands for the reservation itself, and the other two are moves. The loop
    // then stops before the return, which is cut from this process.
    for (const char* state : {"", "running", "returning"}) {
      auto reply = *state ? fresh("diagnostics.update", {{"identity", who()}, {"state", state}})
                          : fresh("diagnostics.reserve", {{"identity", who()}});
      EXPECT_EQ(reply["ok"], true) << reply;
    }
    return cut_return(who());
  }

  // Replaces the whole file while the service runs. Tests call it several times with one process,
  // and the next request is judged by the new content.
  void designate(const std::string& owners) {
    std::ofstream(daemon_dir / "owners.json", std::ios::trunc) << owners;
  }

  // Sends one request as one line of JSON and parses the answer. Passing null for the state leaves
  // out the epoch and revision: status reads do without them, while a diagnostics op is then
  // treated as stale.
  ordered_json send(const std::string& op, const ordered_json& params, const ordered_json& state) {
    ordered_json frame = {{"v", 1},
                          {"kind", "request"},
                          {"id", "t" + std::to_string(++next_id)},
                          {"op", op},
                          {"params", params}};
    // Both values come from the same status reply, so they describe one moment of the service.
    if (state.is_object()) {
      frame["expected_epoch"] = state["epoch"];
      frame["expected_revision"] = state["revision"];
    }
    return ordered_json::parse(support::exchange(socket, frame.dump() + "\n"));
  }
  ordered_json status() {
    auto reply = send("status", ordered_json::object(), nullptr);
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["result"];
  }
  // A request by "mgr" with the epoch and revision of a status read just
  // before.
  ordered_json fresh(const std::string& op, ordered_json params) {
    params["by"] = "mgr";
    // Reads the status first, so the call makes two exchanges. A change made by another client
    // between them would give STALE_STATE.
    return send(op, params, status());
  }
  // The code and message of a failure reply.
  ordered_json error(const ordered_json& reply) {
    // A reply that is not a failure is reported here, before the code and message are read. Other
    // fields of the error are left out so that the comparisons do not depend on them.
    EXPECT_EQ(reply["ok"], false) << reply;
    return {{"code", reply["error"]["code"]}, {"message", reply["error"]["message"]}};
  }
};

// The op names for the authorisation test, which sends each of them with no real work behind it.
const char* const kOps[] = {"diagnostics.reserve", "diagnostics.update", "diagnostics.accept_return",
                            "diagnostics.resolve", "diagnostics.reconcile"};

// Has the same keys in the same order as the value from error(). The order matters when
// ordered_json values are compared.
ordered_json refusal_of(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

}  // namespace

// Fixes the order of the service's checks: designated writer, then epoch and revision, then the op
// itself. Someone who is not designated learns nothing about the state of the service.
TEST_F(DiagnosticService, OnlyADesignatedWriterGetsPastTheStaleCheck) {
  const std::string not_designated = "external diagnostic writer is not designated by the operator";
  // No expected epoch or revision: stale requests, refused for their
  // writer first. Without a readable owners file even a request without
  // "by" is told that nobody is designated.
  auto refused_before_stale = [&](const char* what, const char* without_by) {
    // Goes through the five ops, since an op added without the early writer check would otherwise
    // answer STALE_STATE.
    for (const char* op : kOps) {
      EXPECT_EQ(error(send(op, {{"by", "mgr"}, {"identity", who()}}, nullptr)),
                refusal_of("SETTING_UNSUPPORTED", not_designated))
          << what << " " << op;
      EXPECT_EQ(error(send(op, ordered_json::object(), nullptr)),
                refusal_of("SETTING_UNSUPPORTED", without_by))
          << what << " " << op << " without by";
    }
  };
  // Expected for a request without "by" once an owners file can be read. A request by "mgr" still
  // gets the other text.
  const char* required = "external diagnostic writer required";
  refused_before_stale("no owners.json", not_designated.c_str());
  // The name "mgr" stands under two other keys. Being an owner there gives no right to run
  // diagnostics.
  designate(R"({"llm": "mgr", "sd": ["mgr"]})");
  refused_before_stale("owners.json without the key", required);
  designate(R"({"external_diagnostics": ["ops"]})");
  refused_before_stale("another writer", required);

  // Replaces a good file with text that is not JSON. The service reports this as such and does not
  // go on using the earlier content.
  designate("not json");
  EXPECT_EQ(error(send("diagnostics.update", {{"by", "mgr"}}, nullptr)),
            refusal_of("SETTING_UNSUPPORTED", "external diagnostic owners are unreadable"));
  designate(R"({"external_diagnostics": ["ops", "mgr"]})");
  // The same request as the one before, with "mgr" now designated. It gets past the writer check
  // and fails on the absent epoch and revision.
  const ordered_json stale = error(send("diagnostics.update", {{"by", "mgr"}}, nullptr));
  EXPECT_EQ(stale["code"], "STALE_STATE");
  // With a current state the request reaches the store, which has no such reservation. This shows
  // that the stale refusal above was the last thing in the way.
  EXPECT_EQ(error(fresh("diagnostics.update", {{"identity", who()}, {"state", "running"}})),
            refusal_of("PREFLIGHT_REFUSED", "external diagnostic reservation not found"));
}

// The same path as the in-process test of this name, now with the service finding the boot,
// registry and journal path for itself.
TEST_F(DiagnosticService, ReserveRunReturnAndAcceptance) {
  designate(R"({"external_diagnostics": "mgr"})");
  // Kept to be used as an outdated state after the reservation has been made.
  const ordered_json before = status();

  auto reserved = fresh("diagnostics.reserve", {{"identity", who()}});
  ASSERT_EQ(reserved["ok"], true) << reserved;
  ASSERT_EQ(reserved["result"]["calibration_reservations"].size(), 1u);
  EXPECT_EQ(reserved["result"]["calibration_reservations"][0]["state"], "reserved");
  // The service registers its own journal, the one in its root and not the one in the model home.
  EXPECT_EQ(records()[0]["journal_path"], (daemon_dir / "journal.jsonl").string());

  // The hold shows in the status, and it moves the revision: a request
  // prepared on the old status is stale.
  const ordered_json held = status();
  EXPECT_EQ(held["calibration_reservations"], reserved["result"]["calibration_reservations"]);
  // A reservation changes the revision although it is kept in the model home's files. Clients that
  // prepared a request before it have to look again.
  EXPECT_NE(held["revision"], before["revision"]);
  // The writer and parameters are good, so the old epoch and revision are the one reason for the
  // refusal.
  EXPECT_EQ(error(send("diagnostics.update", {{"by", "mgr"}, {"identity", who()}, {"state", "running"}},
                       before))["code"],
            "STALE_STATE");

  // Store refusals come back as PREFLIGHT_REFUSED with the guard's text unchanged.
  EXPECT_EQ(error(fresh("diagnostics.update", {{"identity", who()}, {"state", "returning"}})),
            refusal_of("PREFLIGHT_REFUSED", "invalid diagnostic reservation transition"));
  for (const char* state : {"running", "returning"}) {
    auto moved = fresh("diagnostics.update", {{"identity", who()}, {"state", state}});
    ASSERT_EQ(moved["ok"], true) << moved;
    EXPECT_EQ(moved["result"]["calibration_reservations"][0]["state"], state);
  }
  auto accepted = fresh("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}});
  ASSERT_EQ(accepted["ok"], true) << accepted;
  EXPECT_EQ(accepted["result"].dump(), R"({"calibration_reservations":[]})");
  EXPECT_EQ(status()["calibration_reservations"], ordered_json::array());
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"calibration-controller", "diagnostic-reserved", "diagnostic-state",
                                      "diagnostic-state", "diagnostic-returned"}));
}

// The store is closed by a second process and the service has to notice it on the next request.
// The test also marks out what is held, the diagnostics and a Load, and what goes on as usual.
TEST_F(DiagnosticService, CutReturnHoldsTheOpsAndShowsInStatusUntilReconciled) {
  // "mgr" is listed under "llm" as well, because this test sends worker and settings requests in
  // the same name.
  designate(R"({"llm": "mgr", "external_diagnostics": "mgr"})");
  const ordered_json intent = returning_then_cut();
  ASSERT_TRUE(intent.is_object());
  const auto before = records();

  // A copy of the text is needed as a string, both here and in the expected status below.
  const auto held = refusal_of("PREFLIGHT_REFUSED", std::string(cr::kPendingReturn));
  EXPECT_EQ(error(fresh("diagnostics.reserve", {{"identity", who("diag-2")}})), held);
  EXPECT_EQ(error(fresh("diagnostics.update", {{"identity", who()}, {"state", "retained"}})), held);
  EXPECT_EQ(error(fresh("diagnostics.accept_return", {{"identity", who()}, {"receipt", checked(who())}})),
            held);
  EXPECT_EQ(
      error(fresh(
          "diagnostics.resolve",
          {{"identity", who()},
           {"receipt", {{"accepted_by", "mgr"}, {"current_boot", boot}, {"current_devices", devices()}}}})),
      held);
  // A Load reaches the same guard (here a recovery Load, the one this
  // machine's state admits); a stop and the service's own writes do not
  // look at the reservation store.
  fs::create_directories(dir / "recovery");
  // The same pending text, but with NOT_READY: the worker path reports it under another code than
  // the diagnostics ops.
  EXPECT_EQ(error(fresh("models.serve",
                        {{"model", "demo-7b"}, {"after_gpu_power_cycle", (dir / "recovery").string()}})),
            refusal_of("NOT_READY", std::string(cr::kPendingReturn)));
  // This stop fails for a reason of its own, which is not pinned. What counts is that it is not
  // the pending return.
  EXPECT_NE(error(fresh("workers.stop", ordered_json::object()))["message"], cr::kPendingReturn);
  auto written = fresh("settings.set", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "auto"}});
  EXPECT_EQ(written["ok"], true) << written;

  EXPECT_EQ(status()["calibration_reservations"], ordered_json({{"error", held["message"]}}));
  // The ordinary status shows just the error, while this one gives the whole intent. A manager can
  // take it from here and hand it to reconcile without reading files.
  auto calibration = send("calibration.status", ordered_json::object(), nullptr);
  ASSERT_EQ(calibration["ok"], true) << calibration;
  EXPECT_EQ(calibration["result"]["diagnostic_return_pending"], intent);
  // Neither the refused ops nor the settings write have added to the reservation journal.
  EXPECT_EQ(records(), before);

  auto reconciled = fresh("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  ASSERT_EQ(reconciled["ok"], true) << reconciled;
  EXPECT_EQ(reconciled["result"]["calibration_reservations"], ordered_json::array());
  EXPECT_EQ(reconciled["result"]["reconciled_intent"], intent);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(status()["calibration_reservations"], ordered_json::array());
  const auto after = records();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()]["kind"], "diagnostic-returned");
  EXPECT_EQ(after.back()["kind"], "diagnostic-reconciled");

  // Repeated through the service with a new revision, as a client would do after losing the first
  // reply.
  auto again = fresh("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(records(), after) << "the same verification twice adds nothing";
}

// The guarded worker runs open the same store without the allow-pending
// flag, so a cut return holds them too.
TEST_F(DiagnosticOps, CutReturnHoldsTheGuardedWorkerRuns) {
  // This test has no service process, so it makes the home itself before using the store.
  support::make_daily_home(home);
  to_returning(who());
  // The intent is not needed later. The assertion makes sure that the store really is in the cut
  // state before the runs are tried.
  ASSERT_TRUE(cut_return(who()).is_object());

  const fs::path daemon_dir = dir / "daemon";
  fs::create_directories(daemon_dir);
  auto opened = support::open_serve_daemon(dir.path(), home, daemon_dir);
  ASSERT_TRUE(opened) << opened.error();
  // Shared ownership, because run_with_configuration takes the handle itself beside the reference
  // to the daemon inside it.
  auto handle = std::make_shared<SharedDaemon>(std::move(opened).value());
  const lifecycle::Lane& llm = *lifecycle::lane("llm");
  const std::string script = (support::runtime_dir() / llm.script).string();
  // Three ways into a worker run that pass through the same guard. One that opened the store by
  // another route would get past the pending return.
  for (const char* op : {"calibration.run", "metal.start", "serve"}) {
    // Taken anew for each op and released at the end of the round, so one refused run cannot leave
    // the daemon locked for the next.
    locking::Lock lock(handle->mutex);
    auto reply = worker::run_with_configuration(handle, handle->daemon, llm, op, "local-7b", "operator",
                                                {script, "stop"}, std::nullopt, std::nullopt);
    ASSERT_FALSE(reply) << op;
    EXPECT_EQ(reply.error().code, protocol::ErrorCode::NOT_READY) << op;
    EXPECT_EQ(reply.error().message, cr::kPendingReturn) << op;
    // The refusal must come before the op is entered as started in the daemon's journal. An entry
    // left there would look like an interrupted run.
    EXPECT_FALSE(handle->daemon.journal.in_flight()) << op << ": nothing was started";
  }
}

namespace {

class DiagnosticMetalService : public DiagnosticService {
 protected:
  // Gives the service a Metal-only home, which lets metal.start and calibration.run get as far as
  // the reservation guard.
  std::vector<std::string> home_options() const override { return {"--metal-only"}; }
};

}  // namespace

TEST_F(DiagnosticMetalService, CutReturnHoldsMetalStartAndCalibrationUntilReconciled) {
  designate(R"({"llm": "mgr", "external_diagnostics": "mgr"})");
  const ordered_json intent = returning_then_cut();
  ASSERT_TRUE(intent.is_object());
  // Both ops must report the pending return and not a fault of the model or the request.
  for (const char* op : {"metal.start", "calibration.run"})
    EXPECT_EQ(error(fresh(op, {{"model", "metal-demo"}})),
              refusal_of("NOT_READY", std::string(cr::kPendingReturn)))
        << op;
  EXPECT_EQ(status()["calibration_reservations"], ordered_json({{"error", cr::kPendingReturn}}));

  auto reconciled = fresh("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  ASSERT_EQ(reconciled["ok"], true) << reconciled;
  EXPECT_EQ(status()["calibration_reservations"], ordered_json::array());
  // The calibration still fails here, as error() expects a failure. The test asks just that the
  // pending return is no longer the reason.
  EXPECT_NE(error(fresh("calibration.run", {{"model", "metal-demo"}}))["message"], cr::kPendingReturn)
      << "once reconciled, a calibration gets past the guard's opening";
}

// ---- a crash between the two phases, and two services on one model home ----

namespace {

class DiagnosticRestart : public DiagnosticService {
 protected:
  // The same variables as in SetUp, with the root as a parameter, for processes that a test starts
  // itself.
  support::Env env_for(const fs::path& root) const {
    return {{"HOME", dir.path().string()},
            {"ZUNOR_ROOT", root.string()},
            {"ZUNOR_HOST_ROOT", host.root().string()}};
  }
};

}  // namespace

TEST_F(DiagnosticRestart, CutReturnStaysPendingAcrossARestartUntilReconciled) {
  designate(R"({"external_diagnostics": "mgr"})");
  const ordered_json intent = returning_then_cut();
  ASSERT_TRUE(intent.is_object());

  // The service dies and starts again: the start does not settle the
  // uncertain terminal write on its own.
  daemon->kill(SIGKILL);
  // Starts a second process on the same root and home. The owners file written above is still in
  // that root, so "mgr" stays designated.
  daemon.emplace(std::vector<std::string>{"serve", "--home", home.string()}, env_for(dir / "root"));
  ASSERT_TRUE(daemon->wait_for_socket(socket)) << daemon->err();
  // Starting must not remove the file: whether the hold has ended is for the manager to confirm.
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_EQ(status()["calibration_reservations"], ordered_json({{"error", cr::kPendingReturn}}));
  auto calibration = send("calibration.status", ordered_json::object(), nullptr);
  ASSERT_EQ(calibration["ok"], true) << calibration;
  // The new process never saw the original write, so the intent it reports has come from the disk.
  EXPECT_EQ(calibration["result"]["diagnostic_return_pending"], intent);
  // A new reservation is held after the restart too, not just in the process that was running when
  // the return was cut.
  EXPECT_EQ(error(fresh("diagnostics.reserve", {{"identity", who("diag-2")}})),
            refusal_of("PREFLIGHT_REFUSED", std::string(cr::kPendingReturn)));

  auto reconciled = fresh("diagnostics.reconcile", {{"intent", intent}, {"verification", verified()}});
  ASSERT_EQ(reconciled["ok"], true) << reconciled;
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(status()["calibration_reservations"], ordered_json::array());
  EXPECT_EQ(kinds().back(), "diagnostic-reconciled");
}

// Two service processes share one reservation store but have separate sockets and owners files.
// The shared files are therefore what must keep them from both taking the GPU.
TEST_F(DiagnosticRestart, CommonDaemonAndPerDeviceControllerNeverBothReserveTheGpu) {
  designate(R"({"external_diagnostics": "mgr"})");
  // The GPU's own per-device controller on the same daily (and so model)
  // home, beside the common daemon.
  const std::string other_provider = devices()[0]["provider_registry_id"];
  // The controller's directory is named after the provider id in hex16 form, without the 0x.
  // std::stoull with base 16 accepts the prefix that the identity text carries.
  const fs::path other_dir = home / "ctl" / text::hex16(std::stoull(other_provider, nullptr, 16));
  fs::create_directories(other_dir);
  // The second controller reads its own owners file. Without this one its requests would be
  // refused for their writer and there would be no race.
  std::ofstream(other_dir / "owners.json") << R"({"external_diagnostics": "mgr"})";
  support::ServiceProcess other({"serve", "--home", home.string(), "--registry-id", other_provider},
                                env_for(dir / "root"));
  ASSERT_TRUE(other.wait_for_socket(other_dir / "control.sock")) << other.err();

  // Both race to reserve the same GPU under different ids, many times over.
  constexpr int kRounds = 15;
  // Protects replies, which both threads append to.
  std::mutex mutex;
  std::vector<ordered_json> replies;
  // Builds its own frames and does not use send(), because send() counts ids in a shared member
  // and talks to one fixed socket. The checks on the replies wait until the threads have ended.
  auto racer = [&](const fs::path& sock, const std::string& tag) {
    int n = 0;
    auto ask = [&](const std::string& op, ordered_json params, const ordered_json& state) {
      ordered_json frame = {{"v", 1},
                            {"kind", "request"},
                            {"id", tag + std::to_string(++n)},
                            {"op", op},
                            {"params", std::move(params)}};
      if (state.is_object()) {
        frame["expected_epoch"] = state["epoch"];
        frame["expected_revision"] = state["revision"];
      }
      return ordered_json::parse(support::exchange(sock, frame.dump() + "\n"));
    };
    for (int round = 0; round < kRounds; ++round) {
      // Read again in each round. The other racer can still change the store before the reserve
      // arrives, so stale refusals are possible and count as ordinary losses.
      const auto state = ask("status", ordered_json::object(), nullptr)["result"];
      // The tag and round make ids such as "a-0" and "b-0" unique. A loser is therefore not
      // refused because its id was already used.
      auto reply = ask("diagnostics.reserve",
                       {{"by", "mgr"}, {"identity", who(tag + "-" + std::to_string(round))}}, state);
      // Taken after the exchange is done. Holding it during the request would let one racer
      // through at a time and remove the overlap the test is about.
      std::lock_guard lock(mutex);
      replies.push_back(std::move(reply));
    }
  };
  std::thread first(racer, socket, "a");
  std::thread second(racer, other_dir / "control.sock", "b");
  // Both threads must have ended before replies is read below without the lock.
  first.join();
  second.join();

  int reserved = 0;
  std::set<std::string> refusals;
  for (const auto& reply : replies) {
    // A reply without a boolean "ok" would otherwise pass for a refusal.
    ASSERT_TRUE(reply.is_object() && reply["ok"].is_boolean()) << reply;
    if (reply["ok"] == true)
      ++reserved;
    else
      refusals.insert(reply["error"]["code"].get<std::string>() + ": " +
                      reply["error"]["message"].get<std::string>());
  }
  // Exactly one, not at most one: the winner never returns the GPU, so later rounds fail, and none
  // succeeding at all would be an error too.
  EXPECT_EQ(reserved, 1) << ::testing::PrintToString(refusals);
  // The shared store reads whole and holds that one reservation.
  const auto kinds_now = kinds();
  // Counts in the journal as well, because a second reservation could have been written even if
  // its reply was a refusal.
  EXPECT_EQ(std::count(kinds_now.begin(), kinds_now.end(), "diagnostic-reserved"), 1);
  // The common daemon sees the one hold, whichever of the two processes made it.
  EXPECT_EQ(status()["calibration_reservations"].size(), 1u);
  // Which refusals appear depends on timing, so they are printed for the reader and not compared.
  std::cout << "contention refusals seen: " << ::testing::PrintToString(refusals) << "\n";
}
