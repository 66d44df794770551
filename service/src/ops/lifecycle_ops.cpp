/*
 * Checks a load or stop request against the catalogue, the daemon's state and the parameters
 * before handing it to worker_run, which runs or stops the worker. serve looks at the catalogue
 * first, then the state, then the parameters; it builds one command, or goes through serve_vllm
 * for two when the engine resolves to vLLM. stop goes to worker_run::stop, unless a serve is in
 * flight, when it journals a deferred stop instead.
 */
#include "ops/lifecycle_ops.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "commands/engines.h"
#include "commands/lifecycle.h"
#include "commands/writes.h"
#include "observe/facts.h"
#include "ops/worker_run.h"
#include "platform/device_identity.h"
#include "store/catalog.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace lifecycle_ops {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using op::refuse;
using op::text_param;
using protocol::ErrorCode;

constexpr std::string_view kPowerCycleFlag = "--after-gpu-power-cycle";

// Tells an absent key from one holding JSON null: only the absent key gives a null pointer. So
// serve refuses "confirm": null, which text_param would read as absent. The pointer refers into
// params and must not outlive it.
const ordered_json* find(const ordered_json& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &*it;
}

// U+0000 to U+001F and U+007F to U+009F in valid UTF-8.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. A valid continuation byte is at least 0x80,
    // so the upper bound is enough: C2 85 is a control character, C2 A0 (no-break space) is not.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A state that is not text gives nullopt, which equals neither "recovery-required" nor "stopped",
// so serve refuses instead of loading on an unknown state.
std::optional<std::string> state_of(const ordered_json& status) {
  const auto& state = json_forms::member(status, "state");
  if (!state.is_string()) return std::nullopt;
  return state.get<std::string>();
}

// The two torch-lane stages of a vLLM load, run as one operation.
Outcome serve_vllm(Call& call, const std::string& model, const ordered_json& params) {
  Daemon& daemon = call.daemon;
  const auto by = text_param(params, "by");
  const auto configuration = text_param(params, "configuration");
  const ordered_json* common_api = find(params, "common_api");
  if (find(params, "confirm") || (common_api && *common_api == true))
    return refuse(ErrorCode::INVALID_REQUEST,
                  "the vLLM engine has no common API / PSU reattach Load yet; nothing started");

  auto route = engines::vllm_route(daemon.home, model);
  if (!route) return refuse(ErrorCode::NOT_READY, route.error());
  if (!*route) return refuse(ErrorCode::NOT_READY, model + ": engine vllm but no registered route");

  if (!daemon.live_registry) return refuse(ErrorCode::NOT_READY, "device registry unavailable");
  // One registry text serves both the device and the provider lookup below, so the two ids come
  // from the same reading.
  auto registry = daemon.live_registry();
  if (!registry) return refuse(ErrorCode::NOT_READY, registry.error());
  auto device = device_identity::placement_device_id(*registry, daemon.selected_registry_id);
  if (!device) return refuse(ErrorCode::NOT_READY, device.error());

  // Stays empty when no saved configuration is named. Otherwise the same loaded content goes into
  // the stage commands and then to worker_run, so it may be moved away only after the stages are
  // built.
  std::optional<ordered_json> snapshot;
  if (configuration) {
    auto provider = device_identity::placement_provider_id(*registry, daemon.selected_registry_id);
    if (!provider) return refuse(ErrorCode::INVALID_REQUEST, provider.error());
    auto boot = facts::boot();
    if (!boot) return refuse(ErrorCode::INVALID_REQUEST, boot.error());
    auto loaded = engines::load_configuration(daemon.home, *configuration, model, *device, *provider, *boot);
    if (!loaded) return refuse(ErrorCode::INVALID_REQUEST, loaded.error());
    snapshot = std::move(loaded).value();
  }

  auto stages = engines::vllm_stages_with_configuration(daemon.home, model, **route, *device, snapshot);
  if (!stages) return refuse(ErrorCode::MODEL_NOT_FOUND, stages.error());
  std::vector<std::string> first = stages->first;
  // Only the first stage gets the recovery directory, as a flag and a separate word; the second
  // stage's command is left without it.
  if (auto recovery = text_param(params, "after_gpu_power_cycle")) {
    first.emplace_back(kPowerCycleFlag);
    first.push_back(*recovery);
  }
  first = lifecycle::daily_selection_argv(first, daemon.selected_registry_id);
  auto second = lifecycle::daily_selection_argv(stages->second, daemon.selected_registry_id);
  return worker_run::run(call, *lifecycle::lane("torch"), "serve", model, by, first, std::move(second),
                         std::move(snapshot));
}

}  // namespace

bool configuration_name(const ordered_json& value) {
  // The settings writes take saved-configuration names by the same rule;
  // only a null, which they read as absent, is refused here as well.
  auto name = writes::config_name(ordered_json{{"configuration", value}}, "configuration");
  return name.ok() && name->has_value();
}

bool recovery_directory(const ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text[0] != '/' || has_control(text)) return false;
  std::error_code ec;
  // symlink_status does not follow the last component, so a link to a directory is refused, while
  // links earlier in the path are followed. With the error code passed in, a missing path or a
  // failed lookup gives another file type, hence false, not an exception.
  return fs::symlink_status(text, ec).type() == fs::file_type::directory;
}

