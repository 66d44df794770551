#pragma once
// What the parts of the reservation store share: the names of its three
// files, the low-level reads and writes of them, and small record helpers.

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace calibration_reservation::detail {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* kJournalName = "calibration-journal.jsonl";
inline constexpr const char* kPendingName = "calibration-return.pending";
inline constexpr const char* kLockName = "calibration.lock";

// The text of the current errno.
std::string errno_text();

// Flushes a directory so that a link or an unlink in it survives a crash
// (through the durable files' disk, so a test can fail it).
result::Status sync_dir(const std::filesystem::path& dir);

// The whole file, read as durable files are (never blocking on a FIFO);
// `missing` tells apart a path that does not resolve to a file.
result::Result<std::string> read_text(const std::filesystem::path& path, bool* missing = nullptr);

// The string, or "" for any other value.
std::string text_or_empty(const ordered_json& value);

// A reservation held by an external diagnostic rather than a calibration.
bool is_external(const ordered_json& reservation);

bool starts_with(std::string_view text, std::string_view prefix);
bool contains(const std::vector<std::string>& list, std::string_view item);

}  // namespace calibration_reservation::detail

namespace calibration_reservation {

// The names the store's parts are written with.
namespace fs = std::filesystem;
using descriptor::Fd;
using json_forms::member;
using result::fail;
using namespace detail;

}  // namespace calibration_reservation
