/*
 * Turns one name and value into a line a shell can take: the name is checked first, then the value
 * is either appended bare or wrapped in single quotes.
 */
#include "clients/shell_export.h"

namespace clients {

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool shellName(std::string_view key) {
  if (key.empty() || !letter(key.front())) return false;
  for (const char c : key) {
    if (!letter(c) && !digit(c)) return false;
  }
  return true;
}

// An empty value passes, giving "KEY=". Bytes of non-ASCII characters match nothing here, so such
// text gets quoted.
bool plain(std::string_view value) {
  for (const char c : value) {
    if (!letter(c) && !digit(c) && std::string_view("./:@%+=,-").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> exportLine(std::string_view key, std::string_view value) {
  if (!shellName(key)) return std::nullopt;
  std::string line = "export " + std::string(key) + "=";
  if (plain(value)) return line + std::string(value);
  line += '\'';
  // For example, it's becomes 'it'\''s'.
  for (const char c : value) {
    if (c == '\'')
      line += "'\\''";
    else
      line += c;
  }
  return line + '\'';
}

}  // namespace clients
