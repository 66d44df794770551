#pragma once
// What every op body works with: the call (the daemon record under its
// mutex and the request), the outcome, and the checks several ops share
// (an operation in flight, the lane writer, the journal append): each op
// runs them in its own order, with steps of its own in between. The handler
// routes to the bodies; the bodies include this and never the handler.

#include "base/locking.h"
#include "base/result.h"
#include "protocol/protocol.h"
#include "state/daemon.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace op {

using ordered_json = nlohmann::ordered_json;
using Outcome = result::Result<ordered_json, ControlError>;
using Check = result::Result<void, ControlError>;

inline result::Failure<ControlError> refuse(protocol::ErrorCode code, std::string message) {
  return {ControlError{code, std::move(message)}};
}

// How an op is admitted: the op table's column.
using Class = protocol::Admission;

// What an op body works with. `lock` holds the daemon mutex; a read-adapter
// body unlocks it before starting its child and touches `daemon` no more.
struct Call {
  Daemon& daemon;
  locking::Lock& lock;
  const protocol::Request& request;
  SharedDaemon* shared = nullptr;  // the record behind `daemon`, when shared

  // Gives the daemon mutex back. The analysis cannot see from inside a body
  // that `lock` is held (the caller took it), so it is not asked to here.
  void unlock() NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }
};

// A reference to the shared record for a worker thread; null when the call
// has none or the record is not owned by a handle.
DaemonHandle handle_of(const Call& call);
using Body = Outcome (*)(Call&);

// OPERATION_IN_PROGRESS while the journal shows an operation in flight.
Check not_in_flight(const Daemon& daemon);

// Whether the caller `by` may write `lane`, from <daemon dir>/owners.json.
Check lane_writer(const std::filesystem::path& daemon_dir, std::string_view lane,
                  const std::optional<std::string>& by);

// A parameter counts only when its value is a JSON string.
std::optional<std::string> text_param(const ordered_json& params, std::string_view key);

// Appends to the daemon's journal; a failure is NOT_READY with its text.
Outcome append(Daemon& daemon, std::string_view kind, ordered_json fields);

}  // namespace op
