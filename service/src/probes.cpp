/*
 * Builds the GET request for a model listing, takes the body out of the raw HTTP reply, and
 * decides whether a listed entry is the expected one. http_body() works on a complete reply held
 * in memory: it checks the status line and headers, then returns the body as it stands or passes
 * it to dechunk(). Any doubt about the framing yields no body rather than a partial one.
 * models_entry_matches() then compares one parsed entry by id or by the identity of its runtime.
 */
#include "probes.h"

#include "json_forms.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>

namespace probes {

const std::string_view BROKER_REQUEST = "{\"op\": \"status\", \"include_events\": false}\n";

using json_forms::member;

namespace {

// Folds A to Z alone, whatever the locale; other bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks yield no empty words, so "HTTP/1.1  200 OK" gives three. The words are views into
// s and live no longer than its bytes.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// One or more digits of the base, fitting 64 bits; no sign, no blanks.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') ||
                 (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Catches overflow: sixteen hex f digits still fit, while a 1 followed by sixteen zeros is out
  // of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An empty expected string matches nothing, so an identity that was never filled in cannot be
// confirmed by an equally empty one.
bool non_empty_string_equal(const ordered_json& expected, const ordered_json& found) {
  return expected.is_string() && !expected.get_ref<const std::string&>().empty() && found.is_string() &&
         found.get_ref<const std::string&>() == expected.get_ref<const std::string&>();
}

bool id_is(const ordered_json& entry, std::string_view model) {
  const auto& id = member(entry, "id");
  return id.is_string() && id.get_ref<const std::string&>() == model;
}

}  // namespace

std::string http_request(std::string_view path, std::string_view authority) {
  std::string out = "GET ";
  out += path;
  out += "/models HTTP/1.1\r\nHost: ";
  out += authority;
  // Asking the server to close lets the end of input mark the end of a body that has no declared
  // length.
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

// Joins the chunks and insists that the input ends exactly where the encoding does. For
// "4\r\nabcd\r\n0\r\n\r\n" the data starts at 3, the next size line at 9 and the trailer at 12,
// whose empty line ends at 14, the input's length.
std::optional<std::string> dechunk(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = bytes.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const auto line = bytes.substr(pos, eol - pos);
    if (!json_forms::valid_utf8(line)) return std::nullopt;
    // Whatever follows a semicolon is a chunk extension and is ignored: "1a;x" is a chunk of 26
    // bytes.
    const auto size = parse_unsigned(line.substr(0, line.find(';')), 16);
    if (!size) return std::nullopt;
    pos = eol + 2;
    if (*size > 0) {
      // The size comes from the peer and can be close to 2^64, so it is compared with the bytes
      // left before it is added to pos; the sum could otherwise wrap around. The second
      // subtraction is reached once the first test has shown that it cannot go below zero.
      if (bytes.size() - pos < *size || bytes.size() - pos - *size < 2 ||
          bytes.substr(pos + *size, 2) != "\r\n")
        return std::nullopt;
      out.append(bytes.substr(pos, *size));
      pos += *size + 2;
      continue;
    }
    // The trailer: header lines up to an empty line that ends the input.
    for (;;) {
      const auto end = bytes.find("\r\n", pos);
      if (end == std::string_view::npos) return std::nullopt;
      if (end == pos) {
        if (end + 2 != bytes.size()) return std::nullopt;
        return out;
      }
      if (bytes.substr(pos, end - pos).find(':') == std::string_view::npos) return std::nullopt;
      pos = end + 2;
    }
  }
}

std::optional<std::string> http_body(std::string_view bytes) {
  const auto blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const auto head = bytes.substr(0, blank);
  if (!json_forms::valid_utf8(head)) return std::nullopt;

  // Holds at least the status line, even when there are no headers, which is why front() below
  // needs no check.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const auto eol = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  const auto status = split_whitespace(lines.front());
  if (status.size() < 2 || (status[0] != "HTTP/1.0" && status[0] != "HTTP/1.1") || status[1] != "200")
    return std::nullopt;

  std::optional<std::string_view> transfer_encoding;
  std::optional<std::uint64_t> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto name = lines[i].substr(0, colon);
    const auto value = trim(lines[i].substr(colon + 1));
    if (ascii_iequal(name, "transfer-encoding")) {
      // A repeated framing header is refused even when both values agree, so there is one reading
      // of where the body ends.
      if (transfer_encoding) return std::nullopt;
      transfer_encoding = value;
    } else if (ascii_iequal(name, "content-length")) {
      if (content_length) return std::nullopt;
      content_length = parse_unsigned(value, 10);
      if (!content_length) return std::nullopt;
    }
  }

  const auto body = bytes.substr(blank + 4);
  if (transfer_encoding) {
    // Chunked is the one encoding understood, and a declared length beside it is refused as
    // contradictory.
    if (!ascii_iequal(*transfer_encoding, "chunked") || content_length) return std::nullopt;
    return dechunk(body);
  }
  if (content_length) {
    // Both a body cut short and one with extra bytes fail here. Without either header, everything
    // after the blank line is the body.
    if (body.size() != *content_length) return std::nullopt;
  }
  return std::string(body);
}

// Chooses the strictest comparison the data allows. Without an expectation the id decides; with a
// runtime_instance string, the id and that instance must both match; otherwise the model, tag,
// boot and registry_id are compared.
bool models_entry_matches(const ordered_json& entry, std::string_view model, const ordered_json* expectation) {
  if (!expectation) return id_is(entry, model);
  const auto& instance = member(*expectation, "runtime_instance");
  if (instance.is_string()) {
    const auto& expected = instance.get_ref<const std::string&>();
    // An empty instance refuses every entry instead of falling back to the weaker comparisons
    // below.
    if (expected.empty()) return false;
    const auto& found = member(entry, "runtime_instance");
    return id_is(entry, model) && found.is_string() && found.get_ref<const std::string&>() == expected;
  }
  // An entry that reports no runtime has nothing to compare, so its id decides.
  if (!entry.is_object() || !entry.contains("runtime")) return id_is(entry, model);
  const auto& runtime = member(entry, "runtime");
  return json_forms::equal(member(entry, "model"), member(*expectation, "model")) &&
         non_empty_string_equal(member(*expectation, "tag"), member(runtime, "tag")) &&
         non_empty_string_equal(member(*expectation, "boot"), member(runtime, "boot")) &&
         json_forms::equal(member(runtime, "registry_id"), member(*expectation, "registry_id"));
}

}  // namespace probes
