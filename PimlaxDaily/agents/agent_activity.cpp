#include "agents/agent_activity.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"

using nlohmann::json;

namespace {

// Cancelled operations end with this code.
constexpr std::int64_t cancelledCode = 4;
// The code shown for an operation that ended without a readable exit code
// (the service writes "rc": null for a worker ended by a signal, one
// re-adopted after a restart, or one that never started).
constexpr std::int64_t unknownCode = -1;

bool qualifies(const std::string& op, const json& start) {
  if (op == "calibration.run") return true;
  if (op != "settings.set") return false;
  const auto argv = start.find("argv");
  if (argv == start.end() || !argv->is_array()) return false;
  // A list holding anything but strings reads as the empty list.
  if (!std::all_of(argv->begin(), argv->end(), [](const json& a) { return a.is_string(); })) return false;
  return std::any_of(argv->begin(), argv->end(), [](const json& a) { return a == "--profile"; });
}

}  // namespace

std::vector<AgentActivity> AgentActivity::parse(std::string_view journal, std::size_t limit) {
  std::vector<json> starts;
  std::map<std::string, json> ends;
  std::set<std::string> cancelRequested;

  std::size_t from = 0;
  while (from < journal.size()) {
    std::size_t to = journal.find('\n', from);
    if (to == std::string_view::npos) to = journal.size();
    const std::string_view line = journal.substr(from, to - from);
    from = to + 1;
    if (line.empty()) continue;
    json record = records::parseOutsideJSON(line);
    if (record.is_discarded() || !record.is_object()) continue;
    const auto id = records::textAt(record, "op_id");
    if (!id) continue;
    const auto kind = records::textAt(record, "kind");
    if (!kind) continue;
    if (*kind == "op-end") {
      ends[*id] = std::move(record);
    } else if (*kind == "cancel-requested") {
      cancelRequested.insert(*id);
    } else if (*kind == "op-start") {
      const auto op = records::textAt(record, "op");
      if (op && qualifies(*op, record)) starts.push_back(std::move(record));
    }
  }

  std::vector<AgentActivity> out;
  const std::size_t kept = std::min(limit, starts.size());
  out.reserve(kept);
  for (auto it = starts.rbegin(); it != starts.rbegin() + static_cast<std::ptrdiff_t>(kept); ++it) {
    const json& start = *it;
    AgentActivity activity;
    activity.id = *records::textAt(start, "op_id");
    activity.kind = *records::textAt(start, "op") == "calibration.run" ? "calibration" : "adoption";
    activity.model = records::textAt(start, "model");
    activity.by = records::textAt(start, "by");
    activity.log = records::textAt(start, "log");
    activity.at = records::numberAt(start, "at");
    const auto end = ends.find(activity.id);
    if (end != ends.end()) {
      // An end record with "at" decides it, also when that is no number.
      if (end->second.contains("at")) activity.at = records::numberAt(end->second, "at");
      const auto rc = end->second.find("rc");
      std::optional<std::int64_t> code;
      if (rc != end->second.end()) code = records::exactInteger(*rc);
      activity.rc = code.value_or(unknownCode);
      const bool asked = cancelRequested.contains(activity.id);
      // An ended operation without a readable code after a cancel request
      // was most likely ended by that request.
      activity.cancelled = asked && (!code || *code == cancelledCode);
    }
    out.push_back(std::move(activity));
  }
  return out;
}
