#include "daemon.h"

#include <nlohmann/json.hpp>

std::string Daemon::make_epoch(std::uint64_t start_seconds, long pid) {
  return "e" + std::to_string(start_seconds) + "-" + std::to_string(pid);
}

result::Result<nlohmann::ordered_json> Daemon::status() {
  // Replaced by the status assembly when it is built.
  return result::fail("status is not available in this build");
}

result::Result<nlohmann::ordered_json, ControlError> Daemon::fresh(const protocol::Request& request) {
  using protocol::ErrorCode;
  // The Metal-only observation cache is emptied here once it exists, so that
  // the status below looks at the machine anew.
  auto current = status();
  if (!current) return result::Failure<ControlError>{{ErrorCode::NOT_READY, current.error()}};
  const bool same_epoch = request.expected_epoch && *request.expected_epoch == epoch;
  const bool same_revision = request.expected_revision && *request.expected_revision == revision;
  if (!same_epoch || !same_revision)
    return result::Failure<ControlError>{
        {ErrorCode::STALE_STATE, "state is " + epoch + " r" + std::to_string(revision) + ": read status and retry"}};
  return std::move(current).value();
}
