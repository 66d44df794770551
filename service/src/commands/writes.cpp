/*
 * Turns settings, component, calibration, Metal and plan requests into the argv of one tool run,
 * and applies sd choices to their config file. command() routes an op to a builder, which checks
 * the request's values, picks a script (from a lane's bundle, the catalogue or the repo checkout)
 * and adds optional flags through flags() and the FlagRule tables. A check ends in a refusal, in
 * nothing or in a text, and callers tell these apart in that order. No tool is run here; the
 * caller gets a ToolCommand or a refusal. sd_choices() instead edits sd-config.json, writing it
 * only after the whole request was accepted.
 */
#include "commands/writes.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "commands/lifecycle.h"
#include "commands/model_http_profile.h"
#include "platform/durable.h"
#include "store/catalog.h"
#include "store/configuration_snapshot.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <limits>

namespace writes {
namespace {

namespace fs = std::filesystem;
using result::Result;

// Static, so that command() and sd_choices() can bind a reference to it that stays valid after
// this call.
const ordered_json& empty_object() {
  static const ordered_json value = ordered_json::object();
  return value;
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained on whatever
// a file held. The pointer leads into `params` and must not be used once that value is changed or
// gone.
const ordered_json* find(const ordered_json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &*it;
}

// Present and not null: the value to check.
const ordered_json* given(const ordered_json& params, std::string_view key) {
  const auto* value = find(params, key);
  // A JSON null counts as not given: {"power": null} adds no flag, while {"power": "x"} goes on to
  // the check and is refused.
  return value && !value->is_null() ? value : nullptr;
}

// The second part brings its own separator, since some messages go on with ": " and others with "
// must be".
Check refuse(std::string_view key, std::string_view template_rest) {
  return result::fail(std::string(key) + std::string(template_rest));
}

// Success without a text, which is neither a refusal nor an empty string. Accepted values are read
// as `**checked`: once through the result, once through the optional.
Check absent() { return std::optional<std::string>{}; }
Check value(std::string text) { return std::optional<std::string>{std::move(text)}; }

// The longest text, "-9223372036854775808", has 20 characters, so 24 bytes are enough and the
// error code of to_chars needs no test. to_chars writes no terminator, hence the end pointer.
std::string decimal(std::int64_t n) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return std::string(buffer, end);
}

// Unsigned is tested first because the library's is_number_integer() is true for unsigned values
// too, and 9223372036854775808 read as a signed number would turn negative. A floating-point value
// gives nothing even when it is whole: 5 is accepted, 5.0 is not.
std::optional<std::int64_t> signed64(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Compares fixed ranges, so the result does not depend on the locale. The bytes of a multi-byte
// UTF-8 character are all above 0x7F and fail.
bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// Takes a pointer so that a find() result can be passed as it is: a missing member or a non-string
// equals no text.
bool is_text(const ordered_json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Before `::` the compiler looks for a namespace or type and passes over functions, so text() in
// this namespace does not hide the `text` namespace.
std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// ---- flag tables ----

Check plan_context(const ordered_json& p, std::string_view k) { return ranged(p, k, 512, 262144, 256); }
// The last argument is the step. A step of 1 admits every integer from 0 to 4096; the context rule
// above steps by 256, so 1024 passes and 1000 (remainder 232) is refused.
Check plan_layers(const ordered_json& p, std::string_view k) { return ranged(p, k, 0, 4096, 1); }
Check plan_speculative(const ordered_json& p, std::string_view k) {
  auto checked = text(p, k);
  // A refusal and an absent value both go back unchanged, so the double dereference below always
  // finds a text.
  if (!checked || !*checked) return checked;
  const auto& mode = **checked;
  if (mode != "off" && mode != "glm_mtp" && mode != "metal_dflash2")
    return refuse(k, ": off, metal_dflash2 or glm_mtp is required");
  return checked;
}

// Each row holds the request member, the flag it becomes and the check that makes the argument
// text. flags() walks a table from top to bottom, so the row order is also the order of the flags
// in the argv.
constexpr FlagRule kPlan[] = {{"context_tokens", "--context-tokens", plan_context},
                              {"amd_layers", "--amd-layers", plan_layers},
                              {"speculative_mode", "--speculative-mode", plan_speculative},
                              {"gpu_placement", "--gpu-placement", gpu_placement}};
// Numbers here need only be 64-bit integers, and speculative_mode only a plain name; unlike in
// kPlan, no range or list of modes is applied before the tool sees them.
constexpr FlagRule kModelSettings[] = {{"amd_layers", "--amd-layers", integer},
                                       {"amd_layers_min", "--amd-layers-min", integer},
                                       {"amd_layers_max", "--amd-layers-max", integer},
                                       {"max_tokens", "--max-tokens", integer},
                                       {"power", "--power", integer},
                                       {"context_tokens", "--context-tokens", integer},
                                       {"speculative_mode", "--speculative-mode", text},
                                       {"draft_device", "--draft-device", text},
                                       {"metal_level", "--metal-level", text},
                                       {"profile", "--profile", text},
                                       {"context", "--context", integer},
                                       {"metric", "--metric", text},
                                       {"http_profile", "--http-profile", http_profile},
                                       {"gpu_placement", "--gpu-placement", gpu_placement},
                                       {"context_placement", "--context-placement", gpu_placement}};
// The plain-name check decides what an address may look like: "host-1:8080" passes, while anything
// with a slash is refused.
constexpr FlagRule kNodes[] = {{"add", "--add", text},
                               {"address", "--address", text},
                               {"bundle", "--bundle", path},
                               {"remove", "--remove", text},
                               {"cache_delete", "--cache-delete", text},
                               {"cache_model", "--cache-model", text},
                               {"cache_scope", "--cache-scope", text}};
constexpr FlagRule kApis[] = {{"add", "--add", text},
                              {"address", "--address", text},
                              {"check", "--check", text},
                              {"remove", "--remove", text}};
constexpr FlagRule kFolders[] = {{"add", "--add", path},
                                 {"name", "--name", text},
                                 {"enable", "--enable", text},
                                 {"disable", "--disable", text},
                                 {"remove", "--remove", text}};
constexpr FlagRule kComfyui[] = {
    {"port", "--port", integer}, {"install", "--install", path}, {"remove", "--remove", path}};
constexpr FlagRule kListen[] = {{"port", "--port", integer}};
constexpr FlagRule kConfigurationApply[] = {{"context_placement", "--context-placement", gpu_placement}};
// Only the run table has max_runs, so a max_runs sent with calibration.show is neither checked nor
// passed on.
constexpr FlagRule kCalibrationRun[] = {{"max_runs", "--max-runs", integer},
                                        {"configuration", "--configuration", config_name}};
constexpr FlagRule kCalibrationShow[] = {{"configuration", "--configuration", config_name}};
constexpr FlagRule kGgufRegistration[] = {{"id", "--id", text},
                                          {"kv_bytes", "--kv-bytes", integer},
                                          {"amd_layers", "--amd-layers", integer},
                                          {"http_profile", "--http-profile", http_profile}};
// With an MLX manifest only the id is passed on; components_register() refuses the other GGUF
// options beforehand, so they are not dropped in silence.
constexpr FlagRule kMlxRegistration[] = {{"id", "--id", text}};
constexpr FlagRule kBundleInstall[] = {
    {"from", "--from", path}, {"pins", "--pins", relpath}, {"note", "--note", note}};
constexpr FlagRule kBundleActivate[] = {{"comfyui_nodes", "--comfyui-nodes", path}};

// ---- op helpers ----

// A value that must be there: the check's refusal, or `missing` when absent.
Result<std::string> required(Check checked, const char* missing) {
  // Keeps two failures apart: a value that was given but is bad returns the check's own message, a
  // value that was not given returns `missing`.
  if (!checked) return result::fail(checked.error());
  if (!*checked) return result::fail(missing);
  return std::move(**checked);
}

// script() loads the lane's config on each call, so a changed bundle counts from the next request
// on.
Result<std::string> llm_tool(const fs::path& home) {
  return script(home, "llm", "native-hip/pimlax_daily.py");
}

// This tool comes from the checkout and not from a lane's bundle, so it can be found even while no
// bundle is configured.
Result<std::string> bundle_tool(const std::optional<fs::path>& repo) {
  if (!repo) return result::fail("bundle operations need the daemon's --repo checkout");
  return path_text(*repo / "native-hip/pimlax_bundles.py");
}

// Callers refuse on false, so a misspelt option cannot pass as a request without it. `params` must
// be an object, which command() ensures: asking an array's iterator for a key throws.
bool only_members(const ordered_json& params, std::initializer_list<std::string_view> allowed) {
  for (auto it = params.begin(); it != params.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  return true;
}

void append(std::vector<std::string>& argv, const std::vector<std::string>& more) {
  argv.insert(argv.end(), more.begin(), more.end());
}

// Shared model metadata and the Mac GPU change only through the daemon
// whose daily home is its own model home.
result::Status common_daemon_refusal(const fs::path& home) {
  // Both homes go through canonical_path() before they are compared, and a failure at any step
  // refuses the operation instead of letting it pass.
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  auto model_root = catalog::canonical_path(*root);
  if (!model_root) return result::fail(model_root.error());
  auto daily = catalog::canonical_path(home);
  if (!daily) return result::fail(daily.error());
  if (!catalog::same_path(*model_root, *daily))
    return result::fail("shared model metadata and Metal operations belong to the common control daemon");
  return {};
}

// For commands without a configuration snapshot; a Metal start can carry one and builds its
// ToolCommand itself.
Result<ToolCommand> llm(std::vector<std::string> argv) {
  return ToolCommand{std::move(argv), std::nullopt, "llm"};
}

Result<ToolCommand, Refusal> models_plan(const fs::path& home, const ordered_json& params) {
  // Hides the namespace's refuse() inside this function. Here a refusal also says whose fault it
  // is: the flag stays false for a bad request and is set where the home's own data fails.
  const auto refuse = [](std::string text, bool home_fault = false) {
    return result::Failure<Refusal>{Refusal{std::move(text), home_fault}};
  };
  if (!only_members(params, {"model", "context_tokens", "amd_layers", "gpu_placement", "speculative_mode"}))
    return refuse("models.plan accepts only model/context_tokens/amd_layers/speculative_mode/gpu_placement");
  auto model = required(text(params, "model"), "model is required");
  if (!model) return refuse(model.error());
  // A model that is not in the catalogue is the request's fault; whatever
  // else keeps its reader from being found is the home's.
  auto catalogue = catalog::models(home);
  if (!catalogue) return refuse(catalogue.error(), true);
  if (std::none_of(catalogue->begin(), catalogue->end(), [&](const ordered_json& record) {
        return is_text(record.contains("id") ? &record["id"] : nullptr, *model);
      }))
    return refuse("unknown model " + text::debug_quote(*model));
  auto reader = catalog::plan_reader(home, *model);
  if (!reader) return refuse(reader.error(), true);
  auto plan_flags = flags(params, kPlan);
  if (!plan_flags) return refuse(plan_flags.error());
  // With context_tokens 1024 the argv becomes the reader, "plan", the model, "--context-tokens",
  // "1024", "--json".
  std::vector<std::string> argv{path_text(*reader), "plan", *model};
  append(argv, *plan_flags);
  argv.push_back("--json");
  return ToolCommand{std::move(argv), std::nullopt, "llm"};
}

Result<ToolCommand> settings_get(const fs::path& home, const ordered_json& params) {
  auto model = text(params, "model");
  if (!model) return result::fail(model.error());
  // Without a model the question goes to the lane's own tool; with one, the script is the reader
  // the catalogue picks for that model.
  if (!*model) {
    auto tool = llm_tool(home);
    if (!tool) return result::fail(tool.error());
    return llm({*tool, "settings", "--json"});
  }
  auto reader = model_reader(home, **model, std::nullopt);
  if (!reader) return result::fail(reader.error());
  return llm({*reader, "settings", **model, "--json"});
}

Result<ToolCommand> calibration(const fs::path& home, const ordered_json& params, bool show) {
  auto model = required(text(params, "model"), "model is required");
  if (!model) return result::fail(model.error());
  auto configuration = config_name(params, "configuration");
  if (!configuration) return result::fail(configuration.error());
  // Only a request without a saved configuration is held against the catalogue. With one, the
  // script is picked from the saved record and not from the request's `model`.
  if (!*configuration) {
    auto catalogue = catalog::models(home);
    if (!catalogue) return result::fail(catalogue.error());
    const bool listed = std::any_of(catalogue->begin(), catalogue->end(), [&](const ordered_json& record) {
      return is_text(record.contains("id") ? &record["id"] : nullptr, *model);
    });
    if (!listed) return result::fail("unknown model " + text::debug_quote(*model));
  }
  auto table_flags = show ? flags(params, kCalibrationShow) : flags(params, kCalibrationRun);
  if (!table_flags) return result::fail(table_flags.error());
  auto reader = *configuration ? configuration_reader(home, **configuration) : llm_tool(home);
  if (!reader) return result::fail(reader.error());
  std::vector<std::string> argv{*reader, "calibrate", *model};
  append(argv, *table_flags);
  // Both calibration ops use the same subcommand and differ in these flags, so a show request must
  // not lose "--show".
  if (show) {
    argv.push_back("--show");
    argv.push_back("--json");
  }
  return llm(std::move(argv));
}

// The checks up to the start/stop split serve both ops, so a stop also needs a model registered
// with the "metal" backend. `by` is allowed as a member but does not enter the argv.
Result<ToolCommand> metal(const fs::path& home, const ordered_json& params, bool start) {
  if (!only_members(params, {"by", "model", "configuration", "diagnostic"}))
    return result::fail("Metal operation accepts only model/configuration/diagnostic/by");
  auto model = required(text(params, "model"), "model is required");
  if (!model) return result::fail(model.error());
  auto catalogue = catalog::models(home);
  if (!catalogue) return result::fail(catalogue.error());
  const bool registered = std::any_of(catalogue->begin(), catalogue->end(), [&](const ordered_json& record) {
    // One record must meet both conditions, so a model with another backend gets the same refusal
    // as an unknown id.
    return is_text(find(record, "id"), *model) && is_text(find(record, "backend"), "metal");
  });
  if (!registered) return result::fail("registered Metal model required");
  auto tool = llm_tool(home);
  if (!tool) return result::fail(tool.error());
  auto configuration = config_name(params, "configuration");
  if (!configuration) return result::fail(configuration.error());
  auto diagnostic = text(params, "diagnostic");
  if (!diagnostic) return result::fail(diagnostic.error());

  // Both names were checked above for a stop too: a malformed one is refused as malformed, a
  // well-formed one as out of place.
  if (!start) {
    if (*configuration || *diagnostic)
      return result::fail("Metal Stop uses the active instance, not a configuration");
    return llm({*tool, "metal", "stop", *model});
  }
  if (*configuration && *diagnostic)
    return result::fail("diagnostic and saved configuration are mutually exclusive");
  // A start without a diagnostic asks metal_load_snapshot() even when no configuration was named;
  // the flag below is added only if a snapshot results.
  std::optional<ordered_json> snapshot;
  if (*diagnostic) {
    auto made = configuration_snapshot::metal_diagnostic_snapshot(home, **diagnostic, *model);
    if (!made) return result::fail(made.error());
    snapshot = std::move(*made);
  } else {
    auto made = configuration_snapshot::metal_load_snapshot(home, *configuration, *model);
    if (!made) return result::fail(made.error());
    snapshot = std::move(*made);
  }
  std::vector<std::string> argv{*tool, "metal", "start", *model};
  // The snapshot travels twice, as compact text in the argv for the tool and as a value for the
  // caller. The text has to be made before the return moves the value away.
  if (snapshot) {
    argv.push_back("--configuration-snapshot");
    argv.push_back(json_forms::compact(*snapshot));
  }
  return ToolCommand{std::move(argv), std::move(snapshot), "llm"};
}

// The names the model home's configuration store holds; an unreadable store holds none (the tool
// then decides).
std::vector<std::string> saved_configurations(const fs::path& home) {
  // An empty list makes configurations() treat each name as new: the stricter name rules apply and
  // no clash is found.
  std::vector<std::string> names;
  auto root = catalog::model_home(home);
  if (!root) return names;
  auto store = catalog::read_json(*root / "configurations.json");
  if (!store) return names;
  const auto* configurations = find(*store, "configurations");
  if (!configurations || !configurations->is_object()) return names;
  for (auto it = configurations->begin(); it != configurations->end(); ++it) names.push_back(it.key());
  return names;
}

// Compares bytes exactly; names that differ in bytes but show the same are left to shown_alike().
bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A saved name, other than `name` itself and `besides`, that shows as `name`: equal once both are
// in NFC.
std::optional<std::string> shown_alike(const std::vector<std::string>& names, const std::string& name,
                                       const std::string& besides) {
  // "é" may be stored as U+00E9 and requested as "e" plus U+0301. The bytes differ but the NFC
  // forms are equal, so the stored spelling is returned for the message. A byte-equal name is
  // skipped, as listed() deals with that case.
  const auto wanted = text::nfc(name);
  for (const auto& other : names)
    if (other != name && other != besides && text::nfc(other) == wanted) return other;
  return std::nullopt;
}

Result<ToolCommand> configurations(const fs::path& home, const ordered_json& params) {
  // The name and the lane's tool are settled before the action is looked at, so a bad name or a
  // missing bundle is reported first, even when the action is unknown.
  auto name = required(config_name(params, "name"), "name is required");
  if (!name) return result::fail(name.error());
  auto tool = llm_tool(home);
  if (!tool) return result::fail(tool.error());
  const auto* action = find(params, "action");
  if (is_text(action, "save")) {
    auto model = required(text(params, "model"), "model is required");
    if (!model) return result::fail(model.error());
    // The bound is on the compact text, the same string that becomes the "--config" argument:
    // 65536 bytes pass, 65537 do not.
    const auto* config = find(params, "config");
    if (!config || !config->is_object() || json_forms::compact(*config).size() > 65536)
      return result::fail("config: a bounded JSON object is required");
    const auto saved = saved_configurations(home);
    // A name already in the store is being saved over and skips the rules for new names; otherwise
    // a stored name that breaks them could no longer be updated.
    if (!listed(saved, *name)) {
      auto fresh = new_config_name(params, "name");
      if (!fresh) return result::fail(fresh.error());
      if (auto same = shown_alike(saved, *name, *name))
        return result::fail("name: " + text::debug_quote(*name) + " is the saved configuration " +
                            text::debug_quote(*same) + " in another Unicode form; choose another name");
    }
    return llm(
        {*tool, "configs", "save", *name, "--model", *model, "--config", json_forms::compact(*config)});
  }
  if (is_text(action, "rename")) {
    auto new_name = required(config_name(params, "new_name"), "new_name is required");
    if (!new_name) return result::fail(new_name.error());
    // Renaming to the very same bytes skips the clash tests, which would find the configuration
    // itself, and leaves the outcome to the tool.
    if (*new_name != *name) {
      auto fresh = new_config_name(params, "new_name");
      if (!fresh) return result::fail(fresh.error());
      const auto saved = saved_configurations(home);
      if (listed(saved, *new_name))
        return result::fail("configuration \"" + *new_name + "\" already exists; \"" + *name +
                            "\" was not renamed onto it");
      // The old name is left out of the comparison, so a configuration can be renamed to another
      // Unicode form of its own name, such as from "e" plus U+0301 to U+00E9.
      if (auto same = shown_alike(saved, *new_name, *name))
        return result::fail("configuration " + text::debug_quote(*new_name) + " already exists as " +
                            text::debug_quote(*same) + " in another Unicode form; \"" + *name +
                            "\" was not renamed onto it");
    }
    return llm({*tool, "configs", "rename", *name, *new_name});
  }
  // is_text() has shown `action` to be a string, so it can be read here and used as the tool's
  // subcommand.
  if (is_text(action, "delete") || is_text(action, "default"))
    return llm({*tool, "configs", action->get<std::string>(), *name});
  // The one action run by the configuration's reader instead of the lane tool. That lookup also
  // refuses a name the store does not hold.
  if (is_text(action, "apply")) {
    auto reader = configuration_reader(home, *name);
    if (!reader) return result::fail(reader.error());
    auto apply_flags = flags(params, kConfigurationApply);
    if (!apply_flags) return result::fail(apply_flags.error());
    std::vector<std::string> argv{*reader, "configs", "apply", *name};
    append(argv, *apply_flags);
    return llm(std::move(argv));
  }
  return result::fail("action save|rename|delete|default|apply is required");
}

Result<ToolCommand> settings_set(const fs::path& home, const ordered_json& params) {
  // A missing target, or one that is not a string, means "model". An unknown string matches no
  // branch and reaches the refusal at the end.
  const auto* target_value = find(params, "target");
  const std::string target =
      target_value && target_value->is_string() ? target_value->get<std::string>() : "model";

  if (target == "model") {
    auto model = required(text(params, "model"), "model is required");
    if (!model) return result::fail(model.error());
    // The placement is handed over as it came because it takes part in choosing the script. Its
    // form is checked afterwards through kModelSettings, so a value that is not an object still
    // ends in a refusal.
    const auto* placement = find(params, "gpu_placement");
    auto reader =
        model_reader(home, *model, placement ? std::optional<ordered_json>(*placement) : std::nullopt);
    if (!reader) return result::fail(reader.error());
    auto settings_flags = flags(params, kModelSettings);
    if (!settings_flags) return result::fail(settings_flags.error());
    // Members without a table row are ignored, so a request with nothing but a misspelt setting
    // ends here. Without this test it would become a bare "settings" command that changes nothing.
    if (settings_flags->empty()) return result::fail("no setting given");
    std::vector<std::string> argv{*reader, "settings", *model};
    append(argv, *settings_flags);
    return llm(std::move(argv));
  }

  // These targets differ only in their table and in the message for an empty change. The target is
  // also the subcommand: {"target": "nodes", "remove": "a"} gives "nodes", "--remove", "a".
  struct Section {
    std::string_view target;
    std::span<const FlagRule> table;
    const char* empty;
  };
  static constexpr Section kSections[] = {{"nodes", kNodes, "no node change given"},
                                          {"apis", kApis, "no API change given"},
                                          {"folders", kFolders, "no folder change given"},
                                          {"comfyui", kComfyui, "no ComfyUI change given"}};
  for (const auto& section : kSections) {
    if (section.target != target) continue;
    auto section_flags = flags(params, section.table);
    if (!section_flags) return result::fail(section_flags.error());
    if (section_flags->empty()) return result::fail(section.empty);
    auto tool = llm_tool(home);
    if (!tool) return result::fail(tool.error());
    std::vector<std::string> argv{*tool, target};
    append(argv, *section_flags);
    return llm(std::move(argv));
  }

  // Not a row of kSections, because the subcommand is "clients" and not the target's name, and
  // because a request without a port is passed on instead of refused.
  if (target == "listen") {
    auto tool = llm_tool(home);
    if (!tool) return result::fail(tool.error());
    auto listen_flags = flags(params, kListen);
    if (!listen_flags) return result::fail(listen_flags.error());
    std::vector<std::string> argv{*tool, "clients"};
    append(argv, *listen_flags);
    return llm(std::move(argv));
  }
  if (target == "configurations") return configurations(home, params);
  return result::fail("unknown settings target " + text::debug_quote(target));
}

Result<ToolCommand> components_register(const fs::path& home, const std::optional<fs::path>& repo,
                                        const ordered_json& params) {
  const auto* kind = find(params, "kind");
  if (is_text(kind, "model")) {
    auto gguf = path(params, "gguf");
    if (!gguf) return result::fail(gguf.error());
    auto mlx = path(params, "mlx_manifest");
    if (!mlx) return result::fail(mlx.error());
    const char* exclusive = "MLX manifest and GGUF registration options are mutually exclusive";
    if (*gguf && *mlx) return result::fail(exclusive);
    // Presence counts here, not the value, so even a null kv_bytes beside a manifest is refused.
    // `id` is not listed because both tables accept it.
    if (*mlx && (find(params, "kv_bytes") || find(params, "amd_layers") || find(params, "http_profile")))
      return result::fail(exclusive);
    if (!*gguf && !*mlx) return result::fail("gguf or mlx_manifest (absolute path) is required");
    auto registration = *gguf ? flags(params, kGgufRegistration) : flags(params, kMlxRegistration);
    if (!registration) return result::fail(registration.error());
    auto tool = llm_tool(home);
    if (!tool) return result::fail(tool.error());
    std::vector<std::string> argv{*tool, "add-model"};
    // A GGUF file is the positional argument, and its leading "/" keeps it from reading as an
    // option; a manifest has a flag of its own.
    if (*gguf) {
      argv.push_back(**gguf);
    } else {
      argv.push_back("--mlx-manifest");
      argv.push_back(**mlx);
    }
    append(argv, *registration);
    return llm(std::move(argv));
  }
  if (is_text(kind, "sd-model")) {
    // The type becomes a positional word of the command, so only these three spellings pass. The
    // test also ensures that the later read finds a string.
    const auto* type = find(params, "type");
    if (!is_text(type, "checkpoint") && !is_text(type, "vae") && !is_text(type, "lora"))
      return result::fail("type checkpoint|vae|lora is required");
    auto file = required(path(params, "path"), "path (absolute) is required");
    if (!file) return result::fail(file.error());
    auto tool = script(home, "sd", "native-hip/pimlax_sd_daily.py");
    if (!tool) return result::fail(tool.error());
    return ToolCommand{{*tool, "register", type->get<std::string>(), *file}, std::nullopt, "sd"};
  }
  if (is_text(kind, "bundle")) {
    // The lane goes into the ToolCommand as well as the argv, so it is held to the three lane
    // names and not just to plain text.
    auto lane = required(text(params, "lane"), "lane llm|sd|torch is required");
    if (!lane) return result::fail(lane.error());
    if (*lane != "llm" && *lane != "sd" && *lane != "torch")
      return result::fail("lane llm|sd|torch is required");
    auto name = required(text(params, "name"), "name is required");
    if (!name) return result::fail(name.error());
    auto by = required(text(params, "by"), "by is required");
    if (!by) return result::fail(by.error());
    const auto* action = find(params, "action");
    const bool install = is_text(action, "install");
    // From here on, not `install` means activate; the table, the subcommand and "--home" all
    // depend on that.
    if (!install && !is_text(action, "activate")) return result::fail("action install|activate is required");
    auto bundle_flags = install ? flags(params, kBundleInstall) : flags(params, kBundleActivate);
    if (!bundle_flags) return result::fail(bundle_flags.error());
    auto tool = bundle_tool(repo);
    if (!tool) return result::fail(tool.error());
    std::vector<std::string> argv{
        *tool, install ? "install" : "activate", "--lane", *lane, "--name", *name, "--by", *by};
    if (!install) {
      argv.push_back("--home");
      argv.push_back(path_text(home));
    }
    append(argv, *bundle_flags);
    return ToolCommand{std::move(argv), std::nullopt, *lane};
  }
  return result::fail("kind model|sd-model|bundle is required");
}

// A SHA-256 digest is 32 bytes, so 64 hex digits. Either letter case is accepted, and sd_choices()
// stores the text as it was sent.
bool hex64(const ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Replaces `target` with `bytes` atomically, keeping the old file's mode
// (a new file is 0644 less the umask).
result::Status replace_file(const fs::path& target, const std::string& bytes) {
  mode_t mode = 0644;
  struct stat old_file;
  // st_mode also holds the file type; the mask leaves the permission bits, so 0100600 becomes
  // 0600. When stat() fails, the default mode stands.
  if (::stat(target.c_str(), &old_file) == 0) mode = old_file.st_mode & 07777;
  auto written = durable::write_atomic(target, bytes, mode);
  if (!written) return result::fail(path_text(target) + ": " + written.error().text());
  return {};
}

}  // namespace

// ---- value checks ----

Check integer(const ordered_json& params, std::string_view key) {
  // The whole signed 64-bit range passes, so the text may start with "-", which text() and note()
  // refuse.
  const auto* v = given(params, key);
  if (!v) return absent();
  const auto n = signed64(*v);
  if (!n) return refuse(key, ": an integer is required");
  return value(decimal(*n));
}

Check ranged(const ordered_json& params, std::string_view key, std::int64_t lo, std::int64_t hi,
             std::int64_t step) {
  const auto* v = given(params, key);
  if (!v) return absent();
  const auto n = signed64(*v);
  // The range test must follow the test for a value, because `*n` may only be read when there is
  // one. `step` must not be 0, since the remainder would be undefined.
  if (!n || *n < lo || *n > hi || *n % step != 0)
    return refuse(key, ": an integer " + decimal(lo) + ".." + decimal(hi) + " (multiple of " + decimal(step) +
                           ") is required");
  return value(decimal(*n));
}

Check text(const ordered_json& params, std::string_view key) {
  const auto* v = given(params, key);
  if (!v) return absent();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Refusing a leading "-" keeps the value from reading as an option when it stands alone in the
    // argv. Spaces, slashes and non-ASCII bytes fail plain_byte().
    if (!s.empty() && s.size() <= 255 && s[0] != '-' &&
        std::all_of(s.begin(), s.end(), [](unsigned char c) { return plain_byte(c); }))
      return value(s);
  }
  return refuse(key, ": a plain name is required");
}

Check note(const ordered_json& params, std::string_view key) {
  const auto* v = given(params, key);
  if (!v) return absent();
  // An empty note is accepted and passed on as an empty argument, while a null one adds no flag.
  // The limit of 1000 counts bytes, so non-ASCII text reaches it with fewer characters.
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // A NUL would end the argument early in the child's argv, so the tool
    // would see another value than the one checked here.
    if (s.empty() || (s.size() <= 1000 && s[0] != '-' && s.find('\n') == std::string::npos &&
                      s.find('\0') == std::string::npos))
      return value(s);
  }
  return refuse(key, ": one line of text not starting with '-' is required");
}

Check path(const ordered_json& params, std::string_view key) {
  const auto* v = given(params, key);
  if (!v) return absent();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // An absolute path means the same whatever directory the tool runs in. "/models/../x" is
    // refused for its parent step; spaces and non-ASCII bytes are allowed.
    if (!s.empty() && s[0] == '/' && s.find('\n') == std::string::npos &&
        s.find("/../") == std::string::npos && s.find('\0') == std::string::npos)
      return value(s);
  }
  return refuse(key, ": an absolute path is required");
}

Check relpath(const ordered_json& params, std::string_view key) {
  const auto* v = given(params, key);
  if (!v) return absent();
  if (v->is_string()) {
    const std::string_view s = v->get_ref<const std::string&>();
    bool ok = true;
    std::size_t start = 0;
    // One round for each part between slashes, ending with the part that has none behind it.
    // "a//b", "/a" and "a/" each yield an empty part and are refused; "pins/main.json" yields two
    // good ones.
    for (;;) {
      const auto slash = s.find('/', start);
      const auto part =
          s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // Keeping `ok` in the chain means a later good part cannot undo a bad one. The empty test
      // must come before part[0], which an empty view does not have.
      ok = ok && !part.empty() && part.size() < 256 && part[0] != '-' && part != ".." &&
           std::all_of(part.begin(), part.end(), [](unsigned char c) { return plain_byte(c); });
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (ok) return value(std::string(s));
  }
  return refuse(key, ": a relative path is required");
}

Check config_name(const ordered_json& params, std::string_view key) {
  const auto* v = given(params, key);
  if (!v) return absent();
  if (!v->is_string()) return refuse(key, ": a configuration name is required");
  const auto& s = v->get_ref<const std::string&>();
  // Checked in this order by the application too, before it sends a name: the first fault found
  // is the reason it gives.
  const char* fault = nullptr;
  // Spaces and non-ASCII characters are allowed, unlike in text(), so "My model 2" is a valid
  // name. Each later test runs only while no fault is set, which keeps the first one.
  if (s.empty())
    fault = ": a configuration name cannot be empty";
  else if (configuration_snapshot::character_count(s) > 64)
    fault = ": a configuration name has at most 64 characters";
  else if (s[0] == '-')
    fault = ": a configuration name cannot start with '-'";
  // Scanning bytes is enough, as UTF-8 uses no byte below 0x80 inside a multi-byte character.
  // U+0085 is 0xC2 0x85 and is refused; U+00A0 is 0xC2 0xA0 and passes this step.
  for (std::size_t i = 0; !fault && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls are U+0080..U+009F: 0xC2 then 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) fault = ": a configuration name cannot hold control characters";
  }
  if (!fault && configuration_snapshot::padded_with_white_space(s))
    fault = ": a configuration name cannot start or end with white space";
  if (fault) return refuse(key, fault);
  return value(s);
}

Check new_config_name(const ordered_json& params, std::string_view key) {
  auto checked = config_name(params, key);
  // The rules of config_name() hold for new names too; a refusal or an absent value goes back
  // before the stricter test.
  if (!checked || !*checked) return checked;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new fault kind. The return after the switch covers a value without a case.
  switch (text::shown_name_fault(**checked)) {
    case text::ShownNameFault::none:
      return checked;
    case text::ShownNameFault::bidi_control:
      return refuse(key, ": a configuration name cannot hold bidirectional controls (such as U+202E)");
    case text::ShownNameFault::line_break:
      return refuse(key, ": a configuration name cannot hold line or paragraph separators");
    case text::ShownNameFault::invisible:
      return refuse(key, ": a configuration name needs a visible character");
  }
  return checked;
}

Check http_profile(const ordered_json& params, std::string_view key) {
  // Uses find() and not given(), because null has a meaning here: null and {} both become the
  // argument "{}", while a missing member adds no flag.
  const auto* v = find(params, key);
  if (!v) return absent();
  auto validated = model_http_profile::validate(*v);
  // The validator's messages name the member themselves, so the key is not put in front.
  if (!validated) return result::fail(validated.error());
  return value(validated->is_null() ? "{}" : json_forms::compact(*validated));
}

Check gpu_placement(const ordered_json& params, std::string_view key) {
  // A null is found by find() and refused for not being an object, where given() would have read
  // it as absent. The size limit applies to the compact text.
  const auto* v = find(params, key);
  if (!v) return absent();
  if (v->is_object()) {
    auto compact = json_forms::compact(*v);
    if (compact.size() <= 16384) return value(std::move(compact));
  }
  return refuse(key, " must be a bounded JSON object");
}

result::Result<std::vector<std::string>> flags(const ordered_json& params, std::span<const FlagRule> table) {
  std::vector<std::string> out;
  // The first refusal ends the walk and drops what was collected. Members of `params` without a
  // row go unnoticed here; callers that must refuse them use only_members().
  for (const auto& rule : table) {
    auto checked = rule.check(params, rule.key);
    if (!checked) return result::fail(checked.error());
    if (!*checked) continue;
    // The flag and its value stay separate arguments: {"port": 9000} with kListen gives "--port",
    // "9000".
    out.emplace_back(rule.flag);
    out.push_back(std::move(**checked));
  }
  return out;
}

// ---- scripts and readers ----

Result<std::string> script(const fs::path& home, std::string_view lane, std::string_view relative) {
  // The llm lane's file has no prefix: "llm" reads config.json, "sd" reads sd-config.json.
  const fs::path file = lane == "llm" ? home / "config.json" : home / (std::string(lane) + "-config.json");
  const auto cfg = lifecycle::load(file);
  // load() gives null for a missing or broken file and find() finds nothing in null, so these
  // cases end in the same refusal as a config without a bundle.
  const auto* bundle = find(cfg, "bundle");
  if (!bundle || !bundle->is_string())
    return result::fail("lane " + std::string(lane) + ": no bundle configured");
  return path_text(fs::path(bundle->get<std::string>()) / relative);
}

Result<std::string> model_reader(const fs::path& home, const std::string& model,
                                 const std::optional<ordered_json>& placement) {
  // The catalogue chooses the script; this only turns its path into text for the argv.
  auto reader = catalog::settings_reader(home, model, placement);
  if (!reader) return result::fail(reader.error());
  return path_text(*reader);
}

Result<std::string> configuration_reader(const fs::path& home, const std::string& name) {
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  auto store = catalog::read_json(*root / "configurations.json");
  if (!store) return result::fail(store.error());
  const auto* configurations = find(*store, "configurations");
  // Each lookup depends on the one before, and find() accepts values of the wrong kind, so a store
  // of unexpected shape ends in the refusal below and not in an exception.
  const auto* record = configurations ? find(*configurations, name) : nullptr;
  const auto* model = record ? find(*record, "model") : nullptr;
  const auto* schema = find(*store, "schema");
  // An empty optional is unequal to 1, so a schema that is no integer fails as well. Passing this
  // test also means `record` is not null, which the lines below rely on.
  if (!model || !model->is_string() || !schema || signed64(*schema) != 1 || !schema->is_number_integer())
    return result::fail("configuration model missing");
  // A record of this kind goes to the lane's tool without the catalogue being asked about its
  // model.
  if (is_text(find(*record, "kind"), "comfyui")) return llm_tool(home);
  const auto* settings = find(*record, "settings");
  const auto* placement = settings ? find(*settings, "gpu_placement") : nullptr;
  // The saved placement goes along with the model; a record without one hands over a JSON null.
  return model_reader(home, model->get<std::string>(), placement ? *placement : ordered_json());
}

// ---- the two entry points ----

namespace {

// The command of every op but models.plan, whose refusals are all the
// request's.
Result<ToolCommand> other_command(const fs::path& home, const std::optional<fs::path>& repo,
                                  std::string_view op, const ordered_json& params) {
  // Tested before any builder runs, so another daemon refuses these four ops whatever their params
  // are. The reading ops and calibration.run are not bound to the common daemon.
  if (op == "metal.start" || op == "metal.stop" || op == "settings.set" || op == "components.register")
    if (auto allowed = common_daemon_refusal(home); !allowed) return result::fail(allowed.error());

  if (op == "settings.get") return settings_get(home, params);
  if (op == "metal.status") {
    auto tool = llm_tool(home);
    if (!tool) return result::fail(tool.error());
    return llm({*tool, "metal", "status", "--json"});
  }
  // The listing runs the checkout's tool, yet its ToolCommand carries the llm lane.
  if (op == "components.list") {
    auto tool = bundle_tool(repo);
    if (!tool) return result::fail(tool.error());
    return llm({*tool, "list", "--json"});
  }
  if (op == "calibration.run") return calibration(home, params, false);
  if (op == "calibration.show") return calibration(home, params, true);
  if (op == "metal.start") return metal(home, params, true);
  if (op == "metal.stop") return metal(home, params, false);
  if (op == "settings.set") return settings_set(home, params);
  if (op == "components.register") return components_register(home, repo, params);
  return result::fail(std::string(op) + " is not a settings/components operation");
}

}  // namespace

Result<ToolCommand, Refusal> command(const fs::path& home, const std::optional<fs::path>& repo,
                                     std::string_view op, const ordered_json& request_params) {
  // Params that are not an object count as empty, so builders can walk the members freely and a
  // missing value gets its usual message.
  const ordered_json& params = request_params.is_object() ? request_params : empty_object();
  if (op == "models.plan") return models_plan(home, params);
  auto built = other_command(home, repo, op, params);
  if (!built) return result::Failure<Refusal>{Refusal{built.error()}};
  return std::move(built).value();
}

Result<std::vector<std::string>> sd_choices(const fs::path& home, const ordered_json& request_params) {
  const fs::path file = home / "sd-config.json";
  // A missing or broken file loads as null and fails the schema test, so sd-config.json is never
  // created from nothing here.
  ordered_json choices = lifecycle::load(file);
  // Points into `choices`, which the loop below changes. ordered_json keeps its members in a
  // vector, so adding or removing one can move them; the pointer must not be used after the schema
  // test.
  const auto* schema = find(choices, "schema");
  if (!choices.is_object() || !schema || !schema->is_number_integer() || signed64(*schema) != 1)
    return result::fail("sd-config.json: schema 1 required");

  const ordered_json& params = request_params.is_object() ? request_params : empty_object();
  std::vector<std::string> applied;
  // Changes gather in the copy in memory. A bad member returns before the write at the end, so a
  // request is applied as a whole or not at all.
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& name = it.key();
    const ordered_json& v = it.value();
    // These members are accepted but are no choice: a request holding nothing else ends in the "no
    // SD choice given" refusal.
    if (name == "by" || name == "target") continue;
    bool ok = false;
    if (name == "model" && hex64(v)) {
      choices["model"] = v;
      // Set only where a member's name and value both fit. A null is taken for `vae` alone; for
      // `model` or `speed` it matches no branch.
      ok = true;
    } else if (name == "vae" && v.is_null()) {
      json_forms::swap_remove(choices, "vae");
      ok = true;
    } else if (name == "vae" && hex64(v)) {
      choices["vae"] = v;
      ok = true;
    } else if (name == "speed" && (is_text(&v, "quality") || is_text(&v, "fast"))) {
      choices["speed"] = v;
      ok = true;
    }
    // An unknown member and a known one with a bad value both end here and share one message.
    if (!ok) return result::fail(name + ": model/vae = SHA-256 (vae null removes it), speed = quality|fast");
    applied.push_back(name);
  }
  if (applied.empty()) return result::fail("no SD choice given");

  // The whole document is written back, so members not named in the request keep their values. The
  // applied names are returned only once the file has been replaced.
  if (auto replaced = replace_file(file, json_forms::pretty(choices) + "\n"); !replaced)
    return result::fail(replaced.error());
  return applied;
}

}  // namespace writes
