/*
 * Turns bytes, numbers and system codes into the text that messages show, and measures, cuts,
 * splits or checks UTF-8. Two file-local scanners carry much of it: one sizes the sequence at an
 * index for the replacing and the failing decoder, the other sizes white space for trimming and
 * splitting. The functions built on ICU work on code points; the name check and the composition
 * replace bad bytes first, so they see well-formed text. No call leaves state behind for the next.
 */
#include "base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <sys/wait.h>
#include <charconv>
#include <csignal>
#include <cstring>

namespace text {
namespace {

// Continuation bytes have the form 10xxxxxx, so the top two bits tell them from ASCII and from
// lead bytes.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart there (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone. E0 needs A0 or more and F0 needs 90 or more to
  // shut out overlong forms, ED stops at 9F to shut out surrogates, and F4 stops at 8F so that
  // nothing passes U+10FFFF.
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
    // Stray continuation bytes land here, as do C0 and C1, which could only begin overlong forms,
    // and F5 and above.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char n = b(i + k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return 0;
    // Counts the lead and the continuation bytes accepted so far. For E2 82 41 the loop takes 82,
    // sets this to 2 and stops at 41, so the caller replaces two bytes and reads 41 afresh.
    bad = k + 1;
  }
  return need + 1;
}

// Byte length of the white-space character at `i`, or 0. White space is the
// Unicode White_Space set, as the runtime's own tokenizer sees it.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reading past the end yields 0, which matches none of the patterns below, so a sequence cut off
  // by the end is not white space.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned d = b(i + 2);
    // After E2 80, the bytes 80 to 8A are U+2000 to U+200A, and A8, A9 and AF are U+2028, U+2029
    // and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

namespace {

// Shown as an escape rather than itself: characters a reader could not see
// or tell apart (controls, format characters, surrogates, private use,
// unassigned, separators other than the plain space) and combining marks
// that would otherwise attach to the quote or backslash before them.
bool hidden(UChar32 c) {
  // The plain space is a space separator itself, so it has to be let through before the category
  // test.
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
    // Moves i past the character, or past an ill-formed part with c negative, so every turn makes
    // progress while start keeps where the character began.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: shown as U+FFFD
      continue;
    }
    // A continue in here goes on with the outer loop; just the default case reaches the test for
    // hidden characters.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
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
  // The numbers come from the system's macros because some signals, SIGUSR1 for one, are numbered
  // differently between platforms.
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
               {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
               {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
               {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
               {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
               {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
               {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
               {SIGSYS, "SIGSYS"}};
  std::string out = "signal: " + std::to_string(sig);
  for (const auto& n : names)
    if (n.number == sig) return out + " (" + n.name + ")";
  return out;
}

std::string exit_status_text(int wait_status) {
  // The signal case comes first, since WEXITSTATUS means something only for a process that exited.
  // On Linux a wait status of 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)".
  if (WIFSIGNALED(wait_status))
    return signal_text(WTERMSIG(wait_status)) + (WCOREDUMP(wait_status) ? " (core dumped)" : "");
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte to be dropped; while it is a continuation byte the cut lies inside
  // a character and moves back. Cutting 61 C3 A9 at 2 steps back to 1 and keeps only 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end));
}

std::string tail_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Here the cut moves forward, so the result can fall short of the limit: the last 1 byte of 61
  // C3 A9 is a continuation byte, and the result is empty.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the byte that starts the first character over the limit, so the last character
      // kept still has all its continuation bytes.
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  return count;
}

// Decodes each multi-byte character and judges its value afterwards, where utf8_sequence narrows
// the second byte's range instead; both accept the same sequences.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    // Must come before the loop below, which reads len - 1 bytes further on.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(cc)) return false;
      // Each continuation byte adds six bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // These values have a well-formed byte pattern, so only the decoded number gives them away: E0
    // 80 80 decodes to 0, below the 0x800 where three-byte forms begin.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    if (std::size_t len = utf8_sequence(bytes, i, bad)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop moves on even at a byte that cannot start a character.
      i += bad;
    }
  }
  return out;
}

result::Status check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) {
      // A valid start cut off by the end of the input.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      // E2 82 as the last two bytes has bad at 2, which reaches the end, and is called incomplete.
      // In E2 82 41 it stops short of the end, and the text reads "invalid utf-8 sequence of 2
      // bytes".
      if (i + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4)
        return result::fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
      return result::fail("invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                          std::to_string(i));
    }
    i += len;
  }
  return {};
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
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
    // from_chars takes a minus but no plus, so the plus is removed here. Without the test after
    // it, "+-1" would parse as -1.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A parse that stops early is a failure too: "12x" ends at the x. A number outside 64 bits is
  // reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One forward pass finds both ends, and inner white space stays. The result is a view into the
// caller's text, so it lasts no longer than that text does.
std::string_view trim(std::string_view text) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i)) {
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      // Ends up just past the last byte that is not white space. Single-byte steps suffice, since
      // white space begins with an ASCII or a lead byte and the continuation bytes of other
      // characters cannot match.
      end = ++i;
    }
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i)) {
      // start is npos between tokens, so a run of white space closes a token once and adds no
      // empty ones.
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A token that runs to the end has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::string hex16(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, four bits a turn: 255 gives fourteen zeros and then ff.
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0xF];
  return out;
}

namespace {

bool line_break(UChar32 c) {
  // CR, LF and U+0085 have line-break classes of their own beside the mandatory one, so each has
  // to be named.
  switch (u_getIntPropertyValue(c, UCHAR_LINE_BREAK)) {
    case U_LB_MANDATORY_BREAK:
    case U_LB_CARRIAGE_RETURN:
    case U_LB_LINE_FEED:
    case U_LB_NEXT_LINE:
      return true;
    default:
      return u_charType(c) == U_LINE_SEPARATOR || u_charType(c) == U_PARAGRAPH_SEPARATOR;
  }
}

// Characters that draw nothing of their own: controls, format characters,
// blanks, and marks that only attach to a neighbour (a lone one shows as
// nothing, or on a dotted circle). The Braille pattern blank and the Hangul
// fillers are letters or symbols by category but draw as empty cells.
bool draws_nothing(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || u_isUWhiteSpace(c) ||
             u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

}  // namespace

ShownNameFault shown_name_fault(std::string_view name) {
  // Replacing bad bytes first means U8_NEXT yields no negative value for the property lookups, and
  // a name of nothing but bad bytes counts as visible.
  const std::string valid = lossy_utf8(name);
  const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  // An empty name starts as false and so has no fault; otherwise one character that draws
  // something is enough to clear it.
  bool bidi = false, broken = false, unseen = length > 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bidi = bidi || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
    broken = broken || line_break(c);
    unseen = unseen && draws_nothing(c);
  }
  if (bidi) return ShownNameFault::bidi_control;
  if (broken) return ShownNameFault::line_break;
  if (unseen) return ShownNameFault::invisible;
  return ShownNameFault::none;
}

std::string nfc(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // The return type cannot carry a failure, so when ICU reports one the repaired text comes back
  // uncomposed.
  if (U_FAILURE(status) || normalizer == nullptr) return valid;
  // An e followed by U+0301, for example, becomes the single U+00E9.
  const icu::UnicodeString composed = normalizer->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size()))),
      status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace text
