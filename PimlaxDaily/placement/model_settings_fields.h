#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/model_settings.h"

// Every field of per-model settings in declaration order, under the field's
// own name, as JSON: what the tools print settings as, and what they compare
// to tell which fields an edit changed.
std::vector<std::pair<std::string, nlohmann::json>> settingsFields(const ModelSettings& settings);

// The fields whose values differ between `before` and `after`, in field order.
std::vector<std::pair<std::string, nlohmann::json>> changedSettingsFields(const ModelSettings& before,
                                                                          const ModelSettings& after);
