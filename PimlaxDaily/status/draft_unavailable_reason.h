#pragma once

#include <string>

#include "placement/draft_capability.h"
#include "placement/model_settings.h"

// Why the capability does not support the settings' speculative mode, in the
// language shown now; meaningful only when `supports` is false.
std::string unavailableReason(const SpeculativeCapability& capability, const ModelSettings& settings);
