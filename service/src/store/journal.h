#pragma once
// The append-only operation journal: one compact JSON record per line, each
// on stable storage before its writer goes on. Read back whole at start so
// that an operation left in flight can be found and finished.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

using ordered_json = nlohmann::ordered_json;

class Journal {
 public:
  // Loads the file at `path` (missing is empty). With `cut_torn`, a partial
  // last line is cut off the file; without it, it is only ignored.
  // An empty journal with no file, until one is opened.
  Journal();

  static result::Result<Journal> open_with(const std::filesystem::path& path, bool cut_torn);

  Journal(const Journal&);
  Journal(Journal&&) noexcept;
  Journal& operator=(const Journal&);
  Journal& operator=(Journal&&) noexcept;
  ~Journal();

  // Writes `fields` plus "seq", "at" and "kind" as one flushed line and
  // returns the record as written. On failure the file is cut back to its
  // length before the append and nothing is added in memory.
  result::Result<ordered_json> append(std::string_view kind, ordered_json fields);

  // For the end of an operation, which must not be lost to a full disk: a
  // record that cannot be written now (or that follows one still unwritten)
  // is kept, in order, with its "seq" and "at", and counts in memory at once.
  // Returns the write error when the record was kept unwritten.
  std::optional<std::string> append_or_keep(std::string_view kind, ordered_json fields);
  // Writes the kept records in order; those it cannot write stay kept.
  // Every `append` does this first, so the file keeps its order.
  result::Status write_kept();
  std::size_t kept() const { return kept_.size(); }

  // The newest "op-start" record when no "op-end" names its "op_id".
  std::optional<ordered_json> in_flight() const;
  // Whether a "stop-deferred" record names `op_id`.
  bool deferred_stop(const ordered_json& op_id) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<ordered_json>& records() const { return records_; }

  // Tests put a failing writer here to see what a failed append leaves.
  using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  void set_writer(WriteFn writer);

 private:
  std::filesystem::path path_;
  std::vector<ordered_json> records_;
  // Lines of the newest records that are in `records_` but not yet on disk.
  std::vector<std::string> kept_;
  WriteFn write_;
};

// The twelve watched files of the daily home, in their fixed order, each
// with its fingerprint or null: the "files" field of a "state" record.
ordered_json watched_fingerprints(const std::filesystem::path& home);

// SipHash-1-3 (zero keys) over the length as 8 little-endian bytes and the
// content, as 16 lower-case hexadecimal digits.
std::string fingerprint_bytes(std::string_view content);
// The fingerprint of a file, or none when it cannot be read.
std::optional<std::string> fingerprint(const std::filesystem::path& file);

}  // namespace journal
