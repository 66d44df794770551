#pragma once
// The read-only agent endpoint's listener: a loopback HTTP listener that
// speaks the Model Context Protocol's JSON-RPC on "/mcp" to paired agents and
// exchanges a one-time pairing code for a bearer token on "/pair". One
// thread reads the requests of many connections at once (a slow client holds
// up no other), routes the whole ones one at a time and writes the responses
// as the clients take them (a client that does not read holds up no other);
// one request per connection, no keep-alive.
//
// The endpoint reaches the daemon only through a request-handler function
// value (the same `handle` every control request goes through), so it never
// sees daemon state directly.

#include "base/fd.h"
#include "mcp/http_request.h"
#include "mcp/tools.h"
#include "platform/intake.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace mcp_http {

// The port the endpoint listens on; 0 while it is not listening. Set at most
// once, at start-up.
extern std::atomic<std::uint16_t> PORT;

// Connections still sending their request that the endpoint holds; a new one
// past this takes the place of the one that has sent the least, never of one
// whose request head is whole.
inline constexpr std::size_t HELD_CONNECTIONS = 64;

// Checks and routes the request read from a connection (or answers the
// reader's refusal) and hands the response to the connection's output
// buffer, which the endpoint's thread writes within 5 s and then closes.
void connection(intake::Reply stream, const ReadOutcome& outcome, const std::filesystem::path& daemon_dir,
                std::uint16_t port, const RequestHandler& handler);

// Binds 127.0.0.1:port and starts the endpoint's thread; returns at once. A
// bind failure is reported on standard error and leaves the endpoint off.
void start(const std::filesystem::path& daemon_dir, std::uint16_t port, RequestHandler handler);

}  // namespace mcp_http
