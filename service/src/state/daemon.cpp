/*
 * Names a daemon run by its start second and process id, and admits a mutating request only when a
 * freshly computed status still carries the epoch and revision the client copied.
 */
#include "state/daemon.h"

#include <nlohmann/json.hpp>

std::string Daemon::make_epoch(std::uint64_t start_seconds, long pid) {
  return "e" + std::to_string(start_seconds) + "-" + std::to_string(pid);
}

result::Result<nlohmann::ordered_json, ControlError> Daemon::fresh(const protocol::Request& request) {
  using protocol::ErrorCode;
  // A mutating request never decides on a kept Metal-only report.
  metal_cache.clear();
  // status() may itself raise `revision`, so it has to run before the comparisons below.
  auto current = status();
  if (!current) return result::Failure<ControlError>{{ErrorCode::NOT_READY, current.error()}};
  // An absent expected value counts as a mismatch.
  const bool same_epoch = request.expected_epoch && *request.expected_epoch == epoch;
  const bool same_revision = request.expected_revision && *request.expected_revision == revision;
  if (!same_epoch || !same_revision)
    return result::Failure<ControlError>{
        {ErrorCode::STALE_STATE,
         "state is " + epoch + " r" + std::to_string(revision) + ": read status and retry"}};
  return std::move(current).value();
}
