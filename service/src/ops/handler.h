#pragma once
// The one path of every control op, whichever way it arrived (socket accept
// loop, read adapters, agent endpoint): take the daemon mutex, route the op
// by name, run its body, and turn the outcome into the reply envelope.

#include "ops/op.h"
#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace handler {

using ordered_json = nlohmann::ordered_json;
using op::Body;
using op::Call;
using op::Class;
using op::Outcome;

struct Route {
  std::string_view op;
  Class admission;
  Body body;
};

// The route of a parsed op name; null for any other text.
const Route* route(std::string_view op);

// Handles one request under the daemon mutex and returns its reply. Never
// fails by itself: every refusal is a failure reply.
ordered_json handle(SharedDaemon& shared, const protocol::Request& request) EXCLUDES(shared.mutex);

// The body of an op this daemon does not handle.
Outcome unsupported(Call& call);

}  // namespace handler
