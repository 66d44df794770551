/*
 * Shared steps of the op bodies, which turn a failed check or journal write into a refusal with an
 * error code, so that a body can pass it on as its own outcome.
 */
#include "ops/op.h"

#include "base/text.h"
#include "commands/lifecycle.h"

#include <vector>

namespace op {

using protocol::ErrorCode;

// weak_from_this().lock() yields null for a record no handle owns, where shared_from_this() would
// throw.
DaemonHandle handle_of(const Call& call) {
  return call.shared ? call.shared->weak_from_this().lock() : nullptr;
}

Check not_in_flight(const Daemon& daemon) {
  if (daemon.journal.in_flight())
    return refuse(ErrorCode::OPERATION_IN_PROGRESS, "another operation is in progress");
  return {};
}

Check lane_writer(const std::filesystem::path& daemon_dir, std::string_view lane,
                  const std::optional<std::string>& by) {
  // An owner entry is one name or an array of names; other values are skipped. With ["a", "b"], a
  // caller "b" passes, while "c" or a missing name is refused. Content that is not an object
  // leaves the lane without an owner, which refuses everyone.
  const ordered_json owners = lifecycle::load(daemon_dir / "owners.json");
  std::vector<std::string> writers;
  if (owners.is_object()) {
    auto entry = owners.find(std::string(lane));
    if (entry != owners.end()) {
      if (entry->is_string()) {
        writers.push_back(entry->get<std::string>());
      } else if (entry->is_array()) {
        for (const auto& w : *entry)
          if (w.is_string()) writers.push_back(w.get<std::string>());
      }
    }
  }
  const std::string name(lane);
  if (writers.empty())
    return refuse(ErrorCode::SETTING_UNSUPPORTED, "no owner for lane " + name + " in owners.json (operator)");
  for (const auto& w : writers)
    if (by && *by == w) return {};
  return refuse(ErrorCode::SETTING_UNSUPPORTED, "lane " + name + " is written by " +
                                                    text::list_text(writers) + "; " +
                                                    text::optional_text(by) + " may only request it");
}

std::optional<std::string> text_param(const ordered_json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  // A number or null is treated as absent, so a caller that must refuse such values has to look at
  // the raw parameter.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Outcome append(Daemon& daemon, std::string_view kind, ordered_json fields) {
  auto record = daemon.journal.append(kind, std::move(fields));
  if (!record) return refuse(ErrorCode::NOT_READY, record.error());
  return std::move(record).value();
}

}  // namespace op
