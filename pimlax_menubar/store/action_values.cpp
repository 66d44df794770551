#include "store/action_values.h"

#include <cmath>
#include <cstdint>

#include "image/image_runs.h"
#include "l10n/localized.h"

namespace store {

std::string refusalText(const CommandResult& result) {
  std::string last = lastNonEmptyLine(result.output);
  return last.empty() ? l10n::L("保存できません") : last;
}

nlohmann::json seconds(double value) {
  return value == std::floor(value) ? nlohmann::json(std::int64_t(value)) : nlohmann::json(value);
}

}  // namespace store
