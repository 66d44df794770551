// The journal reader on any file content: opening never fails on bytes it
// cannot read as records, keeps only objects, and once a torn tail is cut the
// file reads back as the same records.

#include "fuzz_check.h"
#include "store/journal.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto kept = journal::Journal::open_with(path, /*cut_torn=*/false);
  auto cut = journal::Journal::open_with(path, /*cut_torn=*/true);
  FUZZ_CHECK(kept.ok() == cut.ok());
  if (cut.ok()) {
    FUZZ_CHECK(kept->records() == cut->records());
    for (const auto& record : cut->records()) FUZZ_CHECK(record.is_object());
    const auto length = std::filesystem::file_size(path);
    FUZZ_CHECK(length <= size);
    auto again = journal::Journal::open_with(path, /*cut_torn=*/true);
    FUZZ_CHECK(again.ok() && again->records() == cut->records());
    FUZZ_CHECK(std::filesystem::file_size(path) == length);
    (void)cut->in_flight();
  }
  return 0;
}
