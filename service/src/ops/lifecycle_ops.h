#pragma once

#include "ops/op.h"
// The two ops that change what runs on a lane: "models.serve" loads a model
// (on the torch lane in two stages when the model's engine is vLLM) and
// "workers.stop" stops the lane's active worker, or, while a serve is still
// starting, asks for the stop once the serve is done. Both reply at once
// with the operation id; the worker runs on in the background.

#include <nlohmann/json_fwd.hpp>

namespace lifecycle_ops {

using op::Call;
using op::Outcome;

Outcome serve(Call& call);
Outcome stop(Call& call);

// A saved configuration's name as models.serve takes it: 1 to 64
// characters, no white space around it, not starting with "-", no control
// character.
bool configuration_name(const nlohmann::ordered_json& value);

// The recovery directory of a GPU power cycle: an absolute path without
// control characters naming a directory that is not itself a link.
bool recovery_directory(const nlohmann::ordered_json& value);

}  // namespace lifecycle_ops
