#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "placement/draft_words.h"

// The shown names of the speculative-decoding choices, in the UI language of
// the moment they are asked for.

// The shown name of a draft device.
std::string label(DraftDevice device);

// The label of a raw speculative mode: absent for absent, "不明" for a word
// that is no mode.
std::optional<std::string> speculativeModeLabel(std::optional<std::string_view> raw);
