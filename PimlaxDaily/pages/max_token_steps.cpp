/*
 * Builds the ascending list of output-token choices that fits under a model's limit.
 */
#include "pages/max_token_steps.h"

#include <algorithm>

namespace pages {

std::vector<std::int64_t> maxTokenStepsCapped(std::optional<std::int64_t> limit) {
  if (!limit || *limit <= 0) return maxTokenSteps;
  std::vector<std::int64_t> out;
  for (std::int64_t step : maxTokenSteps)
    if (step >= 1 && step < *limit) out.push_back(step);
  // A limit of 3 gives 0 and 1, and the 0 is dropped; 8192 repeats 2048 and 4096, so duplicates go
  // after sorting.
  for (std::int64_t part : {*limit / 4, *limit / 2})
    if (part >= 1) out.push_back(part);
  out.push_back(*limit);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace pages
