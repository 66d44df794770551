#pragma once
// A language model served by vLLM runs on the torch lane. When the torch
// session holds such a run, its verdict replaces the llm lane's generic one,
// but only after its markers, its owner and its exact HTTP instance were
// checked.

#include "observe/status.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facts {
struct Observation;
}

namespace vllm_observation {

using ordered_json = nlohmann::ordered_json;

// The session holds an "active" owner and a "vllm" record.
bool selected(const ordered_json& session);

// Sets the state to "RECOVERY REQUIRED" and appends the problem with the
// recovery procedure as its action.
void classify_with(std::string& state, std::vector<status::Problem>& problems, std::string_view message);

// Nothing when the torch session holds no vLLM run; otherwise the lane's
// "active" projection (the torch "active" with the vLLM model and URL), with
// `state` and `problems` corrected for the run.
std::optional<ordered_json> classify(const ordered_json& torch_session, const ordered_json& llm_active,
                                     const facts::Observation& observation, const ordered_json& operation,
                                     std::string& state, std::vector<status::Problem>& problems);

}  // namespace vllm_observation
