#pragma once

#include <nlohmann/json_fwd.hpp>

#include "placement/model_settings.h"

// What a named configuration does with a model's load settings: the object it
// saves, laying saved settings over a plan's, and the settings carried by an
// image-generation configuration.

// The settings object of a language-model configuration. Optional members
// are written only where the runtime tool must see them (see the .cpp).
nlohmann::json configObject(const ModelSettings& settings);

// `applied` laid over `base`: the layers, limits, placements, speculation and
// Context come from `applied`; the Mac-GPU facts and the HTTP profile stay the
// base's; the power limit is the applied one only when it was set there.
ModelSettings applying(const ModelSettings& base, const ModelSettings& applied);

// The settings of every image-generation configuration. Made once, at its
// first use, so its texts keep the language shown at that moment.
const ModelSettings& placeholder();
