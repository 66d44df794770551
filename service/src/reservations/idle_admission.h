#pragma once
// Idle admission: proof that no control daemon sharing a model home uses a
// target GPU.

#include "base/result.h"
#include "store/journal_indexes.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace calibration_reservation {

using ordered_json = nlohmann::ordered_json;

// The child directories of `dir` (links not followed) in listing order;
// none when `dir` does not exist. An entry removed while it is listed is
// none either; an error names the path it concerns.
result::Result<std::vector<std::filesystem::path>> children(const std::filesystem::path& dir);

// Proves that no control daemon sharing `model_home` uses a target GPU: no
// admitted Load in flight in any controller's journal, no operation lock
// held in any scope, no lane session with a model loaded on a target. A
// "session.json" instance tagged `except_tag` is the one being replaced and
// does not count. Reads only; the caller holds its Guard.
//
// The operation journals are read through `journals` when given: the
// caller's own journal from its live index, the others from the indexes it
// keeps of them. Without it each is opened afresh.
struct Journals {
  const journal::Journal& own;
  journal::Indexes& others;
};
// Why the targets were not shown idle: what was found in use or
// inconsistent, or (`unreadable`) a file that could not be read, which
// proves nothing either way.
struct NotIdle {
  std::string text;
  bool unreadable = false;
};
result::Result<void, NotIdle> require_idle_except(const std::filesystem::path& model_home,
                                                  const std::vector<std::string>& device_ids,
                                                  std::string_view registry_text,
                                                  const ordered_json& except_tag,
                                                  const Journals* journals = nullptr);

}  // namespace calibration_reservation
