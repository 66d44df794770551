/*
 * Checks how execution placements are validated and how a model's command is resolved to the list
 * of GPU ids it will use. Results and refusals are both flattened to one string, so a table row or
 * a single expectation can compare either. The resolver tests build a small model home on disk and
 * rewrite its record, settings and saved configuration between calls. Statement order therefore
 * matters: a file written early in a test stays in force for later expectations until it is
 * replaced or removed.
 */
#include "reservations/gpu_targets.h"

#include "base/text.h"
#include "reservation_test_helpers.h"
#include "store/catalog.h"
#include "support/fake_host.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using reservation_test::device;
using reservation_test::kB60;
using reservation_test::kR9700;
using reservation_test::placement;
using reservation_test::registry_fixture;
using support::TempDir;

namespace {

// Flattens a result to text: the error if it failed, the list if it holds one, and "none" for a
// success whose optional is empty. So "no placement given" cannot be mistaken for a refusal.
template <class T>
std::string outcome(const result::Result<T>& r) {
  if (!r) return r.error();
  // The choice has to be made at compile time, because a plain vector cannot be tested or
  // dereferenced like the optional in the other branch.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return text::list_text(*r);
  } else {
    return *r ? text::list_text(**r) : std::string("none");
  }
}

}  // namespace

TEST(PlacementDevices, ValidatesTheExecutionPlacement) {
  // One character over the limit; the 256-character id at the end of this test is still accepted.
  const std::string long_id(257, 'x');
  // Its 36 layers complete the 30 of its partner to the total of 66, so the extra key is the only
  // thing left to refuse.
  ordered_json five_keys = device("pci:b", 36);
  five_keys["extra"] = true;
  // One device covers all 66 layers here, so again only the added member can cause the refusal.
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
      {"no devices", placement(66, {}), "execution placement devices missing"},
      {"17 devices", placement(66, std::vector<ordered_json>(17, device("pci:a", 1))),
       "execution placement devices missing"},
      {"version 2",
       [] {
         // A one-layer placement that is good apart from the version changed below.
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
         // The layer count and the id are good, so the refusal comes from the epoch being a
         // number.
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
  // Each pass adds one two-byte UTF-8 character, giving 256 characters in 512 bytes. A limit
  // counted in bytes would refuse this id.
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(outcome(cr::placement_devices(placement(1, {device(wide, 1)}))), text::list_text({wide}));
}

namespace {

// A model home with one model "m" whose placement record lies in the bundle.
struct TargetHome {
  // Besides "m", the catalogue gets a model without a record path, for the missing-record refusal.
  // The first record written has schema 3, a numeric AMD layer count and no peer, which is the
  // form that legacy calibration accepts. The TempDir must outlive this object, since later calls
  // still use its path.
  explicit TargetHome(const TempDir& dir) : h(dir.path()) {
    h.config(h.native_config());
    h.bundle_models(
        {{"m", {{"backend", "hip"}, {"record", "records/m.json"}}}, {"no-record", {{"backend", "hip"}}}});
    record({{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peer", nullptr}});
  }
  void record(const ordered_json& value) const { fixture::write_json(h.bundle / "records/m.json", value); }
  // Rewrites the whole file with the single entry "c1", so nothing from an earlier saved
  // configuration carries over.
  void saved(const ordered_json& configuration) const {
    h.configurations({{"schema", 1}, {"configurations", {{"c1", configuration}}}});
  }
  // A registry_id of nullopt means that no provider was selected. The calibration flag switches
  // from serve targets to the stricter calibration rules.
  std::string targets(const std::vector<std::string>& command, std::optional<std::uint64_t> registry_id,
                      bool calibration, const std::string& model = "m") const {
    return outcome(cr::targets(h.home, model, command, registry_id, registry_fixture(), calibration));
  }
  fixture::DailyHome h;
};

// This command names no configuration, so the model's settings or the provider decide. The next
// one selects "c1" through its flag, and the saved configuration decides instead.
const std::vector<std::string> kLoad = {"native-hip/pimlax_daily.py", "load", "m"};
const std::vector<std::string> kSaved = {"native-hip/pimlax_daily.py", "load", "--configuration", "c1"};

}  // namespace

TEST(CalibrationTargets, ServeTargetsFromConfigurationSettingsOrProvider) {
  TempDir dir;
  TargetHome t(dir);
  // No configuration, no settings.json: the provider, and the Mac's GPU for
  // a record with an AMD layer split.
  EXPECT_EQ(t.targets(kLoad, 40, false), R"(["metal:builtin", ")" + kR9700 + R"("])");
  // With no provider selected the answer is the same as for id 40.
  EXPECT_EQ(t.targets(kLoad, std::nullopt, false), R"(["metal:builtin", ")" + kR9700 + R"("])");
  EXPECT_EQ(t.targets(kLoad, 41, false), R"(["metal:builtin", ")" + kB60 + R"("])");
  // Without an AMD layer count the Mac's GPU is no longer added. This record stays in place, which
  // is why later provider results in this test show the R9700 alone.
  t.record({{"schema", 4}, {"layout", ordered_json::object()}});
  EXPECT_EQ(t.targets(kLoad, 40, false), R"([")" + kR9700 + R"("])");
  EXPECT_EQ(t.targets(kLoad, 40, false, "no-record"), "model placement record missing");
  EXPECT_EQ(t.targets(kLoad, 40, false, "ghost"), "unknown model target");
  EXPECT_EQ(t.targets(kLoad, 7, false), "calibration needs one exact GPU provider");

  // The model's own placement in settings.json.
  t.h.settings({{"m", {{"gpu_placement", placement(66, {device("pci:z", 30), device("pci:y", 36)})}}}});
  // Id 7 was refused just above but passes here, since a placement names its GPUs itself and no
  // provider has to be found. The ids come back sorted, not in placement order.
  EXPECT_EQ(t.targets(kLoad, 7, false), R"(["pci:y", "pci:z"])");
  t.h.settings({{"m", {{"gpu_placement", placement(66, {device("pci:z", 30)})}}}});
  EXPECT_EQ(t.targets(kLoad, 40, false), "execution layers must cover every block");
  t.h.settings({{"m", {{"gpu_placement", nullptr}}}});
  // A null placement counts as none, so the selected provider decides again.
  EXPECT_EQ(t.targets(kLoad, 40, false), R"([")" + kR9700 + R"("])");
  fixture::write_file(t.h.home / "settings.json", "{");
  // Only the path prefix is compared; the rest is the parser's own wording.
  EXPECT_EQ(t.targets(kLoad, 40, false).rfind((t.h.home / "settings.json").string() + ": ", 0), 0u);

  // A saved configuration: its placement, else its GPUs in order; a
  // "--configuration" with nothing after it names none.
  EXPECT_EQ(t.targets(kSaved, 40, false),
            (t.h.home / "configurations.json").string() + ": " + "No such file or directory (os error 2)");
  // The broken settings.json from above is still there, so the results for "c1" also show that a
  // named configuration does not depend on it.
  t.saved(
      {{"model", "m"}, {"settings", {{"gpu_placement", placement(2, {device("pci:q", 2)})}}}, {"gpus", {}}});
  EXPECT_EQ(t.targets(kSaved, 40, false), R"(["pci:q"])");
  t.saved({{"model", "m"},
           {"settings", {{"gpu_placement", ordered_json::object()}}},
           {"gpus", {{{"device_id", "pci:q"}}, {{"device_id", "metal:builtin"}}, {{"device_id", "pci:q"}}}}});
  // The empty placement counts as none, so the GPU list is used. Its three entries, with "pci:q"
  // twice, come back sorted and without the duplicate.
  EXPECT_EQ(t.targets(kSaved, 40, false), R"(["metal:builtin", "pci:q"])");
  EXPECT_EQ(t.targets(kSaved, 40, false, "other"), "calibration configuration does not name this LLM");
  // An id that is not in the file gets the same refusal as a configuration saved for another
  // model.
  EXPECT_EQ(t.targets({"tool", "--configuration", "c2"}, 40, false),
            "calibration configuration does not name this LLM");
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}, {"gpus", {{{"device_id", ""}}}}});
  EXPECT_EQ(t.targets(kSaved, 40, false), "configuration GPU identity missing");
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}});
  // A missing GPU list is refused just like the empty id above, rather than falling back to the
  // provider.
  EXPECT_EQ(t.targets(kSaved, 40, false), "configuration GPU identity missing");
  // The broken file has to go first: the next command names no configuration, so the settings are
  // read again and would fail.
  fs::remove(t.h.home / "settings.json");
  EXPECT_EQ(t.targets({"tool", "load", "--configuration"}, 40, false), R"([")" + kR9700 + R"("])");
}

