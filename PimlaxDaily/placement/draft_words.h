#pragma once

#include <optional>
#include <string_view>

// The speculative-decoding choices of a model's settings. Their words are the
// JSON and command-line forms; reading one matches a word exactly.
enum class SpeculativeMode { off, metalDflash2, glmMtp };
enum class DraftDevice { automatic, amd, metal };

std::string_view wireName(SpeculativeMode mode);
std::string_view wireName(DraftDevice device);

std::optional<SpeculativeMode> speculativeModeNamed(std::string_view word);
std::optional<DraftDevice> draftDeviceNamed(std::string_view word);
