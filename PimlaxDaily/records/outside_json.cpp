/*
 * Scans a text's size and bracket depth before the parser sees it; refused and malformed texts
 * alike come back as a discarded value.
 */
#include "records/outside_json.h"

namespace records {

bool withinJSONBounds(std::string_view text, std::size_t maximumBytes, std::size_t openAround) {
  if (text.size() > maximumBytes) return false;
  std::size_t depth = openAround;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // From zero, 127 open brackets pass and the 128th is refused.
      if (++depth >= outsideJSONDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers at zero are left to the parser; the unsigned count must not wrap.
      --depth;
    }
  }
  return true;
}

nlohmann::json parseOutsideJSON(std::string_view text, std::size_t maximumBytes) {
  if (!withinJSONBounds(text, maximumBytes)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace records
