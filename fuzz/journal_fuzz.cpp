// The journal reader on any file content: opening never fails on bytes it
// cannot read as records, keeps only objects, and once a torn tail is cut the
// file reads back as the same records. Its check of each line and its index
// agree with reading every complete line with the depth-bounded record
// reader; a tail longer than any record is never cut.

#include "base/json_forms.h"
#include "fuzz_check.h"
#include "store/journal.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

std::filesystem::path& scratch_dir() {
  static std::filesystem::path dir;
  return dir;
}

// One scratch file for the whole run, removed at exit.
std::filesystem::path scratch() {
  if (scratch_dir().empty()) {
    // Memory-backed when the machine has it: every input is a file write.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "journal-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    scratch_dir() = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
  }
  return scratch_dir() / "journal.jsonl";
}

// The plain reading: each non-empty complete line read as a record, all
// objects.
std::optional<std::vector<nlohmann::ordered_json>> parse_lines(const std::uint8_t* data, std::size_t size) {
  std::vector<nlohmann::ordered_json> records;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end == start) continue;
    auto value = json_forms::read_record(std::string_view(text).substr(start, end - start));
    if (!value || !value->is_object()) return std::nullopt;
    records.push_back(std::move(*value));
  }
  return records;
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& record, const char* key) {
  static const nlohmann::ordered_json null;
  auto it = record.find(key);
  return it == record.end() ? null : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto kept = journal::Journal::open_with(path, /*cut_torn=*/false);
  const auto plain = parse_lines(data, size);
  FUZZ_CHECK(kept.ok() == plain.has_value());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t last_newline = text.rfind('\n');
  const std::size_t tail = last_newline == std::string_view::npos ? size : size - last_newline - 1;
  auto cut = journal::Journal::open_with(path, /*cut_torn=*/true);
  FUZZ_CHECK(cut.ok() == (plain.has_value() && tail <= (std::size_t{1} << 20)));
  if (!cut.ok()) FUZZ_CHECK(std::filesystem::file_size(path) == size);
  if (cut.ok()) {
    FUZZ_CHECK(cut->records() == *plain);
    // The newest start, and whether any end names its id.
    const nlohmann::ordered_json* start = nullptr;
    for (auto it = plain->rbegin(); it != plain->rend() && !start; ++it)
      if (member(*it, "kind") == "op-start") start = &*it;
    bool ended = false;
    for (const auto& record : *plain)
      if (start && member(record, "kind") == "op-end" &&
          json_forms::equal(member(record, "op_id"), member(*start, "op_id")))
        ended = true;
    const auto in_flight = cut->in_flight();
    FUZZ_CHECK(in_flight.has_value() == (start && !ended));
    FUZZ_CHECK(kept->records() == cut->records());
    for (const auto& record : cut->records()) FUZZ_CHECK(record.is_object());
    const auto length = std::filesystem::file_size(path);
    FUZZ_CHECK(length <= size);
    auto again = journal::Journal::open_with(path, /*cut_torn=*/true);
    FUZZ_CHECK(again.ok() && again->records() == cut->records());
    FUZZ_CHECK(std::filesystem::file_size(path) == length);
  }
  return 0;
}
