/*
 * Gathers facts about the host and its work from small files, a lock and child commands, and
 * offers the text helpers that cut them down. Nothing is remembered between calls, so each answer
 * is as fresh as its read. File readers open through `Fd` and read through `read_fd`; `trim` and
 * `tokens` share one notion of white space. Failure shows in the return type: `boot` and `run`
 * give an error text, `log_tail` and `between` give none, and `running_operation` always gives a
 * JSON value.
 */
#include "facts.h"

#include "host_root.h"
#include "json_forms.h"
#include "reads.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace facts {
namespace {

constexpr std::size_t tail_size = 8192;
// `run` sets this as the child's PATH, so what a tool finds does not depend on the environment the
// service was started with.
constexpr const char* tool_path = "/usr/bin:/bin:/usr/sbin:/sbin";

// Closes its descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads from the current offset to the end, or at most `limit` bytes.
std::optional<std::string> read_fd(int fd, std::size_t limit) {
  std::string data;
  char buffer[8192];
  while (data.size() < limit) {
    // The last chunk shrinks to what is left: a limit of 10000 is read as 8192 and then 1808.
    const std::size_t want = std::min(sizeof buffer, limit - data.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal that interrupts the read is no error, so it is tried again; any other error drops
      // what was read so far.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Byte length of the white-space character at `i`, or 0. White space is the
// Unicode White_Space set, as the runtime's own tokenizer sees it.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Past the end this yields 0, which matches no pattern below, so a sequence cut off at the end
  // of the text is not white space and needs no length test.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    // The third byte selects U+2000 to U+200A, U+2028, U+2029 and U+202F.
    const unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. `end` moves past each byte that is
// not white space, so inner gaps survive: " a b " gives start 1, end 4 and "a b". Going forward
// lets wide spaces be recognised by their first byte.
std::string_view trim(std::string_view text) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i)) {
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      end = ++i;
    }
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

// Runs of white space produce no empty tokens: "serve  m1" gives "serve" and "m1". The tokens are
// copies and may outlive the text.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A token that reaches the end of the text has no white space after it to close it, so it is
  // added here.
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

result::Result<std::string> boot() {
  // Linux keeps the boot identity in one small kernel file; no child needed.
  const auto path = host_root::path("/proc/sys/kernel/random/boot_id");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return result::fail(path.string() + ": " + json_forms::os_error_text(errno));
  // Files under /proc report a size of 0, so this reads to the end under a cap instead of asking
  // for the size.
  auto data = read_fd(fd.get(), 4096);
  if (!data) return result::fail(path.string() + ": " + json_forms::os_error_text(errno));
  if (auto bad = json_forms::utf8_error(*data)) return result::fail(path.string() + ": " + *bad);
  const std::string_view id = trim(*data);
  if (id.empty()) return result::fail("boot identity unavailable");
  return std::string(id);
}

// The lock, not the file's content, says whether something runs: text left behind by a finished
// operation still gives null.
nlohmann::ordered_json running_operation(const std::filesystem::path& home) {
  Fd fd(::open((home / "op.lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  // Getting the lock proves that nobody holds it; it is given back at once so that this probe does
  // not stand in an operation's way.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return nullptr;
  }
  // The largest size_t means no limit.
  auto text = read_fd(fd.get(), static_cast<std::size_t>(-1));
  // An unreadable file, or one that is not text, names no operation.
  if (!text || !json_forms::valid_utf8(*text)) return "serve";
  auto words = tokens(*text);
  return words.empty() ? std::string("serve") : words.front();
}

std::optional<std::string> log_tail(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A log of 10000 bytes is read from offset 1808, one of 5000 from 0.
  const off_t start = size > tail_size ? static_cast<off_t>(size - tail_size) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return std::nullopt;
  auto data = read_fd(fd.get(), tail_size);
  if (!data) return std::nullopt;
  // The cut may fall inside a multi-byte character, so the text may begin with stray bytes that
  // strict UTF-8 would reject.
  return json_forms::lossy_utf8(*data);
}

result::Result<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  reads::Command command(program);
  for (const auto& a : args) command.arg(a);
  command.env("PATH", tool_path);
  // The deadline is a point in time fixed before the child starts, so its start-up counts toward
  // the five seconds.
  auto text = reads::host_text_until(command, reads::Clock::now() + std::chrono::seconds(5));
  if (!text) return result::fail(program + ": " + text.error().message);
  return std::move(text).value();
}

// Takes the first opening and the first closing after it: "[x] [y]" gives "x". Since the search
// resumes behind the opening, both marks may be the same text. "[]" gives an empty string, which
// differs from none for a missing mark.
std::optional<std::string> between(std::string_view text, std::string_view opening, std::string_view closing) {
  const std::size_t open = text.find(opening);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + opening.size();
  const std::size_t close = text.find(closing, from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, close - from));
}

}  // namespace facts
