// The status record: who owns the llm lane and in which state, what the
// machine observation found, the reservations held, and the epoch and
// revision a client copies into its next mutating request. This is the only
// place where the revision moves.

#include "state/daemon.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "commands/lifecycle.h"
#include "observe/facts.h"
#include "observe/metal_observation.h"
#include "observe/status.h"
#include "observe/vllm_observation.h"
#include "platform/device_identity.h"
#include "reservations/calibration_reservation.h"
#include "reservations/projection.h"
#include "store/catalog.h"
#include "store/session.h"

#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

// Shown as the release's operator action when the GPU's registry id differs from the one recorded
// with the last unload.
constexpr std::string_view kReRegisteredAction =
    "the eGPU was re-registered since the healthy unload: after eGPU power OFF/ON with the Mac running, "
    "models.serve with confirm \"psu-reattach\" (CLI: pimlax serve MODEL --psu-reattach); cable reconnection "
    "alone is not confirmation; otherwise cold recovery";

// No id becomes JSON null, not an empty string, so the result can go straight into the record or
// be compared with a session's "registry_id".
ordered_json registry_text(std::optional<std::uint64_t> id) {
  if (!id) return nullptr;
  return "0x" + text::hex16(*id);
}

const lifecycle::Lane& llm_lane() { return *lifecycle::lane("llm"); }

// The host profile named by the configuration, or null.
ordered_json host_profile(const ordered_json& config) {
  const auto& path = json_forms::member(config, "host_profile");
  return lifecycle::load(path.is_string() ? std::filesystem::path(path.get<std::string>())
                                          : std::filesystem::path());
}

// The "op_id" of the operation in flight (null when its record has none),
// or nothing when no operation is in flight.
std::optional<ordered_json> in_flight_op_id(const Daemon& daemon) {
  auto record = daemon.journal.in_flight();
  if (!record) return std::nullopt;
  return json_forms::member(*record, "op_id");
}

// Raises the revision when what was observed differs from the previous
// computation; the first computation always raises it.
void apply_revision(Daemon& daemon, std::string key, ordered_json value) {
  // The key is compared as well as the value: a state that changes while owner, operation and
  // reservations stay the same still raises the revision. From revision 0, the first status gives
  // 1, an identical second one keeps 1, and one that finds a newly started operation gives 2.
  if (daemon.last_observed && daemon.last_observed->first == key &&
      json_forms::equal(daemon.last_observed->second, value))
    return;
  ++daemon.revision;
  daemon.last_observed.emplace(std::move(key), std::move(value));
}

// Stands in for the machine observation when the board's GPU cannot be
// selected: the status then shows the refusal as a driver-extension problem.
facts::Observation synthetic_observation(const std::string& refusal) {
  // The registry id is null here, so registration_changed() answers false for this observation:
  // with no GPU selected there is nothing to compare the recorded id with.
  facts::Observation observation;
  observation.dext = ordered_json::object();
  observation.dext["active"] = false;
  observation.dext["version"] = nullptr;
  observation.dext["cdhash"] = nullptr;
  observation.dext["registry_id"] = nullptr;
  observation.dext["ok"] = false;
  observation.dext["error"] = "board device selection: " + refusal;
  observation.gpu = nullptr;
  observation.markers = ordered_json::object();
  observation.owner = nullptr;
  observation.api_up = false;
  return observation;
}

ordered_json problem_objects(const std::vector<status::Problem>& problems) {
  ordered_json list = ordered_json::array();
  for (const auto& [reason, action] : problems) list.push_back({{"reason", reason}, {"action", action}});
  return list;
}

}  // namespace

// An absent or null "device_selection" means no board selection. A value other than the string
// "board" is an error quoting that value, so a misspelt setting does not pass for the default.
result::Result<bool> Daemon::board(const std::filesystem::path& home) {
  const ordered_json config = lifecycle::load(home / "config.json");
  const auto& selection = json_forms::member(config, "device_selection");
  if (selection.is_null()) return false;
  if (selection.is_string() && selection.get<std::string>() == "board") return true;
  return result::fail("unknown device_selection " + json_forms::compact(selection));
}

