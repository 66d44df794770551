/*
 * Turns configurations and their parts into what is saved and matches their GPUs against connected
 * devices. One engine table serves both directions of the raw text, so writing and reading back
 * can't drift apart. The saved object takes its form from whether image settings are present, and
 * missing GPUs are worked out through the same matching that pairs saved ids with devices.
 */
#include "configs/configuration.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "configs/settings_objects.h"
#include "unicode/shown_names.h"

namespace {

using nlohmann::json;

constexpr std::pair<ComfyEngine, std::string_view> engines[] = {{ComfyEngine::sd15, "sd15"},
                                                                {ComfyEngine::qwenImage, "qwen-image"},
                                                                {ComfyEngine::torch, "torch-comfyui"}};

}  // namespace

std::string_view wireName(ComfyEngine engine) {
  for (const auto& [e, raw] : engines)
    if (e == engine) return raw;
  // Reached only by a value outside the table; the hash then works on an empty text.
  return {};
}

std::optional<ComfyEngine> comfyEngineNamed(std::string_view raw) {
  for (const auto& [e, text] : engines)
    if (text == raw) return e;
  return std::nullopt;
}

std::string_view wireName(Configuration::Kind kind) {
  return kind == Configuration::Kind::llm ? "llm" : "comfyui";
}

json ComfySettings::settingsObject() const {
  if (engine != ComfyEngine::sd15) return json::object();
  // An absent checkpoint is written as an empty string, an absent vae as null.
  return {{"checkpoint", checkpoint.value_or("")}, {"vae", vae ? json(*vae) : json()}, {"speed", speed}};
}

std::string Configuration::shownName() const { return unicode::shownAsHeld(name); }

std::map<std::string, GPUDevice> Configuration::matching(const std::vector<GPUDevice>& present) const {
  std::vector<GPUDevice::Identity> saved;
  saved.reserve(gpus.size());
  for (const auto& gpu : gpus) saved.emplace_back(gpu.device_id, gpu.backend);
  return GPUDevice::matching(saved, present);
}

std::vector<std::string> Configuration::missing(const std::vector<GPUDevice>& present) const {
  // Every saved GPU present under its own id, as most are: matched as they stand, and nothing of
  // the devices copied (the configurations' list asks this of each of thousands at every read).
  if (std::all_of(gpus.begin(), gpus.end(), [&present](const ConfigGPU& gpu) {
        // Only ids are compared here; one GPU without its id present sends the whole list through
        // the matching below.
        return std::any_of(present.begin(), present.end(),
                           [&gpu](const GPUDevice& device) { return device.device_id == gpu.device_id; });
      }))
    return {};
  const auto matched = matching(present);
  std::vector<std::string> names;
  for (const auto& gpu : gpus)
    if (!matched.count(gpu.device_id)) names.push_back(gpu.name);
  return names;
}

json Configuration::object() const {
  json gpuList = json::array();
  for (const auto& gpu : gpus) gpuList.push_back(gpu.encoded());
  // Image settings decide the kind: the tool keys its image handling on it.
  if (comfy)
    return {{"kind", "comfyui"},
            {"settings", comfy->settingsObject()},
            {"gpus", std::move(gpuList)},
            {"i2p_autostart", comfy->i2pAutostart}};
  return {{"kind", wireName(kind)}, {"settings", configObject(settings)}, {"gpus", std::move(gpuList)}};
}
