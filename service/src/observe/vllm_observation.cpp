/*
 * Refines an existing lane verdict when the Torch session records a vLLM run. If none is selected,
 * classify returns nothing and leaves state and problems untouched, so both must already hold the
 * earlier verdict. Otherwise it checks for conflicting lanes, an earlier recovery state, the owner
 * and the markers, and only then replaces the verdict with its own. The returned projection is the
 * session's active object with the model and URL of the vLLM record.
 */
#include "observe/vllm_observation.h"

#include "base/json_forms.h"
#include "observe/facts.h"
#include "observe/probes.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace vllm_observation {

using json_forms::member;

namespace {

using json_forms::is_true;

bool non_empty_string(const ordered_json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

bool text_is(const ordered_json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

std::optional<std::int64_t> i64(const ordered_json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // A value above the signed range gives nothing and is not wrapped into a negative pid.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

// The run's pid when its markers name its live owner and nothing else.
std::optional<std::int64_t> owner_pid(const ordered_json& markers, const ordered_json& tag) {
  std::vector<const ordered_json*> entries;
  // Compatibility guards do not name the run's owner, so they are left out before the pids are
  // compared.
  if (markers.is_object())
    for (const auto& entry : markers)
      if (!is_true(member(entry, "compatibility_guard"))) entries.push_back(&entry);
  if (entries.empty()) return std::nullopt;
  // The first marker proposes the pid and the loop holds every marker to it, the first included.
  // Pids 410 and 410 give 410; 410 and 522 give nothing.
  const auto pid = i64(member(*entries.front(), "pid"));
  if (!pid || *pid < 1 || !non_empty_string(tag)) return std::nullopt;
  for (const auto* entry : entries) {
    const auto& marker_pid = member(*entry, "pid");
    if (is_true(member(*entry, "invalid")) || !is_true(member(*entry, "alive")) ||
        !json_forms::equal(member(*entry, "tag"), tag) || i64(marker_pid) != pid)
      return std::nullopt;
  }
  return pid;
}

}  // namespace

bool selected(const ordered_json& session) {
  return !member(session, "active").is_null() && !member(session, "vllm").is_null();
}

// Appends to the list, so problems found earlier stay in front.
void classify_with(std::string& state, std::vector<status::Problem>& problems, std::string_view message) {
  state = "RECOVERY REQUIRED";
  problems.emplace_back(std::string(message), std::string(status::RECOVERY_PROCEDURE));
}

std::optional<ordered_json> classify(const ordered_json& torch_session, const ordered_json& llm_active,
                                     const facts::Observation& observation, const ordered_json& operation,
                                     std::string& state, std::vector<status::Problem>& problems) {
  if (!selected(torch_session)) return std::nullopt;
  const auto& active = member(torch_session, "active");
  const auto& vllm = member(torch_session, "vllm");

  // Works on a copy, so the session is not changed. Selection only requires a non-null active
  // value, hence the empty object for other types.
  ordered_json projection = active.is_object() ? active : ordered_json::object();
  projection["model"] = member(vllm, "model_id");
  projection["url"] = member(vllm, "url");

  if (!llm_active.is_null() || !member(torch_session, "comfy").is_null())
    classify_with(state, problems, "vLLM and another lane both record an active owner");
  // An earlier recovery verdict is final here and keeps its problems. This return must stay ahead
  // of the clear below, which would otherwise erase them.
  if (state == "RECOVERY REQUIRED") return projection;

  const auto& last_error = member(torch_session, "last_error");
  if (observation.owner.is_null() || is_true(member(last_error, "recovery_required"))) {
    classify_with(state, problems, "vLLM owner unreachable or retained; inspect Torch session");
    return projection;
  }
  const auto pid = owner_pid(observation.markers, member(active, "tag"));
  if (!pid) {
    classify_with(state, problems, "vLLM ownership markers do not identify its live owner");
    return projection;
  }

  // The run is verified: the generic verdict's problems do not apply to it.
  problems.clear();
  const auto& owner_state = member(observation.owner, "state");
  const bool unloading = text_is(owner_state, "unload-exiting") || text_is(owner_state, "unloading");
  if (operation.is_string()) {
    // Searches for a substring, so a longer operation name containing "stop" also counts as
    // stopping.
    const bool stopping = operation.get_ref<const std::string&>().find("stop") != std::string::npos;
    state = stopping || unloading ? "stopping" : "loading";
    return projection;
  }
  if (unloading) {
    state = "stopping";
    return projection;
  }
  const auto& result = member(observation.owner, "result");
  const auto& request_id = member(vllm, "request_id");
  // The live run must be the pending request that the session recorded. The non-empty test keeps
  // two absent ids from matching as equal. The HTTP probe stands last because it can wait for
  // seconds, and it runs only when all the other conditions hold.
  const bool ready = text_is(owner_state, "busy") && text_is(member(result, "kind"), "run") &&
                     text_is(member(result, "status"), "pending") && non_empty_string(request_id) &&
                     json_forms::equal(request_id, member(result, "request_id")) && last_error.is_null() &&
                     probes::vllm_http_ok(vllm, *pid);
  if (ready) {
    state = "healthy";
  } else {
    // Ownership is already proved at this point, so a run that is not ready is degraded and does
    // not call for recovery.
    state = "degraded";
    problems.emplace_back("vLLM run or its exact HTTP instance is not ready",
                          "inspect the recorded Torch run; use its checked stop");
  }
  return projection;
}

}  // namespace vllm_observation