TEST(CalibrationTargets, LegacyCalibrationIsTheLocalRadeonMetalSplit) {
  TempDir dir;
  TargetHome t(dir);
  EXPECT_EQ(t.targets(kLoad, 40, true), R"(["metal:builtin", ")" + kR9700 + R"("])");
  // Collected, but the selected provider is no R9700.
  EXPECT_EQ(t.targets(kLoad, 41, true), "calibration configuration differs from the selected R9700");
  // A per-model placement that leaves the selected R9700 out.
  t.h.settings({{"m", {{"gpu_placement", placement(2, {device("pci:z", 2)})}}}});
  EXPECT_EQ(t.targets(kLoad, 40, true), "calibration configuration differs from the selected R9700");
  t.h.settings({{"m", {{"gpu_placement", placement(2, {device(kR9700, 1), device("pci:z", 1)})}}}});
  // The placement names only the R9700 and "pci:z"; calibration adds the Mac's GPU, which makes
  // three.
  EXPECT_EQ(t.targets(kLoad, 40, true), R"(["metal:builtin", ")" + kR9700 + R"(", "pci:z"])");

  // A saved configuration without an Intel device: its GPUs, never an
  // explicit placement.
  t.saved({{"model", "m"}, {"settings", ordered_json::object()}, {"gpus", {{{"device_id", kR9700}}}}});
  // The settings.json placement with "pci:z" is still on disk, but a named configuration takes its
  // place, so that id does not appear.
  EXPECT_EQ(t.targets(kSaved, 40, true), R"(["metal:builtin", ")" + kR9700 + R"("])");
  t.saved({{"model", "m"}, {"settings", {{"gpu_placement", placement(2, {device(kR9700, 2)})}}}});
  EXPECT_EQ(t.targets(kSaved, 40, true), "explicit placement calibration is not connected");

  // Each record breaks one condition of the legacy split: schema 3, an AMD layer count that is a
  // number and not a text, and no RPC peer in either spelling.
  struct Case {
    const char* name;
    ordered_json record;
  } not_legacy[] = {
      {"schema 4", {{"schema", 4}, {"layout", {{"amd_layers", 40}}}}},
      {"no AMD layer count", {{"schema", 3}, {"layout", {{"amd_layers", "40"}}}}},
      {"an RPC peer", {{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peer", "10.0.0.2:50052"}}},
      {"RPC peers", {{"schema", 3}, {"layout", {{"amd_layers", 40}}}, {"rpc_peers", {"10.0.0.2:50052"}}}},
  };
  // The settings placement in force here was accepted above, so only the record can cause these
  // refusals.
  for (const auto& c : not_legacy) {
    t.record(c.record);
    EXPECT_EQ(t.targets(kLoad, 40, true), "calibration supports the local legacy Radeon/Metal split only")
        << c.name;
  }
  // An empty peer list counts as no peer, so the record is legacy again.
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
  EXPECT_EQ(t.targets(kSaved, 41, false), R"([")" + kB60 + R"("])");
  // Without the qualified fixed-calibration runtime nothing is calibrated.
  const auto qualified = catalog::fixed_intel_calibration(
      t.h.home, "m", {{"gpu_placement", placement(66, {device(kB60, 66, "intel", "boot:41")})}});
  // Has to stop the test, since the error read on the next line exists only for a failed result.
  // Comparing with that error shows that the resolver passes the catalogue's reason on unchanged.
  ASSERT_FALSE(qualified.ok());
  EXPECT_EQ(t.targets(kSaved, 41, true), qualified.error());
}

TEST(CalibrationTargets, FixedB60CalibrationNeedsTheSelectedB60InThisBoot) {
  support::FakeHost host;
  // Fixes the boot that epochs are compared with. An epoch is the boot id, a colon and the
  // provider id, so "boot-A:41" matches; the newline in the file is not part of it.
  host.file("proc/sys/kernel/random/boot_id", "boot-A\n");
  TempDir dir;
  TargetHome t(dir);
  // The Intel runtime qualified for the one pinned model and methodology.
  fixture::IntelRuntime intel(t.h.home, dir / "intel-bundle", /*calibrated=*/true);
  intel.fixed_b60_calibration();
  intel.write();
  t.record(intel.model_record);

  // Saves a placement of all 66 layers on the given device. The default context of 512 is the
  // accepted value, so a call that changes one argument tests that argument alone.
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
  saved(device(kB60, 66, "intel", "boot-A:0x29"));
  // 0x29 is 2 * 16 + 9 = 41, so only the spelling differs, and the epoch is still refused: the
  // provider id has to be written in decimal.
  EXPECT_EQ(t.targets(kSaved, 41, true), differs);
  // The selected provider is not that B60, or none is selected.
  saved(device(kB60, 66, "intel", "boot-A:41"));
  EXPECT_EQ(t.targets(kSaved, 40, true), differs);
  // Unlike a serve, the fixed calibration takes no default provider when none is selected.
  EXPECT_EQ(t.targets(kSaved, std::nullopt, true), "selected B60 required");
  EXPECT_EQ(t.targets(kSaved, 7, true), "calibration needs one exact GPU provider");
  // Not the pinned qualification.
  saved(device(kB60, 66, "intel", "boot-A:41"), 1024);
  // Device, epoch and provider are those of the accepted first call; the context of 1024 instead
  // of 512 is the only difference.
  EXPECT_EQ(t.targets(kSaved, 41, true), "B60 fixed calibration qualification differs");
}
