#include "store/daily_model.h"

#include <string_view>

std::optional<std::string> DailyModel::selectedConfig() const {
  constexpr std::string_view prefix = "◆config:";
  if (!selection_ || !std::string_view(*selection_).starts_with(prefix)) return std::nullopt;
  return selection_->substr(prefix.size());
}

bool DailyModel::isComfy(const std::string& name) const {
  const auto found = configs_.configurations.find(name);
  return found != configs_.configurations.end() && found->second.kind == Configuration::Kind::comfyui;
}
