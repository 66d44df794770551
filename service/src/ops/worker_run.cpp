/*
 * Hands an admitted request to the worker module together with shared ownership of the daemon
 * record. Both entry points first turn the call into a handle and return that step's error when
 * there is none, so the worker module is reached only with a live handle. The remaining arguments
 * pass through as they came.
 */
#include "ops/worker_run.h"

#include "workers/worker.h"

#include <nlohmann/json.hpp>

namespace worker_run {
namespace {

// The worker thread keeps the daemon alive through its own reference; a
// record that no handle owns can run no worker.
result::Result<DaemonHandle, ControlError> handle(const Call& call) {
  DaemonHandle shared = op::handle_of(call);
  if (!shared) return op::refuse(protocol::ErrorCode::NOT_READY, "no daemon handle to run a worker with");
  return shared;
}

}  // namespace

Outcome run(Call& call, const lifecycle::Lane& lane, std::string_view op,
            const std::optional<std::string>& model, const std::optional<std::string>& by,
            const std::vector<std::string>& command, std::optional<std::vector<std::string>> then,
            std::optional<nlohmann::ordered_json> configuration) {
  auto shared = handle(call);
  // Only the error is carried over, because the two Result types hold different values.
  if (!shared) return result::Failure<ControlError>{shared.error()};
  return worker::run_with_configuration(*shared, call.daemon, lane, op, model, by, command, then,
                                        configuration);
}

Outcome stop(Call& call, const lifecycle::Lane& lane, const std::optional<std::string>& by) {
  auto shared = handle(call);
  if (!shared) return result::Failure<ControlError>{shared.error()};
  return worker::start(*shared, call.daemon, lane, by);
}

}  // namespace worker_run
