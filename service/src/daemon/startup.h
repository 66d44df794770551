#pragma once
// The command line's rules and the service's start: options, paths,
// registry id, socket and daemon directory, the daemon record, and the
// serve sequence up to the accept loop. main() only dispatches to these.

#include "base/result.h"
#include "platform/socket_io.h"
#include "state/daemon.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace startup {

// The arguments after the program name; the first is the mode word.
using Args = std::vector<std::string>;

// What a wrong mode word gets: all five modes, as --help lists them.
inline constexpr std::string_view kUsage =
    "usage: pimlax-service serve | status | models | classify | call OP [PARAMS_JSON] [OPTIONS] "
    "(pimlax-service --help lists them and the options)";
inline constexpr std::string_view kCallUsage =
    "usage: pimlax-service call OP [PARAMS_JSON] [--by NAME] [--socket PATH] [--wait-seconds N]";

// What --help prints: every mode a line each, the options, and where the
// operations of `call` are listed.
inline constexpr std::string_view kHelp =
    "usage: pimlax-service MODE [OPTIONS]\n"
    "modes:\n"
    "  serve                   run the service: bind the control socket and answer requests\n"
    "  status                  print the status as the service would compute it now (no service needed)\n"
    "  models                  print the daily home's models (no service needed)\n"
    "  classify                read a runtime status document on standard input, print its health\n"
    "  call OP [PARAMS_JSON]   send one op to the running service and print its result\n"
    "options:\n"
    "  --home DIR  --socket PATH  --python PATH  --repo CHECKOUT  --mcp-http-port PORT\n"
    "  --registry-id ID  --by NAME  --wait-seconds N\n"
    "ops for call: status, doctor, models.list, models.serve, workers.stop, ...;\n"
    "  every op and its parameters: docs/reference.md, \"Ops you can `call`\"\n";

// Every failure of the start ends the process with a code and a message.
struct Exit {
  int code;
  std::string message;
};

// The value of the first argument equal to `name`; none when absent or when
// that argument is the last one. The value may itself begin with "--".
std::optional<std::string> option(const Args& args, std::string_view name);

// Where this invocation works.
struct Resolved {
  std::filesystem::path support_root;
  std::filesystem::path home;
  std::optional<std::uint64_t> registry_id;
  std::filesystem::path socket;
  // The socket path came from --socket rather than being derived.
  bool socket_given = false;
  std::filesystem::path daemon_dir;
};

// Support root, home, registry id, socket path and daemon directory, in
// that order; the first failure is the start's message (exit code 2).
result::Result<Resolved> resolve(const Args& args);

// The operation and parameter text of `call`: the arguments after "call"
// up to the first one beginning with "--"; none when there are not one or
// two of them.
std::optional<std::pair<std::string, std::string>> call_operation(const Args& args);

// The directories a serving daemon keeps its files in (the data root and
// the daemon directory, which holds the socket) must be its user's own and
// writable by nobody else; the first that is not is the refusal, one line
// naming it.
result::Status check_directories(const Resolved& where);

// The daemon directory's lock, to be held for the life of a serving
// process and taken before the journal is opened; a daemon already at work
// there is the refusal "another daemon answers on {}".
result::Result<socket_io::Fd> claim(const Resolved& where);

// Opens the journal (cutting a torn tail only for serve) and builds the
// daemon record with a fresh epoch.
result::Result<Daemon> open_daemon(const Resolved& where, const Args& args);

// --mcp-http-port: decimal 1..65535, an optional leading "+".
result::Result<std::uint16_t> mcp_port(const std::string& text);

// The operation left in flight by an earlier daemon: its op_id (empty when
// not a text) and the pid of its newest op-pid record, when that is an
// integer, with the boot and start time journalled beside it.
struct InFlight {
  std::string op_id;
  std::optional<std::int64_t> pid;
  std::optional<std::string> boot;
  std::optional<std::uint64_t> start_time;
};
std::optional<InFlight> in_flight_at_start(const Daemon& daemon);

// Prints a command's result: the value as two-space indented JSON on
// standard output (exit code 0), or the error text on standard error (exit
// code 3).
int print_result(const result::Result<nlohmann::ordered_json>& outcome);

// What a serving daemon does with its record before it answers anyone:
// writes the baseline state record when the journal has none, and watches
// an operation an earlier daemon left in flight until it can be finished.
result::Result<DaemonHandle> resume(Daemon daemon);

// Binds the control socket, resumes the daemon, and serves until the
// process ends. Returns only on a start failure.
Exit serve(Daemon daemon, const Resolved& where, const Args& args);

}  // namespace startup
