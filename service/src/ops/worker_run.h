#pragma once
// How an admitted request becomes a worker operation: the run of the
// request's command, or the stop of a lane, with a reference to the shared
// daemon record for the thread that waits for the worker.

#include "commands/lifecycle.h"
#include "ops/op.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker_run {

using op::Call;
using op::Outcome;

// Journals and starts one operation; the reply is {"operation_id", "lane",
// "op"}.
Outcome run(Call& call, const lifecycle::Lane& lane, std::string_view op,
            const std::optional<std::string>& model, const std::optional<std::string>& by,
            const std::vector<std::string>& command, std::optional<std::vector<std::string>> then,
            std::optional<nlohmann::ordered_json> configuration);

// Starts a stop of the lane's active worker.
Outcome stop(Call& call, const lifecycle::Lane& lane, const std::optional<std::string>& by);

}  // namespace worker_run
