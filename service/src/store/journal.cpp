#include "store/journal.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace journal {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ordered_json member_or_null(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? ordered_json() : *it;
}

bool has_kind(const ordered_json& record, std::string_view kind) {
  auto it = record.find("kind");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

struct SipHash13 {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;

  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // One pass over the whole message (keys are zero, so the initial state is
  // the bare constants).
  std::uint64_t hash(std::string_view msg) {
    const std::size_t n = msg.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(msg[k])); };
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      for (int k = 7; k >= 0; --k) m = (m << 8) | byte(i + static_cast<std::size_t>(k));
      compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= byte(i + k) << (8 * k);
    compress(last);
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

constexpr const char* kWatched[] = {
    "config.json",        "sd-config.json",      "torch-config.json", "settings.json",
    "models.json",        "listen.json",         "comfyui.json",      "model-folders.json",
    "metal-session.json", "configurations.json", "rpc-nodes.json",    "external-apis.json",
};

}  // namespace

Journal::Journal() = default;
Journal::Journal(const Journal&) = default;
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(const Journal&) = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

void Journal::set_writer(WriteFn writer) { write_ = std::move(writer); }

result::Result<Journal> Journal::open_with(const std::filesystem::path& path, bool cut_torn) {
  Journal journal;
  journal.path_ = path;
  // The service's own append-only file: no bound on its length.
  auto content = durable::read_file(path, durable::no_limit);
  if (!content) {
    if (content.error().code == ENOENT) return journal;
    return result::fail(path.string() + ": " + content.error().bare_text());
  }
  const std::string& text = *content;
  const std::size_t last_newline = text.rfind('\n');
  const std::size_t complete = last_newline == std::string::npos ? 0 : last_newline + 1;
  if (cut_torn && complete < text.size()) {
    if (::truncate(path.c_str(), static_cast<off_t>(complete)) != 0)
      return result::fail(path.string() + ": " + sys_error(errno));
  }
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < complete) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++line_number;
    auto value = ordered_json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object())
      return result::fail(path.string() + ": corrupt record " + std::to_string(line_number));
    journal.records_.push_back(std::move(value));
  }
  return journal;
}

namespace {

void stamp(ordered_json& fields, std::string_view kind, std::size_t count) {
  fields["seq"] = static_cast<std::uint64_t>(count) + 1;
  fields["at"] = now_seconds();
  fields["kind"] = std::string(kind);
}

std::string line_of(const ordered_json& fields) {
  return fields.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + '\n';
}

// A record that cannot be written whole leaves no partial line behind: the
// next record would fuse with it and the journal would no longer load.
// Owner-only whatever the directory's mode: records hold command lines and
// log paths.
result::Status write_line(const std::filesystem::path& path, const std::string& line,
                          const Journal::WriteFn& write) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return result::fail(ec.message());
  }
  if (auto appended = durable::append(path, line, 0600, write); !appended)
    return result::fail(appended.error().bare_text());
  return {};
}

}  // namespace

result::Result<ordered_json> Journal::append(std::string_view kind, ordered_json fields) {
  if (!fields.is_object()) return result::fail("journal fields must be an object");
  if (auto earlier = write_kept(); !earlier) return result::fail(earlier.error());
  stamp(fields, kind, records_.size());
  if (auto written = write_line(path_, line_of(fields), write_); !written)
    return result::fail(written.error());
  records_.push_back(fields);
  return fields;
}

std::optional<std::string> Journal::append_or_keep(std::string_view kind, ordered_json fields) {
  if (!fields.is_object()) return "journal fields must be an object";
  std::optional<std::string> error;
  if (auto earlier = write_kept(); !earlier) error = earlier.error();
  stamp(fields, kind, records_.size());
  std::string line = line_of(fields);
  if (!error) {
    if (auto written = write_line(path_, line, write_); !written) error = written.error();
  }
  if (error) kept_.push_back(std::move(line));
  records_.push_back(std::move(fields));
  return error;
}

result::Status Journal::write_kept() {
  std::size_t done = 0;
  result::Status status;
  for (; done < kept_.size(); ++done)
    if (auto written = write_line(path_, kept_[done], write_); !written) {
      status = result::fail(written.error());
      break;
    }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

std::optional<ordered_json> Journal::in_flight() const {
  const ordered_json* start = nullptr;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (has_kind(*it, "op-start")) {
      start = &*it;
      break;
    }
  }
  if (!start) return std::nullopt;
  const ordered_json op_id = member_or_null(*start, "op_id");
  for (const auto& record : records_)
    if (has_kind(record, "op-end") && json_forms::equal(member_or_null(record, "op_id"), op_id))
      return std::nullopt;
  return *start;
}

bool Journal::deferred_stop(const ordered_json& op_id) const {
  for (const auto& record : records_)
    if (has_kind(record, "stop-deferred") && json_forms::equal(member_or_null(record, "op_id"), op_id))
      return true;
  return false;
}

std::string fingerprint_bytes(std::string_view content) {
  std::string message(8, '\0');
  std::uint64_t len = content.size();
  for (int k = 0; k < 8; ++k)
    message[static_cast<std::size_t>(k)] = static_cast<char>((len >> (8 * k)) & 0xFF);
  message.append(content);
  return text::hex16(SipHash13{}.hash(message));
}

std::optional<std::string> fingerprint(const std::filesystem::path& file) {
  auto content = durable::read_file(file);
  if (!content) return std::nullopt;
  return fingerprint_bytes(*content);
}

ordered_json watched_fingerprints(const std::filesystem::path& home) {
  ordered_json files = ordered_json::object();
  for (const char* name : kWatched) {
    auto print = fingerprint(home / name);
    files[name] = print ? ordered_json(*print) : ordered_json();
  }
  return files;
}

}  // namespace journal
