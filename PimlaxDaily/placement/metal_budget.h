#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/expected.h"

// The Mac GPU's memory budget, recorded in the daily home for the runtime
// tool. No instances.
namespace MetalBudget {

inline constexpr std::string_view file = "metal-budget.json";
inline constexpr std::uint64_t workReserve = 4294967296;  // 4 GiB

// Which step failed and the system's reason ("create temporary file: Not a
// directory").
struct Failure {
  std::string text;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Writes <home>/metal-budget.json ({"metal_budget_bytes", "metal_work_reserve_bytes",
// "schema": 1}, sorted and compact) through a synced temporary sibling.
// False when the file already holds those values and was left alone.
Expected<bool, Failure> record(const std::filesystem::path& home, std::uint64_t budget);

// The recommended working-set size of the system's default Metal device:
// 0 on this platform, which has none.
std::uint64_t recommendedWorkingSetSize();
// Puts another source of that size in place (for tests of its callers); an
// empty function restores the platform's.
void setWorkingSetSizeSource(std::function<std::uint64_t()> source);

}  // namespace MetalBudget
