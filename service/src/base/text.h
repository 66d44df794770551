#pragma once
// Texts that many service modules share, so that each is written once: the
// debug-quoted and list forms of messages, exit-status, signal and
// system-error texts, UTF-8 cuts and checks, hexadecimal and decimal forms,
// and Unicode white-space trimming and splitting.

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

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
// Succeeds when `bytes` is valid UTF-8, else fails with the decoding error,
// such as "invalid utf-8 sequence of 1 bytes from index 3".
result::Status check_utf8(std::string_view bytes);

// The platform's description of a system error with its number, as in
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Two lower-case hexadecimal digits a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t size);
// A decimal integer fitting 64 bits with an optional sign: "123", "+123",
// "-123"; nothing for "+-1", a lone sign, blanks or any other character.
std::optional<std::int64_t> signed_decimal(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The text's tokens between runs of Unicode white space.
std::vector<std::string> tokens(std::string_view text);

// What would make a name show as something else than it holds, checked in this order: a
// bidirectional control (U+061C, U+200E, U+200F, U+202A-202E, U+2066-2069) reorders what is
// drawn; a line or paragraph separator (or another mandatory line break) splits one row in two;
// a name of nothing but white space, controls, format and default-ignorable characters, marks
// that attach to a neighbour (Mn, Me) and blanks (U+2800, the Hangul fillers) draws nothing.
// Joined emoji (U+200D between pictographs) and every script pass.
enum class ShownNameFault { none, bidi_control, line_break, invisible };
ShownNameFault shown_name_fault(std::string_view name);

// The canonically composed form (NFC); invalid bytes become U+FFFD first. Two names with equal
// forms show alike.
std::string nfc(std::string_view text);

// The value as exactly 16 lower-case hexadecimal digits, zero-padded, no
// prefix.
std::string hex16(std::uint64_t value);

}  // namespace text
