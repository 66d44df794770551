#pragma once
// Which engine serves a language model: the runtime's native llama.cpp
// servers ("llama") or, on an R9700 controller, vLLM on the torch lane
// ("vllm"). vLLM is offered only for a model with a validated route in the
// model home's "engines.json"; the per-model choice is the "engine" key of
// "settings.json". Before a vLLM load the installed files are checked
// against the route again, and the two torch-lane command lines are built.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engines {

using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using result::Result;

// The model's valid route of "engines.json", no route (no file, no entry),
// or why the file or the entry is not acceptable.
Result<std::optional<ordered_json>> vllm_route(const fs::path& home, const std::string& model);

// The home's own configuration loads, names no runtime family and is not
// Metal-only.
bool r9700_controller(const fs::path& home);

// The model home's "settings.json" object; a missing file is empty.
Result<ordered_json> settings(const fs::path& home);

// The model's saved "engine" text, "auto" when none is saved.
Result<std::string> saved(const fs::path& home, const std::string& model);

// "llama" or "vllm": the saved configuration's engine when it names one,
// else the model's saved engine.
Result<std::string> resolved(const fs::path& home, const std::string& model,
                             const std::optional<std::string>& configuration);

// "llama", then "vllm" when this home may serve the model through a route.
std::vector<std::string> available(const fs::path& home, const std::string& model);

// Sets the model's "engine" in "settings.json" to "auto", "llama" or "vllm".
result::Status set(const fs::path& home, const std::string& model, const std::optional<std::string>& engine);

// The path when the value is text naming an existing directory by an
// absolute path.
std::optional<fs::path> abs_dir(const ordered_json& value);

// How models.list shows a catalogue entry: its "engines" (available words)
// and "engine" (saved choice, null when it cannot be read), overwritten in
// place or appended.
void list_choices(const fs::path& home, ordered_json& entry);
// The same with the home's settings read once beforehand (`settings` as
// settings() gave them), so that a whole list reads the file once.
void list_choices(const fs::path& home, const Result<ordered_json>& settings, ordered_json& entry);

// The snapshot of a saved configuration that may be loaded through vLLM on
// the given R9700 of the current provider.
Result<ordered_json> load_configuration(const fs::path& home, const std::string& configuration,
                                        const std::string& model, const std::string& device_id,
                                        std::uint64_t provider_registry_id, const std::string& boot);

using Argv = std::vector<std::string>;

// The torch lane's two stages of a vLLM load: bring the lane up, then start
// vLLM with the pinned files.
struct Stages {
  Argv first;
  Argv second;
};

// Checks the device, the installed bundle, the pinned files, the model file
// and the context against the route, then builds both stages. Without a
// snapshot the context comes from the model's settings.
Result<Stages> vllm_stages_with_configuration(const fs::path& home, const std::string& model,
                                              const ordered_json& route, const std::string& device_id,
                                              const std::optional<ordered_json>& snapshot);

}  // namespace engines
