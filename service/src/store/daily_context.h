#pragma once
// Context placements (a model's layer split over GPUs), their canonical
// Context key, and the Context token count that applies to a placement.
// The key must equal, byte for byte, the text the runtime tool stores in
// "context_by_devices", so both sides name one set of GPUs the same way.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace daily_context {

// No key (null, {} or no devices), or the key text.
using Key = std::optional<std::string>;

result::Result<Key> key(const nlohmann::ordered_json& placement);

// {"context_tokens": n, "source": "entry"|"shared"}.
result::Result<nlohmann::ordered_json> resolve(const nlohmann::ordered_json& settings,
                                               const nlohmann::ordered_json& placement);

// (device id, backend) pairs, sorted here by their bytes.
std::string encode(std::vector<std::pair<std::string, std::string>> pairs);

result::Result<std::string> text(const nlohmann::ordered_json& value);
result::Result<std::uint64_t> tokens(const nlohmann::ordered_json& value);
result::Result<std::string> backend(const nlohmann::ordered_json& value);

}  // namespace daily_context
