#pragma once
// Settings, components, Metal, plan and calibration ops turned into exactly
// one checked run of the runtime tool, and the one settings file the service
// writes itself (the SD lane's choices). Nothing unchecked reaches a command
// line: every request value passes one of the value checks below first.

#include "base/result.h"

// ToolCommand holds a JSON value, so the full type is needed here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace writes {

using ordered_json = nlohmann::ordered_json;

// One run of a lane's tool: the script path and its arguments (the
// interpreter is the caller's), the Metal configuration snapshot when one is
// handed over, and the lane that runs and journals it.
struct ToolCommand {
  std::vector<std::string> argv;
  std::optional<ordered_json> snapshot;
  std::string lane;
};

// Why no command is built: the request's own fault (its parameters, an
// unknown model), or the home's, whose files could not be read or used.
struct Refusal {
  std::string text;
  bool home = false;
};

result::Result<ToolCommand, Refusal> command(const std::filesystem::path& home,
                                             const std::optional<std::filesystem::path>& repo,
                                             std::string_view op, const ordered_json& params);

// Rewrites "sd-config.json" with the image lane's "model", "vae" and "speed"
// choices; the names applied, in request order.
result::Result<std::vector<std::string>> sd_choices(const std::filesystem::path& home,
                                                    const ordered_json& params);

// A lane's tool script: the bundle of the lane's configuration file joined
// with `relative`.
result::Result<std::string> script(const std::filesystem::path& home, std::string_view lane,
                                   std::string_view relative);
// The settings reader of a model, qualified for `placement` (else the stored
// one).
result::Result<std::string> model_reader(const std::filesystem::path& home, const std::string& model,
                                         const std::optional<ordered_json>& placement);
// The reader of a saved configuration's model.
result::Result<std::string> configuration_reader(const std::filesystem::path& home, const std::string& name);

// ---- value checks: absent (nullopt), the command-line text, or a refusal ----

using Check = result::Result<std::optional<std::string>>;
using CheckFn = Check (*)(const ordered_json& params, std::string_view key);

Check integer(const ordered_json& params, std::string_view key);
Check ranged(const ordered_json& params, std::string_view key, std::int64_t lo, std::int64_t hi,
             std::int64_t step);
Check text(const ordered_json& params, std::string_view key);
Check note(const ordered_json& params, std::string_view key);
Check path(const ordered_json& params, std::string_view key);
Check relpath(const ordered_json& params, std::string_view key);
Check config_name(const ordered_json& params, std::string_view key);
// A name a configuration is about to get (saved anew, or renamed to): `config_name`, and it must
// show as what it holds (`text::shown_name_fault`). Names already saved are only named by
// `config_name`, so that one saved before stays reachable to rename or delete.
Check new_config_name(const ordered_json& params, std::string_view key);
Check http_profile(const ordered_json& params, std::string_view key);
Check gpu_placement(const ordered_json& params, std::string_view key);

struct FlagRule {
  std::string_view key;
  std::string_view flag;
  CheckFn check;
};

// Flag/value pairs in table order (never request order), or the first
// refusal.
result::Result<std::vector<std::string>> flags(const ordered_json& params, std::span<const FlagRule> table);

}  // namespace writes
