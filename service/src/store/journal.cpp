#include "store/journal.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

namespace journal {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

const ordered_json& member_or_null(const ordered_json& record, const char* key) {
  static const ordered_json null;
  auto it = record.find(key);
  return it == record.end() ? null : *it;
}

constexpr std::string_view kEnd = "op-end";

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

// One line's check at open, in one pass and without building the value: the
// grammar nlohmann's parser accepts (a leading byte-order mark, UTF-8 text,
// paired surrogates, finite numbers, a NUL byte as the end of the input),
// nested less than the one depth bound every reader of the service keeps,
// with what the index needs of the top-level object: its "kind" and "op_id"
// members, the last of each name.
struct Member {
  enum class Form { none, text, null, other } form = Form::none;
  std::string_view token;  // a text's token, quotes included
  bool escaped = false;
};

struct Scanned {
  Member kind;
  Member op_id;
};

// The bytes a string token goes on over without a second look: printable
// ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class LineScanner {
 public:
  explicit LineScanner(std::string_view line)
      : p_(reinterpret_cast<const unsigned char*>(line.data())), end_(p_ + line.size()) {}

  bool scan(Scanned& out) {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    space();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    std::vector<char> open{'{'};
    bool first = true;  // just after an opening bracket: its closer may follow
    for (;;) {
      space();
      if (p_ == end_) return false;
      const char closer = open.back() == '{' ? '}' : ']';
      if (first && *p_ == closer) {
        ++p_;
        open.pop_back();
      } else {
        Member* slot = nullptr;
        if (open.back() == '{') {
          std::string_view key;
          bool escaped = false;
          if (*p_ != '"' || !text(key, escaped)) return false;
          if (open.size() == 1) slot = member_named(key, escaped, out);
          space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          space();
          if (p_ == end_) return false;
        }
        const unsigned char c = *p_;
        if (c == '{' || c == '[') {
          // Refused here, a line too deep for the reader is never indexed.
          if (open.size() + 1 >= json_forms::kMaxDepth) return false;
          if (slot) *slot = Member{Member::Form::other, {}, false};
          open.push_back(static_cast<char>(c));
          ++p_;
          first = true;
          continue;
        }
        if (c == '"') {
          const unsigned char* from = p_;
          std::string_view body;
          bool escaped = false;
          if (!text(body, escaped)) return false;
          if (slot)
            *slot = Member{
                Member::Form::text,
                std::string_view(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from)),
                escaped};
        } else if (c == 'n') {
          if (!word("null")) return false;
          if (slot) *slot = Member{Member::Form::null, {}, false};
        } else {
          if (!(c == 't' ? word("true") : c == 'f' ? word("false") : number())) return false;
          if (slot) *slot = Member{Member::Form::other, {}, false};
        }
      }
      // After a value: a comma, or the closers of what it ends.
      for (;;) {
        space();
        // The parser takes a NUL byte for the end of its input and reads no
        // further: a record followed by one reads as that record.
        if (open.empty()) return p_ == end_ || *p_ == '\0';
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          first = false;
          break;
        }
        if (*p_ != (open.back() == '{' ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

 private:
  static Member* member_named(std::string_view key, bool escaped, Scanned& out) {
    std::string decoded;
    if (escaped) {
      decoded = ordered_json::parse(std::string("\"") + std::string(key) + "\"").get<std::string>();
      key = decoded;
    }
    if (key == "kind") return &out.kind;
    if (key == "op_id") return &out.op_id;
    return nullptr;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool code_unit(unsigned& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex(*p_++);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  static bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

  // A string token at the opening quote; `body` is what lies between the
  // quotes.
  bool text(std::string_view& body, bool& escaped) {
    const unsigned char* from = ++p_;
    for (;;) {
      while (p_ != end_ && kPlain[*p_]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        body = std::string_view(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_) return false;
        const unsigned char e = *p_++;
        if (e == 'u') {
          unsigned unit = 0;
          if (!code_unit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(unit) || unit < 0xDC00 || unit > 0xDFFF) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
          return false;
        }
        continue;
      }
      // UTF-8: the well-formed sequences only.
      const std::ptrdiff_t left = end_ - p_;
      if (in(c, 0xC2, 0xDF)) {
        if (left < 2 || !in(p_[1], 0x80, 0xBF)) return false;
        p_ += 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !in(p_[1], low, high) || !in(p_[2], 0x80, 0xBF)) return false;
        p_ += 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !in(p_[1], low, high) || !in(p_[2], 0x80, 0xBF) || !in(p_[3], 0x80, 0xBF))
          return false;
        p_ += 4;
      } else {
        return false;
      }
    }
  }

  bool digits() {
    const unsigned char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  // A number whose value is finite as a double: an integer past 64 bits is
  // read as one, and one that overflows it is refused.
  bool number() {
    const unsigned char* from = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool plain = static_cast<std::size_t>(p_ - from) <= 18;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      plain = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      plain = false;
    }
    if (plain) return true;
    const std::string token(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

std::string decoded(const Member& member) {
  if (!member.escaped) return std::string(member.token.substr(1, member.token.size() - 2));
  return ordered_json::parse(member.token).get<std::string>();
}

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// What one interrupted append can leave after the last newline: part of one
// record, and no record the service writes is longer than a request frame.
// A longer unterminated run is not a torn append and is never cut.
constexpr std::size_t kTornTailLimit = std::size_t{1} << 20;

// A record line as the reader reads it, or none.
std::optional<ordered_json> parsed_record(std::string_view line) {
  auto value = json_forms::read_record(line);
  if (value && !value->is_object()) value.reset();
  return value;
}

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

Journal::OpKey Journal::key_of(const ordered_json& op_id) {
  if (op_id.is_string()) return {OpKey::Form::text, op_id.get_ref<const std::string&>()};
  return {op_id.is_null() ? OpKey::Form::null : OpKey::Form::other, {}};
}

std::uint32_t Journal::kind_id(std::string_view kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? kNone : it->second;
}

std::uint32_t Journal::intern(std::string_view kind) {
  auto it = kinds_.find(kind);
  if (it != kinds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(newest_of_kind_.size());
  kinds_.emplace(std::string(kind), id);
  newest_of_kind_.push_back(kNone);
  null_of_kind_.push_back(kNone);
  other_of_kind_.push_back(kNone);
  return id;
}

void Journal::add(std::uint32_t kind, const OpKey& key, std::uint64_t offset, std::size_t length) {
  const auto index = static_cast<std::uint32_t>(entries_.size());
  Entry entry{offset, static_cast<std::uint32_t>(length), kind, kNone, kNone};
  if (kind != kNone) {
    entry.prev_of_kind = newest_of_kind_[kind];
    newest_of_kind_[kind] = index;
  }
  // Texts chain across kinds (an operation's records are few); null and
  // other values chain within their kind.
  std::uint32_t* head = nullptr;
  if (key.form == OpKey::Form::text) {
    auto it = newest_of_op_.find(key.text);
    if (it == newest_of_op_.end()) it = newest_of_op_.emplace(std::string(key.text), kNone).first;
    head = &it->second;
  } else if (kind != kNone) {
    head = key.form == OpKey::Form::null ? &null_of_kind_[kind] : &other_of_kind_[kind];
  }
  if (head) {
    entry.prev_of_op = *head;
    *head = index;
  }
  entries_.push_back(entry);
}

void Journal::took(std::string_view kind, const ordered_json& record) {
  if (held_ == Held::in_memory) records_.push_back(record);
  if (kind == "op-start") {
    const ordered_json& op_id = member_or_null(record, "op_id");
    start_ended_ = names(kEnd, op_id);
    newest_start_ = record;
  } else if (kind == kEnd) {
    if (newest_start_ &&
        json_forms::equal(member_or_null(record, "op_id"), member_or_null(*newest_start_, "op_id")))
      start_ended_ = true;
  } else if (kind == "state") {
    newest_state_ = record;
  }
}

result::Result<Journal> Journal::open_with(const std::filesystem::path& path, bool cut_torn, Held held) {
  Journal journal;
  journal.path_ = path;
  journal.held_ = held;
  // The service's own append-only file: no bound on its length, so it is
  // read a piece at a time and only its index stays. An open that may cut
  // the file is a writer's: a link at the name is refused, not followed.
  auto opened = durable::open_regular(path, cut_torn ? durable::Links::refuse : durable::Links::follow);
  if (!opened) {
    if (opened.error().code == ENOENT) return journal;
    return result::fail(path.string() + ": " + opened.error().bare_text());
  }
  const int fd = opened->fd.get();
  std::size_t line_number = 0;
  const auto corrupt = [&] {
    return result::fail(path.string() + ": corrupt record " + std::to_string(line_number));
  };
  // Indexes one complete line; false when it is not a record.
  const auto take = [&](std::string_view line, std::uint64_t offset) {
    ++line_number;
    Scanned scanned;
    if (line.size() > 0xFFFFFFFFu || !LineScanner(line).scan(scanned)) return false;
    const std::uint32_t kind =
        scanned.kind.form == Member::Form::text ? journal.intern(decoded(scanned.kind)) : kNone;
    std::string op_text;
    OpKey key;
    if (scanned.op_id.form == Member::Form::text) {
      op_text = decoded(scanned.op_id);
      key = {OpKey::Form::text, op_text};
    } else if (scanned.op_id.form == Member::Form::other) {
      key.form = OpKey::Form::other;
    }
    if (held == Held::in_memory) {
      auto record = parsed_record(line);
      if (!record) return false;
      journal.records_.push_back(std::move(record).value());
    }
    journal.add(kind, key, offset, line.size());
    return true;
  };

  std::string buffer;
  std::uint64_t base = 0;  // the file offset of buffer[0]
  // An unterminated run longer than any torn tail is not held: only where it
  // starts and how long it is so far, until its newline comes, if ever.
  bool skimming = false;
  std::uint64_t long_from = 0, long_length = 0;
  for (bool more = true; more;) {
    auto chunk = durable::read_at_most(fd, kReadChunk);
    if (!chunk) return result::fail(path.string() + ": " + chunk.error().bare_text());
    more = !chunk->empty();
    std::size_t from = 0;
    if (skimming) {
      const std::size_t newline = chunk->find('\n');
      if (newline == std::string::npos) {
        long_length += chunk->size();
        continue;
      }
      // A complete line after all: read back whole and checked like any.
      long_length += newline;
      if (long_length > 0xFFFFFFFFu) {
        ++line_number;
        return corrupt();
      }
      auto line = durable::read_span(fd, long_from, static_cast<std::size_t>(long_length));
      if (!line) return result::fail(path.string() + ": " + line.error().bare_text());
      if (!take(*line, long_from)) return corrupt();
      base = long_from + long_length + 1;
      skimming = false;
      from = newline + 1;
    }
    buffer.append(*chunk, from);
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(buffer.data() + start, end - start);
      if (line.empty()) continue;
      if (!take(line, base + start)) return corrupt();
    }
    buffer.erase(0, start);
    base += start;
    if (buffer.size() > kTornTailLimit) {
      skimming = true;
      long_from = base;
      long_length = buffer.size();
      std::string().swap(buffer);
    }
  }
  const std::uint64_t tail = skimming ? long_length : buffer.size();
  if (cut_torn && tail > kTornTailLimit)
    return result::fail(path.string() + ": " + std::to_string(tail) + " bytes without a newline at offset " +
                        std::to_string(base) +
                        " are longer than any record, not a torn append; left in place");
  if (cut_torn && tail > 0) {
    socket_io::Fd cut(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!cut || ::ftruncate(cut.get(), static_cast<off_t>(base)) != 0)
      return result::fail(path.string() + ": " + sys_error(errno));
    std::cerr << path.string() << ": cut a torn last record of " << tail << " bytes at offset " << base
              << std::endl;
  }
  journal.reader_ = std::make_shared<const durable::Opened>(std::move(opened).value());

  // What the index keeps at hand: the newest op-start (and whether it has
  // ended) and the newest state record.
  if (auto start = journal.kind_id("op-start"); start != kNone && journal.newest_of_kind_[start] != kNone) {
    auto record = journal.record(journal.newest_of_kind_[start]);
    if (!record) return result::fail(record.error());
    journal.start_ended_ = journal.names(kEnd, member_or_null(*record, "op_id"));
    journal.newest_start_ = std::move(record).value();
  }
  if (auto state = journal.kind_id("state"); state != kNone && journal.newest_of_kind_[state] != kNone) {
    auto record = journal.record(journal.newest_of_kind_[state]);
    if (!record) return result::fail(record.error());
    journal.newest_state_ = std::move(record).value();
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

// A record nested as deep as the reader's bound would make the whole
// journal unreadable at the next start; it is refused rather than written.
std::optional<std::string> unreadable(const std::filesystem::path& path, std::string_view line) {
  Scanned scanned;
  if (LineScanner(line.substr(0, line.size() - 1)).scan(scanned)) return std::nullopt;
  return path.string() + ": record nested " + std::to_string(json_forms::kMaxDepth) +
         " levels deep or more; not written";
}

// A record that cannot be written whole leaves no partial line behind: the
// next record would fuse with it and the journal would no longer load.
// Owner-only whatever the directory's mode: records hold command lines and
// log paths. Directories made on the way are owner-only too. A failure names
// the journal: a full disk's reason alone says nothing of where.
result::Status write_line(const std::filesystem::path& path, const std::string& line,
                          const Journal::WriteFn& write, std::uint64_t& landed_at) {
  if (path.has_parent_path()) {
    if (auto made = durable::make_directories(path.parent_path()); !made)
      return result::fail(path.string() + ": " + made.error().bare_text());
  }
  if (auto appended = durable::append(path, line, 0600, write, &landed_at); !appended)
    return result::fail(path.string() + ": " + appended.error().bare_text());
  return {};
}

}  // namespace

result::Result<ordered_json> Journal::append(std::string_view kind, ordered_json fields) {
  if (!fields.is_object()) return result::fail("journal fields must be an object");
  if (auto earlier = write_kept(); !earlier) return result::fail(earlier.error());
  stamp(fields, kind, entries_.size());
  const std::string line = line_of(fields);
  if (auto refused = unreadable(path_, line)) return result::fail(*refused);
  std::uint64_t at = 0;
  if (auto written = write_line(path_, line, write_, at); !written) return result::fail(written.error());
  add(intern(kind), key_of(member_or_null(fields, "op_id")), at, line.size() - 1);
  took(kind, fields);
  return fields;
}

std::optional<std::string> Journal::append_or_keep(std::string_view kind, ordered_json fields) {
  if (!fields.is_object()) return "journal fields must be an object";
  std::optional<std::string> error;
  if (auto earlier = write_kept(); !earlier) error = earlier.error();
  stamp(fields, kind, entries_.size());
  std::string line = line_of(fields);
  if (auto refused = unreadable(path_, line)) return refused;
  std::uint64_t at = 0;
  if (!error) {
    if (auto written = write_line(path_, line, write_, at); !written) error = written.error();
  }
  const std::size_t length = line.size() - 1;
  if (error) kept_.push_back(std::move(line));
  add(intern(kind), key_of(member_or_null(fields, "op_id")), at, length);
  took(kind, fields);
  return error;
}

result::Status Journal::write_kept() {
  const std::size_t first = entries_.size() - kept_.size();
  std::size_t done = 0;
  result::Status status;
  for (; done < kept_.size(); ++done) {
    std::uint64_t at = 0;
    if (auto written = write_line(path_, kept_[done], write_, at); !written) {
      status = result::fail(written.error());
      break;
    }
    entries_[first + done].offset = at;
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

std::optional<ordered_json> Journal::in_flight() const {
  if (!newest_start_ || start_ended_) return std::nullopt;
  return newest_start_;
}

bool Journal::deferred_stop(const ordered_json& op_id) const { return names("stop-deferred", op_id); }

bool Journal::names(std::string_view kind_name, const ordered_json& op_id) const {
  const std::uint32_t kind = kind_id(kind_name);
  if (kind == kNone) return false;
  const OpKey key = key_of(op_id);
  std::uint32_t index = kNone;
  if (key.form == OpKey::Form::text) {
    auto it = newest_of_op_.find(key.text);
    if (it == newest_of_op_.end()) return false;
    index = it->second;
  } else {
    index = key.form == OpKey::Form::null ? null_of_kind_[kind] : other_of_kind_[kind];
  }
  for (; index != kNone; index = entries_[index].prev_of_op) {
    if (entries_[index].kind != kind) continue;
    if (key.form != OpKey::Form::other) return true;
    // Numbers, arrays and objects compare as values: read the record.
    auto record = this->record(index);
    if (record && json_forms::equal(member_or_null(*record, "op_id"), op_id)) return true;
  }
  return false;
}

bool Journal::has(std::string_view kind) const {
  const std::uint32_t id = kind_id(kind);
  return id != kNone && newest_of_kind_[id] != kNone;
}

result::Result<std::vector<ordered_json>> Journal::read(const std::vector<std::uint32_t>& indices) const {
  std::vector<ordered_json> out;
  out.reserve(indices.size());
  const std::size_t first_kept = entries_.size() - kept_.size();
  for (const std::uint32_t index : indices) {
    if (held_ == Held::in_memory) {
      out.push_back(records_[index]);
      continue;
    }
    if (index >= first_kept) {
      // A kept line is one this journal wrote: it always reads back.
      out.push_back(std::move(parsed_record(kept_[index - first_kept])).value());
      continue;
    }
    if (!reader_) {
      auto opened = durable::open_regular(path_);
      if (!opened) return result::fail(path_.string() + ": " + opened.error().bare_text());
      reader_ = std::make_shared<const durable::Opened>(std::move(opened).value());
    }
    const Entry& entry = entries_[index];
    auto bytes = durable::read_span(reader_->fd.get(), entry.offset, entry.length);
    if (!bytes) return result::fail(path_.string() + ": " + bytes.error().bare_text());
    auto value = parsed_record(*bytes);
    // Only this daemon appends, and it never rewrites: a record that reads
    // otherwise now was changed behind its back.
    if (!value) return result::fail(path_.string() + ": corrupt record " + std::to_string(index + 1));
    out.push_back(std::move(value).value());
  }
  return out;
}

result::Result<ordered_json> Journal::record(std::size_t index) const {
  if (index >= entries_.size())
    return result::fail(path_.string() + ": no record " + std::to_string(index + 1));
  auto one = read({static_cast<std::uint32_t>(index)});
  if (!one) return result::fail(one.error());
  return std::move(one->front());
}

result::Result<std::vector<ordered_json>> Journal::of_op(std::string_view op_id) const {
  std::vector<std::uint32_t> indices;
  if (auto it = newest_of_op_.find(op_id); it != newest_of_op_.end())
    for (std::uint32_t index = it->second; index != kNone; index = entries_[index].prev_of_op)
      indices.push_back(index);
  std::reverse(indices.begin(), indices.end());
  return read(indices);
}

result::Status Journal::newest_first(std::string_view kind,
                                     const std::function<bool(const ordered_json&)>& visit) const {
  const std::uint32_t id = kind_id(kind);
  if (id == kNone) return {};
  for (std::uint32_t index = newest_of_kind_[id]; index != kNone; index = entries_[index].prev_of_kind) {
    auto record = this->record(index);
    if (!record) return result::fail(record.error());
    if (!visit(*record)) break;
  }
  return {};
}

result::Result<std::vector<ordered_json>> Journal::tail(std::size_t count) const {
  std::vector<std::uint32_t> indices;
  for (std::size_t index = entries_.size(); index > 0 && indices.size() < count; --index)
    indices.push_back(static_cast<std::uint32_t>(index - 1));
  return read(indices);
}

std::vector<ordered_json> Journal::records() const {
  if (held_ == Held::in_memory) return records_;
  std::vector<std::uint32_t> indices(entries_.size());
  for (std::size_t index = 0; index < indices.size(); ++index)
    indices[index] = static_cast<std::uint32_t>(index);
  auto all = read(indices);
  return all ? std::move(all).value() : std::vector<ordered_json>{};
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