// There are two levels of failure. A configuration that cannot be used fails the result itself and
// so the whole status; a registry or selection refusal is returned as text inside a success, and
// status() then builds a synthetic observation from it.
result::Result<std::optional<std::string>> Daemon::select() {
  // Set before the early returns, so that an id selected by a previous status does not survive a
  // refusal in this one. An id given explicitly wins, and board selection is then not consulted.
  selected_registry_id = registry_id;
  if (registry_id) return std::optional<std::string>();
  auto board_on = board(home);
  if (!board_on) return result::fail(board_on.error());
  if (!*board_on) return std::optional<std::string>();
  auto config = catalog::config(home);
  if (!config) return result::fail(config.error());
  const ordered_json profile = host_profile(*config);
  const auto& named = json_forms::member(profile, "dext_bundle_id");
  // The profile may name its own driver extension; otherwise the built-in bundle id is what the
  // registry is searched for.
  const std::string bundle_id =
      named.is_string() ? named.get<std::string>() : std::string(device_identity::fixed_driver_bundle_id);
  auto registry = live_registry();
  if (!registry) return std::optional<std::string>(registry.error());
  auto selection = device_identity::lane_selection(home, *registry, bundle_id);
  if (!selection) return std::optional<std::string>(selection.error());
  selected_registry_id = *selection;
  return std::optional<std::string>();
}

// Keys of the pin overwrite the same keys of the profile, and the profile's other keys stay. If
// either side is not an object, the profile is left as it was.
void pin_session_dext(ordered_json& profile, const ordered_json& active) {
  if (!profile.is_object()) return;
  const auto& pin = json_forms::member(active, "dext_pin");
  if (!pin.is_object()) return;
  for (const auto& [key, value] : pin.items()) profile[key] = value;
}

// Answers true only for a proven difference. Missing evidence, an unusable recorded id or an
// unreadable current id each give false, so the operator is not asked to act on a guess.
bool registration_changed(const ordered_json& last_unloaded, const facts::Observation& observation) {
  const auto& evidence = json_forms::member(last_unloaded, "evidence");
  if (!evidence.is_string()) return false;
  const ordered_json recovery =
      lifecycle::load(std::filesystem::path(evidence.get<std::string>()) / "recovery.json");
  const auto& recorded = json_forms::member(recovery, "registry_id");
  // A non-negative JSON integer; floats and negative numbers name no id.
  if (!recorded.is_number_unsigned() && !(recorded.is_number_integer() && recorded.get<std::int64_t>() >= 0))
    return false;
  const auto& current_text = json_forms::member(observation.dext, "registry_id");
  if (!current_text.is_string()) return false;
  auto current = device_identity::parse_registry_id(current_text.get<std::string>());
  if (!current) return false;
  return recorded.get<std::uint64_t>() != *current;
}

