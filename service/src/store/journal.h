#pragma once
// The append-only operation journal: one compact JSON record per line, each
// on stable storage before its writer goes on. Indexed at start so that an
// operation left in flight can be found and finished.

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace durable {
struct Opened;
}

namespace journal {

using ordered_json = nlohmann::ordered_json;

// Where the records live between reads. The operation journal only grows, so
// it keeps its records on disk and an index in memory (offsets, kinds, op
// ids, the newest op-start and state records), and reads a record when it is
// asked for: its cost does not grow with its length. A short journal (the
// reservation journal) is held whole.
enum class Held { on_disk, in_memory };

class Journal {
 public:
  // An empty journal with no file, until one is opened.
  Journal();

  // Loads the file at `path` (missing is empty), checking that every line
  // is a JSON object. With `cut_torn`, a partial last line is cut off the
  // file; without it, it is only ignored.
  static result::Result<Journal> open_with(const std::filesystem::path& path, bool cut_torn,
                                           Held held = Held::on_disk);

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

  // The number of records, kept ones included.
  std::size_t size() const { return entries_.size(); }

  // From the index alone:
  // The newest "op-start" record when no "op-end" names its "op_id".
  std::optional<ordered_json> in_flight() const;
  // Whether a "stop-deferred" record names `op_id`.
  bool deferred_stop(const ordered_json& op_id) const;
  // Whether a record of `kind` names `op_id` (null stands for none).
  bool names(std::string_view kind, const ordered_json& op_id) const;
  // Whether any record is of `kind`.
  bool has(std::string_view kind) const;
  // The newest "state" record.
  const std::optional<ordered_json>& newest_state() const { return newest_state_; }

  // Read when asked (a record that can no longer be read is an error):
  // The record at `index`, oldest first.
  result::Result<ordered_json> record(std::size_t index) const;
  // The records whose "op_id" is the text `op_id`, oldest first.
  result::Result<std::vector<ordered_json>> of_op(std::string_view op_id) const;
  // Hands the records of `kind` to `visit`, newest first, one read at a
  // time, until it returns false.
  result::Status newest_first(std::string_view kind,
                              const std::function<bool(const ordered_json&)>& visit) const;
  // Up to `count` records, newest first.
  result::Result<std::vector<ordered_json>> tail(std::size_t count) const;
  // Every record: a short journal's reads, and tests'. A journal on disk
  // reads them all; one that cannot be read reads as empty.
  std::vector<ordered_json> records() const;

  const std::filesystem::path& path() const { return path_; }

  // Tests put a failing writer here to see what a failed append leaves.
  using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  void set_writer(WriteFn writer);

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // One record: where its line is (a kept record has no place on disk yet),
  // its kind and the previous record of the same kind and of the same op id.
  struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t kind = kNone;
    std::uint32_t prev_of_kind = kNone;
    std::uint32_t prev_of_op = kNone;
  };
  // What a record's "op_id" is, for the chains: a text is matched exactly in
  // memory; null (or none) and any other value each chain within their kind,
  // and other values are compared on disk.
  struct OpKey {
    enum class Form { text, null, other } form = Form::null;
    std::string_view text;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  static OpKey key_of(const ordered_json& op_id);
  std::uint32_t kind_id(std::string_view kind) const;
  std::uint32_t intern(std::string_view kind);
  void add(std::uint32_t kind, const OpKey& key, std::uint64_t offset, std::size_t length);
  // Keeps at hand what an appended record changes.
  void took(std::string_view kind, const ordered_json& record);
  result::Result<std::vector<ordered_json>> read(const std::vector<std::uint32_t>& indices) const;

  std::filesystem::path path_;
  Held held_ = Held::on_disk;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> kinds_;
  // Per kind id: the newest record, and the newest whose op id is null or
  // another non-text value.
  std::vector<std::uint32_t> newest_of_kind_;
  std::vector<std::uint32_t> null_of_kind_;
  std::vector<std::uint32_t> other_of_kind_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> newest_of_op_;
  std::optional<ordered_json> newest_start_;
  bool start_ended_ = false;
  std::optional<ordered_json> newest_state_;
  // The records themselves, for a journal held in memory.
  std::vector<ordered_json> records_;
  // Lines of the newest records that are counted but not yet on disk.
  std::vector<std::string> kept_;
  // The file the records are read from, opened at the first read (or at
  // open) and kept: only this journal appends to it, through its path.
  mutable std::shared_ptr<const durable::Opened> reader_;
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
