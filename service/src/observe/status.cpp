/*
 * Turns one set of observed JSON values into a lane verdict and then into the record that is
 * published. The classify function first collects faults, and a single fault settles the state.
 * Without one, the running operation, the session, the markers and the owner's state word decide,
 * in that order. The project function takes a finished verdict with its inputs and renders the
 * lane object, while classify_json wraps classify for JSON in and JSON out. Nothing is kept
 * between calls, and Input holds references, so the JSON values must outlive the call that reads
 * them.
 */
#include "observe/status.h"

#include "base/json_forms.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace status {

const std::string_view RECOVERY_PROCEDURE =
    "operator GPU-cycle recovery with a bundle's committed native-hip/gpu_cycle_recovery.py: "
    "prepare -> eGPU PSU OFF -> check-off -> retire-after-off-approved (explicit approval) -> "
    "PSU ON -> check-on -> pimlax serve MODEL --after-gpu-power-cycle DIR; or, with a "
    "fault-reset DEXT, prepare -> retire-contained-approved -> fault-reset-approved -> the same "
    "serve (see native-hip/NATIVE-OWNER-RESET.md)";

namespace {

using json_forms::member;

bool non_empty_object(const ordered_json& v) { return v.is_object() && !v.empty(); }

bool non_empty_string(const ordered_json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Signed integers fit by type, so only the unsigned form needs a range check. 9223372036854775807
// passes and 9223372036854775808 is refused, which keeps the later get<std::int64_t>() from
// wrapping.
bool fits_i64(const ordered_json& v) {
  if (!v.is_number_integer()) return false;
  if (!v.is_number_unsigned()) return true;
  return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Some marker is not a per-device compatibility guard.
bool unguarded_marker(const ordered_json& markers) {
  if (!non_empty_object(markers)) return false;
  for (const auto& entry : markers) {
    const auto& guard = member(entry, "compatibility_guard");
    // Anything but a boolean true counts as unguarded, so one plain marker among several guarded
    // ones is enough.
    if (!(guard.is_boolean() && guard.get<bool>())) return true;
  }
  return false;
}

using json_forms::is_true;

struct PublicWords {
  const char* state;
  const char* serving_api;
};

// Matches the exact internal word. A degraded lane still publishes the state "ready" and shows its
// trouble only in serving_api; a word without a row here gives "unknown" and "unavailable".
PublicWords public_words(std::string_view state) {
  if (state == "RECOVERY REQUIRED") return {"recovery-required", "unavailable"};
  if (state == "degraded") return {"ready", "degraded"};
  if (state == "healthy") return {"ready", "ready"};
  if (state == "loading") return {"loading", "loading"};
  if (state == "stopping") return {"stopping", "unavailable"};
  if (state == "stopped") return {"stopped", "unavailable"};
  return {"unknown", "unavailable"};
}

}  // namespace

std::optional<std::string> owner_state(const ordered_json& owner) {
  const auto& state = member(owner, "state");
  if (!state.is_string()) return std::nullopt;
  return state.get<std::string>();
}

Classification classify(const Input& in) {
  Classification out;
  auto& problems = out.problems;
  const std::string recovery(RECOVERY_PROCEDURE);

  const bool markers_present = non_empty_object(in.markers);
  const bool unguarded = unguarded_marker(in.markers);
  const bool active_present = non_empty_object(in.active);
  const bool operation_present = non_empty_string(in.operation);
  // A null owner means no broker reply, whereas a reply without a string state leaves this false
  // and gives an empty optional below. The two cases lead to different problems.
  const bool owner_null = in.owner.is_null();
  const auto owner = owner_state(in.owner);

  // The order of these checks matters: project publishes the action of the first problem as
  // operator_action, while the texts of all problems are joined into the reason.
  if (!is_true(member(in.dext, "ok"))) {
    const auto& error = member(in.dext, "error");
    problems.emplace_back(error.is_string() ? "selected GPU facts unavailable: " + error.get<std::string>()
                                            : "DEXT not activated or not the expected version/CDHash",
                          "operator: restore the approved DEXT; pimlax changes no DEXT state");
  }
  if (in.gpu.is_null())
    problems.emplace_back("eGPU not present on PCI (enclosure power, cable or link loss)",
                          "operator: check enclosure power/Thunderbolt; if an owner was live, " + recovery);
  if (markers_present) {
    for (const auto& entry : in.markers) {
      if (is_true(member(entry, "invalid"))) {
        problems.emplace_back("invalid or legacy GPU ownership marker blocks selected-device control",
                              recovery);
        // One problem is enough, however many markers are invalid.
        break;
      }
    }
  }
  if (active_present && !json_forms::equal(member(in.active, "registry_id"), member(in.gpu, "registry_id")))
    problems.emplace_back("physical GPU identity changed under the live session", recovery);
  // An empty optional never equals a string, so an owner without a state word passes this test.
  if (owner == "frozen")
    problems.emplace_back("owner frozen (fail-closed latch after a GPU/transport failure)", recovery);
  // A running operation suppresses both unreachable-broker problems. The two conditions exclude
  // each other through the unguarded flag, so at most one of them is reported.
  if (unguarded && owner_null && !operation_present)
    problems.emplace_back("GPU markers held by an owner whose broker is unreachable or gone", recovery);
  else if (!unguarded && owner_null && active_present && !operation_present)
    problems.emplace_back("active session broker unreachable", "inspect the session broker log; " + recovery);
  if (active_present && markers_present) {
    const auto& owner_pid = member(in.active, "owner_pid");
    // Without a usable, nonzero owner pid there is nothing to compare, so the conflict check is
    // skipped. With owner_pid 410 and markers for 410 and 522, the second marker gives one problem
    // and ends the loop. Guarded markers are compared too.
    if (fits_i64(owner_pid) && owner_pid.get<std::int64_t>() != 0) {
      for (const auto& entry : in.markers) {
        const auto& pid = member(entry, "pid");
        if (!(pid.is_number_integer() && json_forms::equal(pid, owner_pid))) {
          problems.emplace_back("GPU markers name a different owner than this session (marker conflict)",
                                recovery);
          break;
        }
      }
    }
  }
  if (active_present) {
    const auto& driver = member(in.dext, "registry_id");
    // A null driver id means there is no reading, which is not taken as a change of generation.
    if (!driver.is_null() && !json_forms::equal(driver, member(in.active, "driver_registry_id")))
      problems.emplace_back("GPU/DEXT generation changed under the live session", recovery);
  }
  // A recorded error text becomes a problem as it stands, so it alone forces the recovery state
  // even if the owner looks well.
  if (non_empty_string(in.last_error)) problems.emplace_back(in.last_error.get<std::string>(), recovery);

  const bool unloading = owner == "unload-exiting" || owner == "unloading";
  // The list is tested once, here. Problems appended in the branches below explain a "busy" or
  // "degraded" state and do not raise it to recovery.
  if (!problems.empty()) {
    out.state = "RECOVERY REQUIRED";
  } else if (operation_present) {
    const auto& operation = in.operation.get_ref<const std::string&>();
    if (operation == "stop")
      out.state = "stopping";
    else if (operation == "torch-run")
      out.state = "busy";
    else
      out.state = unloading ? "stopping" : "loading";
  } else if (!active_present) {
    // With no session recorded, the markers alone tell a free lane from one held by somebody else.
    if (!markers_present) {
      out.state = "stopped";
    } else if (unguarded) {
      problems.emplace_back("GPU owned by a session not started by pimlax", "use that session's procedure");
      out.state = "busy";
    } else {
      problems.emplace_back("per-device GPU ownership guard blocks legacy launch",
                            "wait for the owning device session's checked release; do not remove the guard");
      out.state = "busy";
    }
  } else if (owner == "loading") {
    out.state = "loading";
  } else if (unloading) {
    out.state = "stopping";
  } else if (owner == "busy" || owner == "ready") {
    // The API flag matters only once the owner reports "busy" or "ready"; during loading or
    // unloading a silent listener is no problem.
    if (in.api_up) {
      out.state = "healthy";
    } else {
      problems.emplace_back("API listener not answering", "pimlax stop, then pimlax serve");
      out.state = "degraded";
    }
  } else {
    // A null owner cannot get here, since a session without an operation has then already produced
    // a problem. A reply with no string state reads "owner None".
    problems.emplace_back("owner " + owner.value_or("None"),
                          "wait for the load to finish or inspect the broker log");
    out.state = "degraded";
  }
  return out;
}

// Recurses into arrays, so an empty array gives an empty array and the nesting of the input is
// kept.
ordered_json classify_json(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json results = ordered_json::array();
    for (const auto& element : value) results.push_back(classify_json(element));
    return results;
  }
  // The values follow the field order of Input. Seven fields share one type, so the compiler would
  // not notice two of them swapped.
  const Input input{member(value, "dext"),      member(value, "gpu"),
                    member(value, "markers"),   member(value, "active"),
                    member(value, "owner"),     member(value, "last_error"),
                    member(value, "operation"), is_true(member(value, "api_up"))};
  const auto verdict = classify(input);
  ordered_json problems = ordered_json::array();
  for (const auto& [problem, action] : verdict.problems)
    problems.push_back(ordered_json::array({problem, action}));
  return ordered_json::array({verdict.state, std::move(problems)});
}

// Takes the verdict as given and does not recompute it, so the caller must pass the inputs that
// belong to it.
ordered_json project(std::string_view epoch, std::uint64_t revision, const Classification& verdict,
                     const Input& in, std::string_view boot, const ordered_json& last_unloaded) {
  const auto words = public_words(verdict.state);
  const auto owner = owner_state(in.owner);

  ordered_json lane = ordered_json::object();
  lane["epoch"] = std::string(epoch);
  lane["revision"] = revision;
  lane["state"] = words.state;
  // Kept apart from the state word: a healthy lane whose owner says "busy" publishes state "ready"
  // with busy true. A string operation also sets it.
  lane["busy"] = verdict.state == "busy" || owner == "busy" || in.operation.is_string();
  if (in.active.is_null()) {
    lane["active"] = nullptr;
  } else {
    // Each inner pair starts with a string, so the JSON library builds an object here and not an
    // array of arrays.
    lane["active"] = {{"id", member(in.active, "tag")},
                      {"lane", "llm"},
                      {"model_id", member(in.active, "model")},
                      {"url", member(in.active, "url")}};
  }
  // The operation "stop" becomes "daily-stop"; without a string operation the id is null.
  lane["operation_id"] =
      in.operation.is_string() ? ordered_json("daily-" + in.operation.get<std::string>()) : ordered_json();
  lane["identity"] = {{"boot", std::string(boot)},
                      {"dext", in.dext},
                      {"candidate_pins", member(in.active, "pins")},
                      {"bundle", member(in.active, "bundle")}};
  lane["release"] = last_unloaded.is_null() ? ordered_json() : member(last_unloaded, "unload");
  // Both sides are C strings, so the view is needed to compare text and not pointers.
  if (std::string_view(words.state) == "recovery-required") {
    std::string reason;
    for (std::size_t i = 0; i < verdict.problems.size(); ++i) {
      // Separates entries without a trailing mark: problems "a" and "b" give "a; b".
      if (i) reason += "; ";
      reason += verdict.problems[i].first;
    }
    const auto& tag = member(in.active, "tag");
    // The owner_retained value is true or null, never false, because a missing reply does not
    // prove that the owner is gone. The fixed procedure stands in as the action when the verdict
    // carries no problems.
    lane["recovery"] = {{"reason", text::cut_chars(reason, 4096)},
                        {"owner_retained", in.owner.is_null() ? ordered_json() : ordered_json(true)},
                        {"automatic_recovery", false},
                        {"evidence_id", tag.is_string() ? tag : ordered_json()},
                        {"operator_action", verdict.problems.empty()
                                                ? std::string(RECOVERY_PROCEDURE)
                                                : text::cut_chars(verdict.problems.front().second, 4096)}};
  } else {
    lane["recovery"] = nullptr;
  }
  lane["serving_api"] = words.serving_api;
  return lane;
}

}  // namespace status
