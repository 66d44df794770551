#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/draft_words.h"
#include "placement/gpu_placement_request.h"

struct PlacementPlan;

// The load settings of one language model: layers, Context, token limit,
// power, placements, speculative decoding, Metal level and the state of its
// HTTP profile. Read from the per-model settings object and sent to the
// runtime tool as the argument list of its `settings` command.
class ModelSettings {
 public:
  std::int64_t amdLayers = 0;
  std::optional<std::int64_t> amdLayersMin;
  std::optional<std::int64_t> amdLayersMax;
  std::int64_t defaultMaxTokens = 0;

 private:
  // Behind a setter: assigning the power limit always marks it as set.
  std::int64_t powerW_ = 0;

 public:
  bool powerWSet = true;
  std::optional<GPUPlacementRequest> contextPlacement;
  bool contextPlacementEdited = false;  // send it even when now absent
  std::optional<GPUPlacementRequest> gpuPlacement;
  bool gpuPlacementEdited = false;  // send it even when now absent
  bool metal = false;               // runs on the Mac GPU; never read from the object
  SpeculativeMode speculativeMode = SpeculativeMode::off;
  DraftDevice draftDevice = DraftDevice::metal;
  std::int64_t contextTokens = 32768;
  std::string metalLevel = "high";
  std::vector<std::string> metalLevels{"high"};
  bool metalLevelSet = false;
  std::string httpProfileJSON;  // formatted profile, empty when none
  std::optional<bool> httpProfileBindingMatches;
  std::string httpProfileVersionSummary;  // localised when the record is made
  std::vector<std::string> httpProfileChanges;

  // Every other field takes its default (the power limit counts as set).
  ModelSettings(std::int64_t amdLayers, std::optional<std::int64_t> amdLayersMin,
                std::optional<std::int64_t> amdLayersMax, std::int64_t defaultMaxTokens, std::int64_t powerW);

  // The per-model settings object; none when it is rejected (not an object,
  // no "default_max_tokens", a bad "power_w", an unknown word, a placement
  // that does not decode). Numbers are read through their integer value,
  // true as 1, and held at the 64-bit limits.
  static std::optional<ModelSettings> make(const nlohmann::json& object);
  // Why `make` rejects the object, member first ("default_max_tokens: not an integer"); none when
  // it accepts it.
  static std::optional<std::string> fault(const nlohmann::json& object);

  // The settings a new draft of the plan's model starts from: the saved ones,
  // with the largest fitting layer count when the whole model does not fit,
  // and the Context the plan's policy gives for the selected GPUs.
  static ModelSettings initial(const PlacementPlan& plan);

  std::int64_t powerW() const { return powerW_; }
  void setPowerW(std::int64_t watts) {
    powerW_ = watts;
    powerWSet = true;
  }

  // The runtime tool's `settings` command line for the model; `split` allows
  // the classic two-GPU split to be sent.
  std::vector<std::string> arguments(std::string_view model, bool split) const;

  friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};
