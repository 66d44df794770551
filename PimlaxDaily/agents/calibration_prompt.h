#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "placement/draft_words.h"

// The text that sets a coding agent to calibrate one model under one
// configuration through the MCP server. Fixed texts in both languages (no
// table lookup): only the model id, the Context, the placement text and the
// mode's raw value vary. No line feed at the end.
std::string calibrationAgentPrompt(std::string_view model, std::int64_t contextTokens,
                                   std::string_view placement, SpeculativeMode speculativeMode,
                                   bool japanese);
