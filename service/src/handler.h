#pragma once
// The one path of every control op, whichever way it arrived (socket accept
// loop, read adapters, agent endpoint): take the daemon mutex, route the op
// by name, run its body, and turn the outcome into the reply envelope.
//
// The checks several ops share (stale state, an operation in flight, the
// lane writer) are given here for the bodies to call: each op runs them in
// its own order, with steps of its own in between.

#include "daemon.h"
#include "protocol.h"
#include "result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

using ordered_json = nlohmann::ordered_json;
using Outcome = result::Result<ordered_json, ControlError>;
using Check = result::Result<void, ControlError>;

inline result::Failure<ControlError> refuse(protocol::ErrorCode code, std::string message) {
  return {ControlError{code, std::move(message)}};
}

// How an op is admitted.
enum class Class {
  inline_read,   // answered at once on the calling thread
  read_adapter,  // gives the mutex back before its reader child runs
  lifecycle,
  write,
  cancel,
  diagnostic,
  pairing,
  unsupported,   // parsed but never handled
};

// What an op body works with. `lock` holds the daemon mutex; a read-adapter
// body unlocks it before starting its child and touches `daemon` no more.
struct Call {
  Daemon& daemon;
  std::unique_lock<std::mutex>& lock;
  const protocol::Request& request;
  SharedDaemon* shared = nullptr;  // the record behind `daemon`, when shared
};

// A reference to the shared record for a worker thread; null when the call
// has none or the record is not owned by a handle.
DaemonHandle handle_of(const Call& call);
using Body = Outcome (*)(Call&);

struct Route {
  std::string_view op;
  Class admission;
  Body body;
};

// The route of a parsed op name; null for any other text.
const Route* route(std::string_view op);

// Handles one request under the daemon mutex and returns its reply. Never
// fails by itself: every refusal is a failure reply.
ordered_json handle(SharedDaemon& shared, const protocol::Request& request);

// The body of an op this daemon does not handle.
Outcome unsupported(Call& call);

// OPERATION_IN_PROGRESS while the journal shows an operation in flight.
Check not_in_flight(const Daemon& daemon);

// Whether the caller `by` may write `lane`, from <daemon dir>/owners.json.
Check lane_writer(const std::filesystem::path& daemon_dir, std::string_view lane,
                  const std::optional<std::string>& by);

// A parameter counts only when its value is a JSON string.
std::optional<std::string> text_param(const ordered_json& params, std::string_view key);

// Appends to the daemon's journal; a failure is NOT_READY with its text.
Outcome append(Daemon& daemon, std::string_view kind, ordered_json fields);

}  // namespace handler
