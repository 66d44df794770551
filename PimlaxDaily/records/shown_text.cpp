#include "records/shown_text.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace records {

namespace {

constexpr std::string_view ellipsis = "…";

bool isBlankLine(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

// Skips the escape sequence that starts at `at` (an ESC, or the C1 CSI
// already decoded as U+009B) and returns the offset after it. Control
// strings (OSC, DCS, SOS, PM, APC) end at BEL or ST; an unterminated one
// runs to the end, as a terminal would swallow it.
std::size_t afterEscape(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = at;
  bool csi = false;
  if (byte(i) == 0xC2) {  // U+009B
    i += 2;
    csi = true;
  } else {
    ++i;
    if (i >= text.size()) return i;
    const unsigned char kind = byte(i);
    if (kind == '[') {
      ++i;
      csi = true;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      for (++i; i < text.size(); ++i) {
        if (byte(i) == 0x07) return i + 1;
        if (byte(i) == 0x1B && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
      }
      return i;
    } else {
      // ESC, intermediates, one final byte ("ESC ( B", "ESC 7").
      while (i < text.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
      return i < text.size() && byte(i) >= 0x30 && byte(i) <= 0x7E ? i + 1 : i;
    }
  }
  if (csi) {
    while (i < text.size() && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
    if (i < text.size() && byte(i) >= 0x40 && byte(i) <= 0x7E) ++i;
  }
  return i;
}

// The lines of a decoded text as a terminal would leave them: escapes and
// controls gone, each line its last carriage-return state, trailing spaces
// and blank lines dropped.
std::vector<std::string> cleanLines(std::string_view text, bool& shortened) {
  std::vector<std::string> lines;
  std::string line;
  bool returned = false;  // a carriage return came: the next character starts the line over
  const auto endLine = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!isBlankLine(line)) lines.push_back(std::move(line));
    line.clear();
    returned = false;
  };
  const auto put = [&](std::string_view characters) {
    if (returned) {
      if (!isBlankLine(line)) shortened = true;
      line.clear();
      returned = false;
    }
    line.append(characters);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      endLine();
      ++i;
    } else if (c == '\r') {
      // A line feed after it ends the line with what it holds; otherwise
      // the progress that follows redraws it.
      returned = true;
      ++i;
    } else if (c == 0x1B ||
               (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9B)) {
      i = afterEscape(text, i);
    } else if (c == '\t') {
      put(" ");
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;  // the other C1 controls
    } else {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      put(text.substr(i, n));
      i += n;
    }
  }
  endLine();
  // The text starts where its words do.
  if (!lines.empty()) lines.front().erase(0, lines.front().find_first_not_of(' '));
  return lines;
}

std::mutex logLock;
TextLog& textLog() {
  static TextLog log;
  return log;
}
// What each place logged last: a message published again on every refresh
// is written once, not once per refresh.
std::map<std::string, std::size_t, std::less<>>& lastLogged() {
  static std::map<std::string, std::size_t, std::less<>> last;
  return last;
}

}  // namespace

ShownText boundedText(std::string_view raw, const TextBound& bound) {
  ShownText out;
  const std::string decoded = unicode::decodeUtf8Lossy(raw);
  std::vector<std::string> lines = cleanLines(decoded, out.shortened);

  const bool atStart = bound.keep == TextBound::Keep::start;
  if (lines.size() > bound.lines) {
    out.shortened = true;
    if (atStart)
      lines.resize(bound.lines);
    else
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(bound.lines));
  }
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  if (bound.characters == 0) {
    out.shortened = out.shortened || !joined.empty();
    return out;
  }
  // Only as far as the cut is walked: a long text costs no more than a short one here.
  std::string head = atStart ? unicode::firstCharacters(joined, bound.characters)
                             : unicode::lastCharacters(joined, bound.characters);
  if (head.size() == joined.size()) {
    out.text = std::move(joined);
  } else {
    out.shortened = true;
    out.text = atStart ? unicode::firstCharacters(joined, bound.characters - 1) + std::string(ellipsis)
                       : std::string(ellipsis) + unicode::lastCharacters(joined, bound.characters - 1);
  }
  return out;
}

std::string shownText(std::string_view raw, std::string_view where, const TextBound& bound) {
  ShownText shown = boundedText(raw, bound);
  if (shown.shortened) {
    const std::string whole = unicode::decodeUtf8Lossy(raw);
    const std::size_t digest = std::hash<std::string>{}(whole);
    std::lock_guard lock(logLock);
    auto [last, first] = lastLogged().try_emplace(std::string(where), digest);
    if (!first && last->second == digest) return std::move(shown.text);
    last->second = digest;
    if (const TextLog& log = textLog()) {
      log(where, whole);
    } else {
      std::fprintf(stderr, "pimlax_menubar: %.*s (shown shortened; the whole text follows)\n",
                   static_cast<int>(where.size()), where.data());
      std::fwrite(whole.data(), 1, whole.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    }
  }
  return std::move(shown.text);
}

void setTextLog(TextLog log) {
  std::lock_guard lock(logLock);
  textLog() = std::move(log);
  lastLogged().clear();
}

}  // namespace records
