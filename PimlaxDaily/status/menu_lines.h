#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "status/daily_status.h"

// What the menu-bar menu shows of a status, or of the lack of one: the first
// problem, a fixed number of summary slots and the API while healthy.
struct MenuLines {
  static constexpr std::size_t summarySlots = 4;

  std::string problem;
  std::vector<std::string> summary;  // always summarySlots entries
  std::optional<std::string> api;

  explicit MenuLines(const std::optional<DailyStatus>& status);

  friend bool operator==(const MenuLines&, const MenuLines&) = default;
};
