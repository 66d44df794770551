#pragma once
// The control-socket server: the listening socket, the accept loop that
// reads one request per connection (from many connections at once, so that
// a slow client holds up no other), hands each to the handler in turn and
// writes the replies as the clients take them (so that a client that does
// not read holds up no other either), and the two read-adapter threads that
// take the slow read operations off the accept loop.

#include "base/result.h"
#include "platform/intake.h"
#include "platform/socket_io.h"
#include "protocol/protocol.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace server {

// A request frame holds at most this many bytes, its newline included.
inline constexpr std::size_t kFrameLimit = 1'048'576;

// Connections still sending their request that the loop holds; a new one
// past this takes the place of the one that has sent the least.
inline constexpr std::size_t kHeldConnections = 64;

// Whether the socket's directory is the daemon's own (derived from the data
// root), which must be made owner-only, or one that the operator named, made
// owner-only when it is this user's and not a shared sticky one.
enum class Directory { derived, given };

// The lock file in the socket's directory. Whoever holds its lock is the
// one daemon of that directory: its journal and its socket.
inline constexpr std::string_view kLockName = "daemon.lock";

// Takes the directory's lock for the life of the process, creating the
// directory as `bind` does; says on standard error when a named directory
// keeps a mode that lets other users in. Taken before the journal or the socket is
// touched; when another process holds it, nothing is touched and the
// refusal is that of a live daemon on `path`.
result::Result<socket_io::Fd> claim(const std::filesystem::path& path, Directory directory);

// The listening socket at `path`: its directory 0700 (see `Directory`), the
// socket 0600. Only a stale socket of this user is
// removed; a live daemon or anything else at the path is an error.
result::Result<socket_io::Fd> bind(const std::filesystem::path& path, Directory directory);

// Turns one request into its reply; the request handler plugs in here.
using Dispatch = std::function<protocol::ordered_json(const protocol::Request&)>;

// Accepts connections until `stop` is requested (never, for the daemon).
// With `path`, the socket's file is looked at every 10 s (the socket_check
// limit): one gone (a cleaner of /tmp removes it) is made again; one
// replaced by another file, or one that cannot be made again, ends the
// loop with why, so that a new start can serve there.
result::Status serve(socket_io::Fd listener, Dispatch dispatch, std::stop_token stop = {},
                     const std::filesystem::path& path = {});

// The process holding the lock of the socket's directory (`kLockName`), as
// /proc/locks tells without taking the lock; nothing when none does or it
// cannot be told.
std::optional<long> lock_holder(const std::filesystem::path& socket);

// What is true of a daemon that holds the socket's directory but does not
// answer on the socket: "(pid N) holds the folder of PATH but does not answer
// there: it is starting, or its socket file was removed and it makes it
// again within 10 s".
std::string not_answering(const std::filesystem::path& socket, std::optional<long> holder);

// The bytes read from a connection (up to kFrameLimit + 1, possibly with
// more after the first newline) to a request or a failure reply. Pure, so
// that it can be fed any bytes.
protocol::Parsed decode_frame(std::string_view bytes);

// Hands the reply frame to the connection's output buffer, which the accept
// loop writes within 5 seconds of now and then closes; the caller never
// waits on the client's reading.
void respond(intake::Reply connection, const protocol::ordered_json& reply);

// The operations handed to the read adapters.
bool adapter_operation(std::string_view op);

}  // namespace server
