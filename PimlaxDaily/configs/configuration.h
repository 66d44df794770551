#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "configs/config_gpu.h"
#include "placement/gpu_device.h"
#include "placement/model_settings.h"

// The image engine of an image-generation configuration; its raw text is
// also the configuration's model.
enum class ComfyEngine { sd15, qwenImage, torch };

std::string_view wireName(ComfyEngine engine);
// Exact match of a raw text; none for any other text.
std::optional<ComfyEngine> comfyEngineNamed(std::string_view raw);

template <>
struct std::hash<ComfyEngine> {
  std::size_t operator()(ComfyEngine engine) const noexcept {
    return std::hash<std::string_view>()(wireName(engine));
  }
};

// The image settings of a configuration.
struct ComfySettings {
  ComfyEngine engine = ComfyEngine::sd15;
  std::optional<std::string> checkpoint;
  std::optional<std::string> vae;
  std::string speed = "quality";
  bool i2pAutostart = false;

  ComfySettings(ComfyEngine imageEngine, std::optional<std::string> checkpointName = std::nullopt,
                std::optional<std::string> vaeName = std::nullopt, std::string speedName = "quality",
                bool autostart = false)
      : engine(imageEngine),
        checkpoint(std::move(checkpointName)),
        vae(std::move(vaeName)),
        speed(std::move(speedName)),
        i2pAutostart(autostart) {}

  // What the tool saves for the engine: only sd15 has choices to keep.
  nlohmann::json settingsObject() const;

  friend bool operator==(const ComfySettings&, const ComfySettings&) = default;
};

// One named way of loading a model: its GPUs and either load settings or
// image settings.
struct Configuration {
  enum class Kind { llm, comfyui };

  std::string name;  // unique within a store
  std::string model;
  Kind kind = Kind::llm;
  ModelSettings settings;  // the placeholder for an image-generation configuration
  std::vector<ConfigGPU> gpus;
  std::optional<ComfySettings> comfy;
  std::optional<std::string> id;  // given by the runtime tool
  // Why the saved form cannot be used (a value of the wrong type or out of range), in the file's
  // own member names; its settings are then the placeholder's.
  std::optional<std::string> fault;

  Configuration(std::string configurationName, std::string modelId, Kind configurationKind,
                ModelSettings loadSettings, std::vector<ConfigGPU> gpuList,
                std::optional<ComfySettings> imageSettings = std::nullopt,
                std::optional<std::string> toolId = std::nullopt)
      : name(std::move(configurationName)),
        model(std::move(modelId)),
        kind(configurationKind),
        settings(std::move(loadSettings)),
        gpus(std::move(gpuList)),
        comfy(std::move(imageSettings)),
        id(std::move(toolId)) {}

  // The connected devices that stand for this configuration's GPUs, keyed by
  // the saved device ids.
  std::map<std::string, GPUDevice> matching(const std::vector<GPUDevice>& present) const;
  // Names of the GPUs without a connected device, in the configuration's order.
  std::vector<std::string> missing(const std::vector<GPUDevice>& present) const;

  // The object saved beside the name and the model (which it leaves out).
  nlohmann::json object() const;
  // The name as every screen shows it: a hand-edited file may hold one that an override would
  // reorder or that draws nothing. What is sent and saved stays `name`.
  std::string shownName() const;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

std::string_view wireName(Configuration::Kind kind);
