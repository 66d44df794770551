#pragma once
// A model's HTTP profile ({"version": 1} with optional "generation", "chat"
// and "compatibility" sections), checked before it reaches the runtime tool.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

namespace model_http_profile {

// Null for no profile (null or {}), the profile unchanged, or the refusal.
result::Result<nlohmann::ordered_json> validate(const nlohmann::ordered_json& profile);

}  // namespace model_http_profile
