#pragma once
// Journal records, reservations and placements that the calibration
// reservation's tests share.

#include "base/result.h"
#include "support/files.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reservation_test {

using nlohmann::ordered_json;

// A record as the journal writes it.
inline ordered_json rec(std::uint64_t seq, const char* kind, ordered_json fields) {
  fields["seq"] = seq;
  fields["at"] = 1700000000;
  fields["kind"] = kind;
  return fields;
}

inline std::string refusal(const result::Status& status) {
  return status ? std::string("ok") : status.error();
}

// ---- reservations ----

inline ordered_json diag_identity(const char* id = "diag-1", const char* boot = "boot-A") {
  return {{"id", id},
          {"run_id", "run-1"},
          {"executor", "exec"},
          {"boot", boot},
          {"devices", {{{"device_id", "pci:1002:7551:0000:03:00.0"}, {"provider_registry_id", "0x1"}}}}};
}

inline ordered_json cal_reserved(const char* id, ordered_json devices = {"pci:1"}) {
  return {{"id", id},
          {"device_ids", devices},
          {"controller_home", "/h"},
          {"registry_id", nullptr},
          {"boot", "boot-A"}};
}

inline ordered_json diag_reserved(const char* id = "diag-1") {
  return {{"id", id},
          {"identity", diag_identity(id)},
          {"device_ids", {"pci:1002:7551:0000:03:00.0"}},
          {"source", "external_diagnostic"}};
}

inline ordered_json checked_receipt() {
  return {{"identity", diag_identity()}, {"kind", "checked_return"}, {"accepted_by", "mgr"},
          {"evidence", "log"},           {"checked_stop", true},     {"native_absent", true},
          {"user_clients_absent", true}, {"markers_clear", true}};
}

// The journal of a diagnostic that was reserved, ran, and was handed back.
inline std::vector<ordered_json> returned_diagnostic() {
  return {rec(1, "diagnostic-reserved", diag_reserved()),
          rec(2, "diagnostic-state", {{"id", "diag-1"}, {"state", "running"}}),
          rec(3, "diagnostic-state", {{"id", "diag-1"}, {"state", "returning"}}),
          rec(4, "diagnostic-returned", {{"id", "diag-1"}, {"receipt", checked_receipt()}})};
}

// ---- target GPUs ----

inline const std::string kR9700 = "pci:1002:7551:3:0:0";  // registry id 40 in the fixture
inline const std::string kB60 = "pci:8086:e211:5:0:0";    // registry id 41

inline std::string registry_fixture() {
  return support::slurp(std::filesystem::path(ZUNOR_FIXTURES_DIR) / "registry/r9700_and_b60.plist");
}

inline ordered_json device(const std::string& id, int layers, const char* backend = "hip",
                           const char* epoch = "boot-A:40") {
  return {{"device_id", id}, {"connection_epoch", epoch}, {"layers", layers}, {"backend", backend}};
}

// The devices as a list: a single device given in braces is a list of one.
inline ordered_json placement(ordered_json total, const std::vector<ordered_json>& devices) {
  return {{"version", 1}, {"total_layers", std::move(total)}, {"devices", ordered_json(devices)}};
}

}  // namespace reservation_test
