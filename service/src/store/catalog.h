#pragma once
// Readers of the daily home's configuration and model catalogue, and of the
// runtime bundles whose tool may read a model. Every call reads its files
// anew and keeps nothing; failures are one line of text.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

using result::Result;
namespace fs = std::filesystem;

// The two digests the fixed B60 calibration is pinned to: the baseline
// profile named by the runtime's calibration marker, and the one model file
// qualified for it.
inline constexpr std::string_view kFixedCalibrationBaselineSha256 =
    "5f0c7e2a9b13d4e68a21c0f9e7b3d5a6c48e1f2b7a9d0c3e6f5b8a1d2c4e7f90";
inline constexpr std::string_view kFixedCalibrationModelSha256 =
    "a3e19b07c5d2f48e6b1a9c3d7e0f2b5a8c4d6e1f3a7b9c0d2e5f8a1b4c6d9e02";

// Reads one UTF-8 JSON document; "{path}: {error}" on failure.
Result<nlohmann::ordered_json> load(const fs::path& path);

// `<home>/config.json`, checked.
Result<nlohmann::ordered_json> config(const fs::path& home);

// The home whose models, settings and saved configurations apply to `home`.
Result<fs::path> model_home(const fs::path& home);

// Catalogue records {"id", "source", "candidate", "record", "pins",
// "power_w", "backend"}: local-only models first, then the bundle's.
Result<std::vector<nlohmann::ordered_json>> models(const fs::path& home);

// Whether the Intel development runtime of a controller home may read the
// model: the reader script, no reader (qualified for another model), or why
// not.
Result<std::optional<fs::path>> intel_plan_reader(const fs::path& model_home, const fs::path& controller_home,
                                                  const nlohmann::ordered_json& controller_config,
                                                  const nlohmann::ordered_json& model_record);

// The script that may read a model's placement plan: the Intel
// development reader, else the one qualified native runtime, else the
// bundle's own tool.
Result<fs::path> plan_reader(const fs::path& home, const std::string& model);

// One step of the plan reader's listing of a model home: the iterator's
// own increment, unless a test puts a failing one in place (no permission
// makes a listing fail part-way for root). Returns the step in place.
using ListingStep = void (*)(fs::directory_iterator& entries, std::error_code& ec);
ListingStep set_listing_step(ListingStep step);

// The script for a model's settings operations; it differs from the bundle's
// tool only when the placement (the caller's, else the stored one) uses an
// Intel B60.
Result<fs::path> settings_reader(const fs::path& home, const std::string& model,
                                 const std::optional<nlohmann::ordered_json>& placement);

// The qualification records of one runtime bundle and family, in list order.
Result<std::vector<nlohmann::ordered_json>> runtime_qualifications(const fs::path& bundle,
                                                                   const std::string& family);

// The checked common-runtime profile of a qualification.
Result<nlohmann::ordered_json> common_profile(const fs::path& runtime_root,
                                              const nlohmann::ordered_json& qualification,
                                              const nlohmann::ordered_json& manifest);

// Succeeds when a calibration run with these saved settings may use the fixed
// B60 calibration, else fails with why not.
result::Status fixed_intel_calibration(const fs::path& home, const std::string& model,
                                       const nlohmann::ordered_json& settings);

// ---- path and file forms shared by the catalogue's readers and writers ----

// Absolute, every link, "." and ".." resolved; "{path}: {system error}" when
// the path does not exist.
Result<fs::path> canonical_path(const fs::path& path);
// Equal components: repeated separators, a trailing separator and inner "."
// components do not count.
bool same_path(const fs::path& a, const fs::path& b);
// `base`'s components are a leading run of `path`'s (a path lies inside
// itself).
bool inside(const fs::path& path, const fs::path& base);
// The whole file's bytes, or "{path}: {system error}".
Result<std::string> read_bytes(const fs::path& path);
// The whole file read as one JSON value: "{path}: {system error}", or the
// reader's message.
Result<nlohmann::ordered_json> read_json(const fs::path& path);
// 64 characters of 0-9, a-f, A-F.
bool hex_identity(const nlohmann::ordered_json& value);
// One or more ASCII letters, digits, "-" and "_".
bool family_name(const nlohmann::ordered_json& value);

}  // namespace catalog
