#pragma once
// The JSON text form of the runtime tool's Python writer: ", " and ": "
// between items (only "," before a line break when indenting), ASCII
// escapes with lower-case hex and surrogate pairs, optional sorted keys.
// Floats are refused, since their digits could not be matched reliably.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pyjson {

// Appends `value` to `out`. Fails with the error text when a float is met;
// whatever was appended before then is left in `out` for the caller to drop.
result::Status write(const nlohmann::ordered_json& value, std::optional<unsigned> indent, bool sort_keys,
                     unsigned level, std::string& out);

// Appends `text` quoted and escaped. Bytes that are not UTF-8 are written
// as U+FFFD.
void string(std::string_view text, std::string& out);

}  // namespace pyjson
