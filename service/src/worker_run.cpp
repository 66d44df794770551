#include "worker_run.h"

#include <nlohmann/json.hpp>

namespace worker_run {

// Worker operations arrive with the worker module; until then every request
// that would start one is refused before anything is journalled.
Outcome run(Call&, const lifecycle::Lane&, std::string_view op, const std::optional<std::string>&,
            const std::optional<std::string>&, const std::vector<std::string>&, std::optional<std::vector<std::string>>,
            std::optional<nlohmann::ordered_json>) {
  return handler::refuse(protocol::ErrorCode::NOT_READY, std::string(op) + ": worker operations are not available in this build");
}

Outcome stop(Call&, const lifecycle::Lane&, const std::optional<std::string>&) {
  return handler::refuse(protocol::ErrorCode::NOT_READY, "stop: worker operations are not available in this build");
}

}  // namespace worker_run
