#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The choices offered for a model's default output-token limit. -1 stands for
// "whatever context remains".
namespace pages {

inline const std::vector<std::int64_t> maxTokenSteps{-1, 512, 1024, 2048, 4096, 8192, 16384, 32767};

// Without a limit (absent, 0 or less) the eight steps; otherwise the steps
// from 1 below the limit, a quarter and a half of it (when at least 1) and the
// limit itself, ascending, without duplicates.
std::vector<std::int64_t> maxTokenStepsCapped(std::optional<std::int64_t> limit);

}  // namespace pages
