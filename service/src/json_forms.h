#pragma once
// Texts and JSON forms that many service modules share, so that each is
// written once: strict JSON equality, swap-removal of object members, the
// optional-text and list forms of messages, exit-status texts and text cuts.

#include "result.h"

#include <nlohmann/json_fwd.hpp>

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

// Removes `key` from an object by moving its last member into the removed
// member's place (the order a swap-remove map leaves). Returns false when the
// key is absent or `object` is not an object.
bool swap_remove(ordered_json& object, std::string_view key);

// `Some("x")` / `None`, the text quoted as a debug string is quoted.
std::string optional_text(const std::optional<std::string>& value);
// `["a", "b"]`.
std::string list_text(const std::vector<std::string>& values);
// A string between double quotes, as ids are quoted in messages: `"` and
// `\` get a backslash; tab, CR, LF and NUL are \t, \r, \n, \0; characters
// that do not print (Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs but
// the space) and grapheme extenders are \u{hex}; the rest, `'` included, as
// they are.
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

// Bytes as text with every invalid UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// Nothing when `bytes` is valid UTF-8, else the decoding error, such as
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// The platform's description of a system error with its number, as in
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Two lower-case hexadecimal digits a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t size);
// A decimal integer fitting 64 bits with an optional sign: "123", "+123",
// "-123"; nothing for "+-1", a lone sign, blanks or any other character.
std::optional<std::int64_t> signed_decimal(std::string_view text);

// Two-space indented JSON with keys in stored order, as the command-line
// modes print results; and the compact one-line form.
std::string pretty(const ordered_json& value);
std::string compact(const ordered_json& value);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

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

// Reads a whole text as one JSON value (white space around it allowed). A
// failure is the reader's message with the position suffix. `top_keys`, when
// given, receives the keys of a top-level object in text order, repeats
// included: the value itself keeps only the last of repeated keys.
result::Result<ordered_json> read(std::string_view text,
                                  std::vector<std::string>* top_keys = nullptr);

}  // namespace json_forms