// Has two paths, Metal-only and device-backed, which both gather their facts first, then call
// apply_revision(), then build the record with the resulting revision. The boot facts are read
// after the revision has moved, so a failure there can leave it raised; the next status with the
// same facts keeps that number.
result::Result<ordered_json> Daemon::status() {
  auto config = catalog::config(home);
  if (!config) return result::fail(config.error());
  auto model_home = catalog::model_home(home);
  if (!model_home) return result::fail(model_home.error());
  // Read ahead of both paths because the reservations are part of what the revision is computed
  // from. They are copied into that comparison and moved into the record only at the end.
  ordered_json reservations = calibration_reservation::status(*model_home);

  const auto& mode = json_forms::member(*config, "execution_mode");
  if (mode.is_string() && mode.get<std::string>() == "metal-only") {
    if (registry_id) return result::fail("Metal-only mode cannot select a PCI device");
    const std::string interpreter = lifecycle::python(home, llm_lane(), python);
    const auto op_id = in_flight_op_id(*this);
    // The cache is told whether an operation is in flight, so the operation id has to be read
    // first.
    auto observation = metal_cache.observe(home, *config, interpreter, op_id.has_value());
    if (!observation) return result::fail(observation.error());
    // The fixed key differs from the daily states used below as long as no state has that name, so
    // switching modes counts as a change.
    apply_revision(*this, "metal-only",
                   ordered_json::array({*observation, op_id.value_or(nullptr), reservations}));
    selected_registry_id.reset();
    auto boot = facts::boot();
    if (!boot) return result::fail(boot.error());
    auto record = metal_observation::project(*observation, epoch, revision, *boot, op_id);
    if (!record) return result::fail(record.error());
    (*record)["calibration_reservations"] = std::move(reservations);
    return std::move(record).value();
  }

  // A report kept from Metal-only mode must not outlive a change of the configuration to the
  // device-backed mode.
  metal_cache.clear();
  // select() has to come before the scope is computed: the selected id decides which directory the
  // session files are read from.
  auto refusal = select();
  if (!refusal) return result::fail(refusal.error());
  ordered_json profile = host_profile(*config);
  const std::filesystem::path scope = device_identity::scope_home(home, selected_registry_id);

  const auto llm_read = session::read(scope / "session.json");
  if (llm_read.kind == session::ReadResult::Kind::error) return result::fail(llm_read.error);
  const ordered_json& llm_session = llm_read.session_or_null();

  // The id is checked at three places: the session itself, its "active" and its "last_unloaded".
  // The last two may be null, but the session's own id may not be missing. Without this, one GPU's
  // status could show another's owner.
  if (selected_registry_id && !llm_session.is_null()) {
    const ordered_json expected = registry_text(selected_registry_id);
    bool other = !json_forms::equal(json_forms::member(llm_session, "registry_id"), expected);
    for (const char* key : {"active", "last_unloaded"}) {
      const auto& value = json_forms::member(llm_session, key);
      if (!value.is_null() && !json_forms::equal(json_forms::member(value, "registry_id"), expected))
        other = true;
    }
    if (other) return result::fail("selected daily session belongs to another provider registry ID");
  }

  const ordered_json llm_active = json_forms::member(llm_session, "active");
  const auto torch_read = session::read(scope / "torch-session.json");
  if (torch_read.kind == session::ReadResult::Kind::error) return result::fail(torch_read.error);
  const ordered_json& torch_session = torch_read.session_or_null();

  // A vLLM run lives in the torch session; with the llm lane free its owner
  // is the one the machine observation probes.
  const ordered_json& observed_active = vllm_observation::selected(torch_session) && llm_active.is_null()
                                            ? json_forms::member(torch_session, "active")
                                            : llm_active;
  // Pins the llm lane's extension. When the torch session is the one observed, `llm_active` is
  // null and the profile keeps its own values.
  pin_session_dext(profile, llm_active);
  const facts::Observation observation = refusal->has_value()
                                             ? synthetic_observation(**refusal)
                                             : observe(profile, observed_active, selected_registry_id);
  const ordered_json running = facts::running_operation(scope);
  const ordered_json& last_error = json_forms::member(llm_session, "last_error");

  status::Classification verdict =
      status::classify({observation.dext, observation.gpu, observation.markers, llm_active, observation.owner,
                        last_error, running, observation.api_up});
  // When this yields a value, the torch lane's owner takes the place of the llm one, both in the
  // revision comparison and in the record.
  const std::optional<ordered_json> projection = vllm_observation::classify(
      torch_session, llm_active, observation, running, verdict.state, verdict.problems);
  const ordered_json& owner_value = projection ? *projection : llm_active;

  const auto op_id = in_flight_op_id(*this);
  // The revision depends on the state, owner, operation id and reservations. Other observed facts,
  // such as the GPU record or whether the API answers, raise it only when they change one of
  // those.
  apply_revision(*this, verdict.state,
                 ordered_json::array({owner_value, op_id.value_or(nullptr), reservations}));

  auto boot = facts::boot();
  if (!boot) return result::fail(boot.error());
  const ordered_json& last_unloaded = json_forms::member(llm_session, "last_unloaded");
  // Must follow apply_revision(), since the record carries the revision the client will send back.
  ordered_json record = status::project(epoch, revision, verdict,
                                        {observation.dext, observation.gpu, observation.markers, owner_value,
                                         observation.owner, last_error, running, observation.api_up},
                                        *boot, last_unloaded);
  // The torch lane has no release entry here; setting it to null also keeps the registration check
  // below from applying to it.
  if (projection) {
    record["active"]["lane"] = "torch";
    record["busy"] = running.is_string() || verdict.state != "healthy";
    record["release"] = nullptr;
  }
  if (record["release"].is_object() && registration_changed(last_unloaded, observation)) {
    record["release"]["registration_changed"] = true;
    record["release"]["operator_action"] = std::string(kReRegisteredAction);
  }
  // Comes after the projection, whose "busy" may be false: an operation in flight makes the record
  // busy whichever lane owns the GPU.
  if (op_id) {
    record["operation_id"] = *op_id;
    record["busy"] = true;
  }
  record["daily_health"] = verdict.state;
  record["problems"] = problem_objects(verdict.problems);
  record["registry_id"] = registry_text(selected_registry_id);
  record["calibration_reservations"] = std::move(reservations);
  // With an explicit registry id board selection plays no part, so the setting is neither read nor
  // reported.
  if (!registry_id) {
    auto board_on = board(home);
    if (!board_on) return result::fail(board_on.error());
    if (*board_on) record["device_selection"] = "board";
  }
  return record;
}
