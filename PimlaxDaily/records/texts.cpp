/*
 * Builds short texts from numbers, joined parts, templates and unread output, and checks plain
 * names. Bytes from outside are cut first and decoded afterwards, so a character split by the cut
 * still comes out as valid UTF-8. Numbers in templates and GiB figures go through one locale-free
 * writer.
 */
#include "records/texts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "unicode/utf8.h"

namespace records {

std::string unreadableTail(std::string_view input) {
  constexpr std::size_t kept = 300;
  if (input.size() > kept) input.remove_prefix(input.size() - kept);
  return unicode::decodeUtf8Lossy(input);
}

DailyError invalidStatus(std::string_view input) {
  return DailyError::makeInvalidStatus(unreadableTail(input));
}

bool plainName(std::string_view name) {
  // Unsigned bytes and explicit ranges keep the test ASCII-only: a byte of a UTF-8 letter fails
  // whatever the locale.
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  };
  return !name.empty() && name.size() <= 255 && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), plain);
}

std::optional<std::string> runsLastLine(std::string_view run, std::string_view output) {
  std::vector<std::string_view> lines;
  // Runs once more at start == size, so the piece after the last line feed is looked at too; blank
  // pieces are dropped. Of "a\n\n{}\r\n" only "a" and "{}\r" are kept.
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() < 2) return std::nullopt;
  std::string_view last = lines.back();
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  constexpr std::size_t kept = 300;
  const bool cut = last.size() > kept;
  if (cut) last = last.substr(0, kept);
  return std::string(run) + ": " + unicode::decodeUtf8Lossy(last) + (cut ? "…" : "");
}

std::string fixed(double value, int decimals) {
  // Enough for any double in fixed notation with up to 9 decimals.
  std::array<char, 330> buffer{};
  // The longest double has 309 whole digits; with sign, point and 9 decimals that is 320 of the
  // 330 bytes.
  const auto done =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  if (done.ec != std::errc()) return "nan";
  return std::string(buffer.data(), done.ptr);
}

std::string decimal(std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), done.ptr);
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string gib(double bytes) { return fixed(bytes / 1073741824.0, 1) + " GiB"; }

std::string format(std::string_view templ, std::span<const FormatArgument> arguments) {
  std::string out;
  std::size_t next = 0;
  // Takes the next argument whatever its type; its text is appended unscanned, so a "%" inside it
  // is never expanded.
  auto argument = [&](int decimals) {
    if (next >= arguments.size()) return;
    const FormatArgument& a = arguments[next++];
    if (const double* d = std::get_if<double>(&a))
      out += fixed(*d, decimals);
    else
      out += std::get<std::string>(a);
  };
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] != '%' || i + 1 >= templ.size()) {
      out += templ[i];
      continue;
    }
    const char c = templ[i + 1];
    if (c == '%') {
      out += '%';
      ++i;
    } else if (c == '@') {
      argument(0);
      ++i;
    } else if (c == '.' && i + 3 < templ.size() && templ[i + 2] >= '0' && templ[i + 2] <= '9' &&
               templ[i + 3] == 'f') {
      argument(templ[i + 2] - '0');
      // With the loop's own step this passes all four characters of "%.1f".
      i += 3;
    } else {
      // Only the "%" is written here; the next pass copies what follows, so "%d" stays "%d".
      out += '%';
    }
  }
  return out;
}

}  // namespace records
