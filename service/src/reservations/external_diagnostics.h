#pragma once
// The five "diagnostics." ops of an external diagnostic tool: who may run
// them, and their run on the reservation store under the reservation guard,
// with the rules of diagnostic_reservation checked on what they hand over.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace external_diagnostics {

using ordered_json = nlohmann::ordered_json;

// The writer named by "by" when <daemon dir>/owners.json designates it under
// "external_diagnostics".
result::Result<std::string> authorize(const std::filesystem::path& daemon_dir, const ordered_json& params);

// Runs one diagnostic op on the reservation store of `model_home` and answers
// with the live reservations. `boot` is the machine's boot identity,
// `registry_text` a registry snapshot (used by reserve, resolve and
// reconcile), `writer` what `authorize` returned and `journal_path` the
// daemon's operation journal, registered as a controller by a reserve.
result::Result<ordered_json> apply(const std::filesystem::path& model_home, std::string_view op,
                                   const ordered_json& params, std::string_view boot,
                                   std::string_view registry_text, std::string_view writer,
                                   const std::filesystem::path& journal_path);

}  // namespace external_diagnostics
