/*
 * Ties each speculative mode and draft device to its word. Writing and reading go through the same
 * two tables, so the two directions cannot drift apart.
 */
#include "placement/draft_words.h"

#include <array>
#include <utility>

namespace {

// A new mode needs a row here and a larger count; without the row its wireName is empty and its
// word is not recognised.
constexpr std::array<std::pair<SpeculativeMode, std::string_view>, 3> modeWords{{
    {SpeculativeMode::off, "off"},
    {SpeculativeMode::metalDflash2, "metal_dflash2"},
    {SpeculativeMode::glmMtp, "glm_mtp"},
}};

// `auto` is a C++ keyword, so the case is `automatic`; its word stays "auto".
constexpr std::array<std::pair<DraftDevice, std::string_view>, 3> deviceWords{{
    {DraftDevice::automatic, "auto"},
    {DraftDevice::amd, "amd"},
    {DraftDevice::metal, "metal"},
}};

// The view returned points at a string literal in the table, so it outlives the call. A value
// without a row gives an empty view.
template <class Enum, std::size_t N>
std::string_view wordOf(const std::array<std::pair<Enum, std::string_view>, N>& words, Enum value) {
  for (const auto& [e, word] : words)
    if (e == value) return word;
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> named(const std::array<std::pair<Enum, std::string_view>, N>& words,
                          std::string_view word) {
  for (const auto& [e, w] : words)
    if (w == word) return e;
  return std::nullopt;
}

}  // namespace

std::string_view wireName(SpeculativeMode mode) { return wordOf(modeWords, mode); }
std::string_view wireName(DraftDevice device) { return wordOf(deviceWords, device); }

std::optional<SpeculativeMode> speculativeModeNamed(std::string_view word) { return named(modeWords, word); }
std::optional<DraftDevice> draftDeviceNamed(std::string_view word) { return named(deviceWords, word); }
