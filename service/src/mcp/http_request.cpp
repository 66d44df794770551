/*
 * Turns the raw bytes of an HTTP request into a Request, a refusal status or a call for more
 * bytes. read_request starts over from the first byte on each call and keeps nothing between
 * calls, so a caller passes the whole buffer each time. It cuts the head into lines with split,
 * stores header names through ascii_lower and values through trim, and checks the body length
 * last. parse_or_discarded serves a later step, where a body is read as JSON.
 */
#include "mcp/http_request.h"

#include "base/json_forms.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <array>

namespace mcp_http {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty pieces are kept, so "a,,b" cut at "," gives three and an empty text gives one;
// read_request can therefore take lines[0] unchecked. The separator must not be empty, or find
// would match at 0 forever.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// A body as the shared reader takes it: nesting beyond its limit is refused
// like any other unreadable text, since copying a value nested thousands of
// levels deep would exhaust the thread's stack. Discarded when unreadable.
ordered_json parse_or_discarded(std::string_view text) {
  auto read = json_forms::read(text);
  if (!read) return ordered_json(ordered_json::value_t::discarded);
  return std::move(read).value();
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

ReadOutcome read_request(std::string_view bytes) {
  if (bytes.size() < 4) return NeedMore{};
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() <= MAX_HEAD) return NeedMore{};
    // The terminator may still start at or before the limit while its last
    // bytes are in flight; wait only while the bytes past the limit can
    // still be its beginning.
    constexpr std::string_view terminator = "\r\n\r\n";
    // With 8193 bytes the starts tried are 8190 to 8192; from 8196 bytes on the loop does not run
    // and the head is refused.
    for (std::size_t start = bytes.size() - 3; start <= MAX_HEAD; ++start)
      if (terminator.starts_with(bytes.substr(start))) return NeedMore{};
    return 431;
  }
  if (end > MAX_HEAD) return 431;

  const std::string_view head = bytes.substr(0, end);
  if (!text::valid_utf8(head)) return 400;
  const auto lines = split(head, "\r\n");

  const auto words = split(lines[0], " ");
  if (words.size() != 3 || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) return 400;
  Request request;
  request.method = words[0];
  request.path = words[1];

  static constexpr std::array<std::string_view, 5> single = {"host", "origin", "content-type",
                                                             "authorization", "content-length"};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view raw_name = line.substr(0, colon);
    if (raw_name.find_first_of(" \t\n\f\r") != std::string_view::npos) return 400;
    std::string name = ascii_lower(raw_name);
    // A repeat of one of these is refused, since header() would pick the first and hide the other.
    for (const auto once : single)
      if (name == once && request.header(name)) return 400;
    request.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  }

  if (request.header("transfer-encoding")) return 411;

  std::size_t length = 0;
  if (const auto declared = request.header("content-length")) {
    if (declared->empty()) return 400;
    std::uint64_t value = 0;
    for (const char c : *declared) {
      if (c < '0' || c > '9') return 400;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so value * 10 + digit cannot wrap to a small number and pass
      // the MAX_BODY check.
      if (value > (UINT64_MAX - digit) / 10) return 400;
      value = value * 10 + digit;
    }
    if (value > MAX_BODY) return 413;
    length = static_cast<std::size_t>(value);
  } else if (request.method == "POST") {
    return 411;
  }

  const std::string_view body = bytes.substr(end + 4);
  // Bytes past the declared body are refused, so a second request cannot follow on the connection.
  if (body.size() > length) return 400;
  if (body.size() < length) return NeedMore{};
  request.body = body;
  return request;
}

}  // namespace mcp_http
