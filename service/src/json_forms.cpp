/*
 * Turns JSON values, byte strings, wait statuses and error numbers into the exact texts that
 * messages use, and reads, compares and edits JSON under strict rules. The functions are
 * free-standing, and their statics are constant. `read` first scans the text with `too_deep_at`,
 * then drives the library parser through `KeyNotingReader`, and a failure leaves through
 * `reader_message` and `at_position`. The type messages go from `invalid_type` through
 * `unexpected_text` to `debug_quote`, which also serves the optional and list forms. `lossy_utf8`
 * and `utf8_error` share `utf8_sequence`, so both agree on where a bad sequence ends.
 */
#include "json_forms.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace json_forms {
namespace {

// The top two bits of a continuation byte are 10, so the mask leaves 0x80: 0xA9 gives 0x80, while
// 'a' (0x61) gives 0x40. The cutting and counting functions find character starts by the negation
// of this test.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart there (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; later bytes may take the whole range 0x80 to 0xBF. Narrowing
  // them by lead byte refuses bad code points without decoding: E0 and F0 raise the lower bound
  // against overlong forms, ED lowers the upper one against surrogates, and F4 lowers it against
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char n = b(i + k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return 0;
    // Grows only after a byte has passed, so on failure it covers the lead and the good bytes
    // after it. For E2 82 41 the byte 82 sets it to 2 and 41 fails, so the caller skips two bytes
    // and reads 41 afresh.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool equal(const ordered_json& a, const ordered_json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Compare without a float conversion: both fit in one of the two kinds.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One side is stored signed and the other unsigned, in either order; `u` and `s` sort them out
    // so that one comparison serves both cases.
    const ordered_json& u = a.is_number_unsigned() ? a : b;
    const ordered_json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to unsigned would equal
    // 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // Reached only when at least one side is not an integer, so a float against an integer is
  // unequal here: 1.0 does not equal 1.
  if (a.is_number_float() || b.is_number_float()) {
    if (!(a.is_number_float() && b.is_number_float())) return false;
    return a.get<double>() == b.get<double>();
  }
  // Must come after the integer branch, since signed and unsigned integers have different types
  // and 5 stored both ways would otherwise be unequal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object, so with equal sizes it is enough that each key of `a` is
    // found in `b` with an equal value; no pass over `b` is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

const ordered_json& member(const ordered_json& value, std::string_view key) {
  // Shared by all misses and alive for the whole program, so a reference to it can be returned. It
  // is not an object, so nested calls such as member(member(v, "a"), "b") simply give null again.
  // A hit refers into `value` and lives no longer than that.
  static const ordered_json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

const std::string* text_of(const ordered_json& value) {
  // The pointer refers into `value`, so it must not be kept once that value is changed or
  // destroyed.
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_text(const ordered_json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

std::optional<std::uint64_t> natural(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers integers stored as signed, such as one assigned from a C++ int: 5 is accepted and -1
  // gives nothing. The parser itself stores non-negative integers as unsigned, which the line
  // above handles.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool swap_remove(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  // The ordered object keeps its members in a sequence, so the new order is made by copying into a
  // fresh object in one pass. Removing b from {a, b, c, d} copies a, puts d in the place of b,
  // copies c and skips the old d, which gives {a, d, c}.
  ordered_json rebuilt = ordered_json::object();
  const std::size_t n = object.size();
  std::size_t removed = static_cast<std::size_t>(std::distance(object.begin(), it));
  std::size_t i = 0;
  for (auto m = object.begin(); m != object.end(); ++m, ++i) {
    if (i == removed) {
      // The removed member is itself the last one, so nothing moves into its place.
      if (removed == n - 1) continue;
      auto last = std::prev(object.end());
      rebuilt[last.key()] = last.value();
    } else if (i == n - 1) {
      continue;
    } else {
      rebuilt[m.key()] = m.value();
    }
  }
  // The whole object is replaced, so references and iterators into its old members are no longer
  // valid after a successful removal.
  object = std::move(rebuilt);
  return true;
}

namespace {

// Shown as an escape rather than itself: characters a reader could not see
// or tell apart (controls, format characters, surrogates, private use,
// unassigned, separators other than the plain space) and combining marks
// that would otherwise attach to the quote or backslash before them.
bool hidden(UChar32 c) {
  // The plain space belongs to U_SPACE_SEPARATOR as well, so it has to be let through before the
  // switch. A no-break space (U+00A0) has the same category and is escaped.
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past the character it decodes and gives a negative value for an ill-formed
    // sequence. That is why `start` is saved first: the bytes from `start` to `i` are the
    // character as it was written.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: shown as U+FFFD
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!hidden(c)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    std::string digits;
    for (auto v = static_cast<std::uint32_t>(c); v; v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
    out += "\\u{" + digits + "}";
  }
  out += "\"";
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(*value) + ")";
}

std::string list_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(values[i]);
  }
  out += "]";
  return out;
}

std::string signal_text(int sig) {
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
               {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
               {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
               {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
               {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
               {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
               {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
               {SIGIO, "SIGIO"},     {SIGSYS, "SIGSYS"}};
  std::string out = "signal: " + std::to_string(sig);
  // Numbers come from the platform's own constants, so the names fit the system built for. A
  // signal outside the table, such as a real-time one, keeps just its number.
  for (const auto& n : names)
    if (n.number == sig) return out + " (" + n.name + ")";
  return out;
}

std::string exit_status_text(int wait_status) {
  // The exit code has a meaning only when the process was not ended by a signal, so this test
  // comes first. On Linux a status of 256 gives "exit status: 1", and 139 (11 plus the core flag
  // 128) gives "signal: 11 (SIGSEGV) (core dumped)".
  if (WIFSIGNALED(wait_status))
    return signal_text(WTERMSIG(wait_status)) + (WCOREDUMP(wait_status) ? " (core dumped)" : "");
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The text is longer than `max_bytes` here, so text[end] exists. If that byte continues a
  // character, the cut would split it, and `end` moves back to its lead byte: "aé" (61 C3 A9) cut
  // to 2 bytes gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end));
}

std::string tail_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Moves forward where `cut_bytes` moves back, so the result can be shorter than the limit but
  // not longer. The last 2 bytes of "éa" (C3 A9 61) would start at A9, so the start moves on and
  // "a" remains.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the start of the first character too many, not at the end of the last one kept,
      // so that one keeps its continuation bytes. For "héy" and a limit of 2 it returns at y, with
      // 3 bytes.
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++count;
  return count;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // Each mask keeps the payload bits of the lead byte. C0 and C1 could begin only overlong
    // two-byte forms and are left out, so the range test further down need not look at length 2.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(cc)) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Decoding comes first and the range is judged on the result: E0 80 80 decodes to 0 and is
    // overlong, ED A0 80 to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, past the last code
    // point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string unknown_field(std::string_view field, const std::vector<std::string>& expected) {
  return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string invalid_type(const ordered_json& found, std::string_view expected) {
  return "invalid type: " + unexpected_text(found) + ", expected " + std::string(expected);
}

std::string unexpected_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case ordered_json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case ordered_json::value_t::number_float: {
      char buf[64];
      // Gives the shortest digits that read back to the same double and writes no terminating
      // zero, so the text must be built up to `r.ptr`. 1.0 comes out as "1" and then gets ".0",
      // while 1e30 comes out as "1e+30" and stays, as do inf and nan because of their letter n.
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      std::string text(buf, r.ptr);
      // A float always shows as one, the way it was read: 1.0 rather than 1.
      if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case ordered_json::value_t::string: return "string " + debug_quote(value.get_ref<const std::string&>());
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

std::string one_of(const std::vector<std::string>& names) {
  auto tick = [](const std::string& n) { return "`" + n + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Builds the value like the library's own reader and also notes the keys of
// a top-level object as they appear, repeats included.
class KeyNotingReader {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  // The false keeps the inner builder from throwing on errors. `out` and `keys` belong to the
  // caller and must outlive the reader; `keys` may be null, and then no keys are noted.
  KeyNotingReader(ordered_json& out, std::vector<std::string>* keys)
      : dom_(out, false), keys_(keys) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { ++depth_; return dom_.start_object(n); }
  bool key(string_t& k) {
    // The depth was raised when the object or array opened, so 1 means directly inside the
    // outermost one. {"a":{"b":1},"a":2} notes a and a, and [{"a":1}] notes nothing, since its key
    // stands at depth 2.
    if (depth_ == 1 && keys_) keys_->push_back(k);
    return dom_.key(k);
  }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { ++depth_; return dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // The fault is kept here rather than passed to `dom_`, so that `read` can compare its position
    // with the depth limit before choosing a message. Returning false ends the parse.
    failed_ = true;
    position_ = position;
    what_ = ex.what();
    (void)token;
    return false;
  }

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  nlohmann::detail::json_sax_dom_parser<ordered_json> dom_;
  std::vector<std::string>* keys_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error ..." becomes "syntax error ..." with the line and column apart.
std::string reader_message(std::string_view what, std::string_view text, std::size_t position) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') { ++line; column = 0; } else { ++column; }
  }
  std::string_view detail = what;
  // The bracketed id spells parse_error with an underscore, so the search finds the words after
  // it, and the next ": " ends the library's own position. A message without these words is kept
  // whole.
  if (auto at = what.find("parse error"); at != std::string_view::npos) {
    if (auto colon = what.find(": ", at); colon != std::string_view::npos)
      detail = what.substr(colon + 2);
  }
  return at_position(detail, line, column);
}

}  // namespace

namespace {

// Values nested deeper than this are refused: every recursive copy,
// comparison or writer that later met one would exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// Where the bracket that opens the refused level stands, outside strings.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The outermost bracket is level 1, so 127 levels pass and the 128th is refused: for 200
      // opening brackets in a row the result is index 127.
      if (++depth >= kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard on `depth` keeps a stray closing bracket from wrapping the unsigned count; the
      // parser is left to report it.
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

result::Result<ordered_json> read(std::string_view text, std::vector<std::string>* top_keys) {
  // Only the text before a too-deep bracket is read, so that an earlier
  // fault is still the one reported.
  const std::size_t deep = too_deep_at(text);
  const std::string_view readable = deep == std::string_view::npos ? text : text.substr(0, deep);
  ordered_json value;
  KeyNotingReader reader(value, top_keys);
  bool ok = false;
  try {
    // The call is strict by default, so anything but white space after the value is a failure too.
    // Keys go into `top_keys` as they are met, so after a failure it holds those seen before the
    // fault, added to whatever it held already.
    ok = ordered_json::sax_parse(readable.begin(), readable.end(), &reader);
  } catch (const std::exception& e) {
    return result::fail(at_position(e.what(), 1, 0));
  }
  // A text cut at `deep` fails at its end in any case, with position deep + 1. Only a position up
  // to `deep` is therefore a real earlier fault; with 200 opening brackets the reader stops at
  // 128, past 127, and the depth message is given at column 128.
  const bool failed = !ok || reader.failed();
  // The reader counts the end of input as one more character read.
  if (failed && (deep == std::string_view::npos || reader.position() <= deep))
    return result::fail(reader_message(reader.what(), text, reader.position()));
  if (deep != std::string_view::npos) return result::fail(reader_message("recursion limit exceeded", text, deep + 1));
  return value;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    // A length of 0 means a bad sequence, and `bad` is then at least 1, so the loop moves on in
    // either case. "a", E2, 82, "z" becomes "a", one U+FFFD and "z".
    if (std::size_t len = utf8_sequence(bytes, i, bad)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(bytes, i, bad);
    // The sequence counts as incomplete only if the bad part reaches the end and begins with a
    // possible lead byte. E2 82 alone is incomplete from index 0, while a final FF is an invalid
    // sequence of 1 bytes.
    if (len == 0) {
      // A valid start cut off by the end of the input.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      if (i + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // The text may lie in the local buffer, so it is copied into a string before the function
  // returns.
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // std::from_chars takes a minus but no plus, so the plus is removed by hand. The next check is
    // needed because "+-1" would otherwise be read as -1.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: 9223372036854775808 sets `ec` as out of range, while "12x" reads 12
  // without an error but stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Text read from files or child processes may hold bytes that are not
// UTF-8; they are replaced rather than letting the writer throw.
std::string pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace json_forms
