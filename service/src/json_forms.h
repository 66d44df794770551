#pragma once
// Texts and JSON forms that many service modules share, so that each is
// written once: strict JSON equality, swap-removal of object members, the
// optional-text and list forms of messages, exit-status texts and text cuts.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_forms {

using ordered_json = nlohmann::ordered_json;

// Kinds must match (an integer never equals a float; signed and unsigned
// integers compare by value), objects compare without regard to key order.
bool equal(const ordered_json& a, const ordered_json& b);

// Removes `key` from an object by moving its last member into the removed
// member's place (the order a swap-remove map leaves). Returns false when the
// key is absent or `object` is not an object.
bool swap_remove(ordered_json& object, std::string_view key);

// `Some("x")` / `None`, the text quoted as a debug string is quoted.
std::string optional_text(const std::optional<std::string>& value);
// `["a", "b"]`.
std::string list_text(const std::vector<std::string>& values);
// A string quoted with escapes for `"`, `\` and control characters.
std::string debug_quote(std::string_view text);

// "exit status: N" or "signal: N (NAME)" (no name for an unknown signal),
// from a wait status as waitpid returns it.
std::string exit_status_text(int wait_status);
std::string signal_text(int signal_number);

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);
// The last `max_bytes` bytes at most, starting on a character boundary.
std::string tail_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` Unicode scalar values.
std::string cut_chars(std::string_view text, std::size_t max_chars);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view text);

// Two-space indented JSON with keys in stored order, as the command-line
// modes print results; and the compact one-line form.
std::string pretty(const ordered_json& value);
std::string compact(const ordered_json& value);

}  // namespace json_forms
