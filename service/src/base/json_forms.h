#pragma once
// JSON forms that many service modules share, so that each is written
// once: strict JSON equality, member access, swap-removal of object members,
// the strict reader and the refusal texts it and the envelope readers give.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_forms {

using ordered_json = nlohmann::ordered_json;

// Kinds must match (an integer never equals a float; signed and unsigned
// integers compare by value), objects compare without regard to key order.
bool equal(const ordered_json& a, const ordered_json& b);
// `value[key]` when `value` is an object holding the key, else a null: the
// way observations read members that may be missing or of another kind.
const ordered_json& member(const ordered_json& value, std::string_view key);
// The string's text, or nothing when the value is not a string.
const std::string* text_of(const ordered_json& value);
// A string equal to `text`.
bool is_text(const ordered_json& value, std::string_view text);
// The boolean true (1 and "true" are not).
bool is_true(const ordered_json& value);
// A non-negative integer as stored: 1.0 is a float and never counts.
std::optional<std::uint64_t> natural(const ordered_json& value);

// `object[key]` for an object (a null becomes an empty one), a missing key
// added last as a null. Growing the library's ordered object deep-copies
// every member; this moves them instead, so adding a key to a large
// document costs no copy of it.
ordered_json& slot(ordered_json& object, const std::string& key);

// Removes `key` from an object by moving its last member into the removed
// member's place (the order a swap-remove map leaves). Returns false when the
// key is absent or `object` is not an object.
bool swap_remove(ordered_json& object, std::string_view key);

// Two-space indented JSON with keys in stored order, as the command-line
// modes print results; and the compact one-line form.
std::string pretty(const ordered_json& value);
std::string compact(const ordered_json& value);

// The refusal texts of the strict JSON readers (request envelopes, records):
// "missing field `x`", "unknown field `x`, expected one of `a`, `b`",
// "duplicate field `x`" and "invalid type: string \"x\", expected u64".
std::string missing_field(std::string_view field);
std::string unknown_field(std::string_view field, const std::vector<std::string>& expected);
std::string duplicate_field(std::string_view field);
std::string invalid_type(const ordered_json& found, std::string_view expected);
// How a found value is named in `invalid_type`: `integer `5``, `string "x"`,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string unexpected_text(const ordered_json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none.
std::string one_of(const std::vector<std::string>& names);
// The position suffix every reader message ends with: "{} at line {} column {}".
std::string at_position(std::string_view message, std::size_t line, std::size_t column);

// Values nested this deep or deeper are refused by every reader here: each
// recursive copy, comparison or writer that later met one would exhaust the
// stack.
inline constexpr std::size_t kMaxDepth = 128;

// Reads a whole text as one JSON value (white space around it allowed; a NUL
// byte is not, even after the value). A failure is the reader's message
// with the position suffix. `top_keys`, when
// given, receives the keys of a top-level object in text order, repeats
// included: the value itself keeps only the last of repeated keys.
result::Result<ordered_json> read(std::string_view text, std::vector<std::string>* top_keys = nullptr);

// A record line of a journal, read by the JSON library's own rules (a
// leading byte-order mark skipped, a NUL byte taken as the end) but never
// nested kMaxDepth deep: none when it does not read.
std::optional<ordered_json> read_record(std::string_view line);

}  // namespace json_forms
