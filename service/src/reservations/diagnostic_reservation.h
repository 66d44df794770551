#pragma once
// Rules for the objects an external diagnostic hands over: its identity,
// the Manager's checked-return receipt, a resolution of an interrupted run
// and the verification of a reconciliation, and the moves between the
// states of a diagnostic reservation. The reservation journal's replay runs
// the same checks, so a record is only ever accepted by one set of rules.

#include "base/result.h"
#include "platform/device_identity.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostic_reservation {

using ordered_json = nlohmann::ordered_json;

// Device id -> provider registry id (none for "metal:builtin"), ordered by
// device id.
using Bindings = std::map<std::string, std::optional<device_identity::RegistryId>>;

// Whether a diagnostic reservation may move from one state to another.
bool transition(std::string_view from, std::string_view to);

// The value must be an object whose keys are exactly `keys`, in any order.
result::Status exact_fields(const ordered_json& value, std::span<const std::string_view> keys);
result::Status exact_fields(const ordered_json& value, std::initializer_list<std::string_view> keys);

// The key's value when it is a string of 1 to 256 bytes.
result::Result<std::string> text(const ordered_json& value, std::string_view key);

// The identity's device ids in array order.
result::Result<std::vector<std::string>> device_ids(const ordered_json& identity);

result::Status validate_identity(const ordered_json& identity);

// The device bindings of a devices array, checked as an identity's devices.
result::Result<Bindings> bindings(const ordered_json& devices);

// A Manager receipt of a checked return of the reservation `identity`.
result::Status validate_receipt(const ordered_json& identity, const ordered_json& receipt);

// A resolution of the reservation `identity`, now in `state` (empty when it
// has none).
result::Status validate_resolution(const ordered_json& identity, std::string_view state,
                                   const ordered_json& resolution);

// The verification that settles an interrupted hand-back of `identity`.
result::Status validate_reconciliation(const ordered_json& identity, const ordered_json& verification);

// Every provider-bound device of a devices array must be, in the live
// registry text, the provider of exactly that placement device id.
result::Status require_live_bindings(const ordered_json& devices, std::string_view registry_text);

}  // namespace diagnostic_reservation
