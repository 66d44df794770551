#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One calibration run or profile adoption as the service's journal tells it.
struct AgentActivity {
  std::string id;            // the operation's "op_id"
  std::optional<double> at;  // seconds since 1970
  std::string kind;          // "calibration" or "adoption"
  std::optional<std::string> model;
  std::optional<std::string> by;   // the writer that asked for it
  std::optional<std::int64_t> rc;  // absent while the operation runs
  std::optional<std::string> log;
  bool cancelled = false;

  // The newest `limit` qualifying operations of the journal, newest first
  // (in reverse journal order; dates are not compared). Unreadable lines are
  // skipped.
  static std::vector<AgentActivity> parse(std::string_view journal, std::size_t limit);

  friend bool operator==(const AgentActivity&, const AgentActivity&) = default;
};
