#pragma once
// The read-only agent endpoint: a loopback HTTP listener that speaks the Model
// Context Protocol's JSON-RPC on "/mcp" to paired agents and exchanges a
// one-time pairing code for a bearer token on "/pair". One thread, one
// connection at a time, one request per connection, no keep-alive.
//
// The endpoint reaches the daemon only through a request-handler function
// value (the same `handle` every control request goes through), so it never
// sees daemon state directly.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace protocol {
struct Request;
}

namespace mcp_http {

using ordered_json = nlohmann::ordered_json;

// Runs one control request as the control socket would and returns its reply
// envelope. It takes the daemon lock itself.
using RequestHandler = std::function<ordered_json(const protocol::Request&)>;

// The port the endpoint listens on; 0 while it is not listening. Set at most
// once, at start-up.
extern std::atomic<std::uint16_t> PORT;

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

// The reason phrase written in the status line.
std::string_view reason(int code);

// Head and body of a response, byte for byte as written.
std::string response_bytes(int code, const std::optional<ordered_json>& body);

// A status code and an optional JSON body.
using Reply = std::pair<int, std::optional<ordered_json>>;

// Header checks and routing of a complete request to "/pair" or "/mcp".
Reply route(const Request& request, const std::filesystem::path& daemon_dir, std::uint16_t port,
            const RequestHandler& handler);

// Reads, checks and routes one request on an accepted connection, writes the
// response and closes the connection (always, also on error).
void connection(int fd, const std::filesystem::path& daemon_dir, std::uint16_t port,
                const RequestHandler& handler);

// Binds 127.0.0.1:port and starts the endpoint's thread; returns at once. A
// bind failure is reported on standard error and leaves the endpoint off.
void start(const std::filesystem::path& daemon_dir, std::uint16_t port, RequestHandler handler);

// "http://127.0.0.1:{port}{path}".
std::string endpoint_url(std::uint16_t port, std::string_view path);

// --- pairing and bearer tokens -------------------------------------------

// 64 lower-case hexadecimal digits from 32 bytes of the system entropy
// source; empty when the source fails.
std::optional<std::string> random_hex();
std::string sha256_hex(std::string_view text);
bool is_token(std::string_view text);
bool valid_agent_id(std::string_view text);
std::int64_t now();

// The text of an owner-only file (regular, mode 0600, this user), absent
// when it does not exist, or an error text.
struct ReadResult {
  enum class Kind { absent, text, error } kind = Kind::absent;
  std::string value;  // the text or the error text
};
ReadResult secure_read(const std::filesystem::path& path);
// Writes through an exclusive 0600 temporary sibling, fsync and rename.
result::Status secure_write(const std::filesystem::path& path, std::string_view bytes);

// The pairings list (a JSON array).
result::Result<ordered_json> load_pairings(const std::filesystem::path& daemon_dir);
result::Status save_pairings(const std::filesystem::path& daemon_dir, const ordered_json& list);

// POST "/pair".
Reply pair(std::string_view body, const std::filesystem::path& daemon_dir, std::uint16_t port);
// The bearer token check of "/mcp".
bool authorized(const std::filesystem::path& daemon_dir, std::string_view token);
// The four "mcp." control ops: a result object, or the refusal text.
result::Result<ordered_json> control(const std::filesystem::path& daemon_dir, std::string_view op,
                                     const ordered_json& params);

// --- JSON-RPC ---------------------------------------------------------------

Reply rpc(std::string_view body, const RequestHandler& handler);
// A tool result object, or the text of a JSON-RPC error.
result::Result<ordered_json> call_tool(const ordered_json& params, const RequestHandler& handler);
ordered_json tool_result(const ordered_json& value, bool is_error);
ordered_json adapter_error(std::string_view code, std::string_view message, std::string_view outcome);
ordered_json invalid(std::string_view tool_name);
ordered_json operation_result(ordered_json result, const std::string& operation_id);
ordered_json rpc_error(const ordered_json& id, int code, std::string_view message);
bool valid_model(std::string_view text);
// The embedded server description's text.
std::string_view server_description();

}  // namespace mcp_http
