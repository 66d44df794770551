#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "placement/speculative_words.h"

// The shown names of the speculative-decoding choices, in the UI language of
// the moment they are asked for.

// DraftDevice.label.
std::string label(DraftDevice device);

// The label of a raw speculative mode: absent for absent, "不明" for a word
// that is no mode.
std::optional<std::string> speculativeModeLabel(std::optional<std::string_view> raw);