Outcome serve(Call& call) {
  Daemon& daemon = call.daemon;
  const ordered_json& params = call.request.params;
  const auto model = text_param(params, "model");

  // Comes before the state checks, so a Metal model is pointed to metal.start even while the GPU
  // is busy or needs recovery.
  auto catalogue = catalog::models(daemon.home);
  if (!catalogue) return refuse(ErrorCode::NOT_READY, catalogue.error());
  for (const auto& entry : *catalogue) {
    const auto& id = json_forms::member(entry, "id");
    const std::optional<std::string> entry_id =
        id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt;
    if (entry_id == model && json_forms::member(entry, "backend") == "metal")
      return refuse(ErrorCode::INVALID_REQUEST,
                    "Metal model requires metal.start; Radeon lifecycle is separate");
  }

  auto status = daemon.fresh(call.request);
  if (!status) return result::Failure<ControlError>{status.error()};
  if (auto busy = op::not_in_flight(daemon); !busy) return result::Failure<ControlError>{busy.error()};

  const auto state = state_of(*status);
  if (state == "recovery-required") {
    // Only the parameter's presence counts here; recovery_directory tests its value further down,
    // still before any worker is started. A stopped GPU accepts the parameter too.
    if (!find(params, "after_gpu_power_cycle"))
      return refuse(ErrorCode::RECOVERY_REQUIRED, "recovery required: operator procedure");
  } else if (state != "stopped") {
    return refuse(ErrorCode::NOT_READY,
                  "GPU is " + text::optional_text(state) + ": stop the active worker first");
  }

  const std::string lane_name = text_param(params, "lane").value_or("llm");
  const lifecycle::Lane* lane = lifecycle::lane(lane_name);
  if (!lane) return refuse(ErrorCode::INVALID_REQUEST, "unknown lane");

  const ordered_json* confirm = find(params, "confirm");
  if (confirm && *confirm != "psu-reattach")
    return refuse(ErrorCode::INVALID_REQUEST, "confirm must be \"psu-reattach\"");
  const ordered_json* common_api = find(params, "common_api");
  if (common_api && !common_api->is_boolean())
    return refuse(ErrorCode::INVALID_REQUEST, "common_api must be boolean");
  const ordered_json* configuration = find(params, "configuration");
  if (configuration && !configuration_name(*configuration))
    return refuse(ErrorCode::INVALID_REQUEST, "configuration must be a saved configuration name");
  const ordered_json* recovery = find(params, "after_gpu_power_cycle");
  if (recovery && !recovery_directory(*recovery))
    return refuse(ErrorCode::INVALID_REQUEST, "after_gpu_power_cycle must be an absolute recovery directory");

  const auto configuration_text = text_param(params, "configuration");
  // The engine is resolved only for a named model on the llm lane. serve_vllm must stay behind the
  // checks above: it passes the recovery directory on without testing it again.
  if (model && lane_name == "llm") {
    auto engine = engines::resolved(daemon.home, *model, configuration_text);
    if (!engine) return refuse(ErrorCode::INVALID_REQUEST, engine.error());
    if (*engine == "vllm") return serve_vllm(call, *model, params);
  }

  // Must follow the vLLM branch: a vLLM load does take a recovery directory, and refuses confirm
  // by itself.
  if (recovery && (lane_name != "llm" || confirm))
    return refuse(ErrorCode::INVALID_REQUEST,
                  "after_gpu_power_cycle applies to an LLM Load without PSU reattach only; nothing started");

  lifecycle::LoadRequest load;
  load.op = "serve";
  load.model = model;
  load.registry = daemon.selected_registry_id;
  load.psu_reattach = confirm != nullptr;
  load.configuration = configuration_text;
  load.common_api = common_api && *common_api == true;
  load.after_power_cycle = text_param(params, "after_gpu_power_cycle");
  auto argv = lifecycle::argv_for_load(daemon.home, *lane, load);
  if (!argv) return refuse(ErrorCode::MODEL_NOT_FOUND, argv.error());
  return worker_run::run(call, *lane, "serve", model, text_param(params, "by"), *argv, std::nullopt,
                         std::nullopt);
}

Outcome stop(Call& call) {
  Daemon& daemon = call.daemon;
  const ordered_json& params = call.request.params;

  auto config = catalog::config(daemon.home);
  if (!config) return refuse(ErrorCode::NOT_READY, config.error());
  if (json_forms::member(*config, "execution_mode") == "metal-only")
    return refuse(ErrorCode::INVALID_REQUEST, "Metal-only mode uses metal.stop");

  auto status = daemon.fresh(call.request);
  if (!status) return result::Failure<ControlError>{status.error()};

  if (auto running = daemon.journal.in_flight()) {
    const ordered_json& op = json_forms::member(*running, "op");
    const ordered_json& op_id = json_forms::member(*running, "op_id");
    // A serve takes one deferred stop, journalled under the serve's own op_id, and the caller gets
    // that id back, not a new one. A second stop, or a stop during another kind of operation,
    // falls through to the refusal.
    if (op == "serve" && !daemon.journal.deferred_stop(op_id)) {
      auto appended = op::append(daemon, "stop-deferred", {{"op_id", op_id}});
      if (!appended) return result::Failure<ControlError>{appended.error()};
      return ordered_json{{"operation_id", op_id}, {"deferred", true}};
    }
    return refuse(ErrorCode::OPERATION_IN_PROGRESS, json_forms::compact(op) + " in progress");
  }

  // A lane given by name is used without asking whether it is active. Without a name the active
  // lane is looked up; a failed lookup and a null lane, meaning none is active, are refused with
  // different texts.
  const lifecycle::Lane* lane = nullptr;
  if (auto name = text_param(params, "lane")) {
    lane = lifecycle::lane(*name);
    if (!lane) return refuse(ErrorCode::INVALID_REQUEST, "unknown lane");
  } else {
    auto active = lifecycle::active_lane_for(daemon.home, daemon.selected_registry_id);
    if (!active) return refuse(ErrorCode::NOT_READY, active.error());
    lane = *active;
    if (!lane) return refuse(ErrorCode::NOT_READY, "no active worker");
  }
  return worker_run::stop(call, *lane, text_param(params, "by"));
}

}  // namespace lifecycle_ops
