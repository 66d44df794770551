#pragma once
// The endpoint's HTTP request reader: one request per connection, its head
// and body bounded, read from the bytes received so far.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mcp_http {

using ordered_json = nlohmann::ordered_json;

// Reader limits.
inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t MAX_HEAD = 8192;
inline constexpr std::size_t MAX_BODY = 65536;

struct Request {
  std::string method;
  std::string path;
  // Names in ASCII lower case, values trimmed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// The reader's verdict on the bytes received so far.
struct NeedMore {};
using ReadOutcome = std::variant<NeedMore, Request, int /* refusal status */>;

// Pure: looks at everything received so far on a connection and says whether
// more bytes are needed, the request is complete, or it is refused with a
// status code (no body). Feeding it a longer buffer never turns a refusal or a
// complete request back into NeedMore.
ReadOutcome read_request(std::string_view bytes);

// HTTP's ASCII forms of header texts: white space trimmed, lower case, and
// pieces between separators.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// A body as the shared JSON reader takes it; discarded when unreadable.
ordered_json parse_or_discarded(std::string_view text);

}  // namespace mcp_http
