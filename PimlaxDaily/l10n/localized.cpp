/*
 * Picks the template for a key and language, then fills its markers. The filling runs for Japanese
 * too, so "%%" becomes "%" whichever language is chosen.
 */
#include "l10n/localized.h"

#include "l10n/l10n_table.h"
#include "unicode/graphemes.h"

namespace l10n {

namespace {

std::string_view chooseTemplate(std::string_view key, UILanguage in) {
  // shown() never returns system, so after the Japanese case only en and zh remain for the last
  // line.
  if (in == UILanguage::system) in = UILanguage::shown();
  if (in == UILanguage::ja) return key;
  const TextTable& t = l10nTable();
  const auto row = t.find(key);
  if (row == t.end()) return key;
  return in == UILanguage::en ? row->second.first : row->second.second;
}

}  // namespace

std::string substitute(std::string_view templ, std::span<const std::string_view> arguments) {
  // Without a "%" no marker can start: the walk would copy every character.
  if (templ.find('%') == std::string_view::npos) return std::string(templ);
  const std::vector<std::string_view> characters = unicode::graphemes(templ);
  std::string out;
  out.reserve(templ.size());
  std::size_t next_argument = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string_view c = characters[i];
    const std::string_view following = i + 1 < characters.size() ? characters[i + 1] : std::string_view();
    // Both characters are consumed together, so "%%@" yields "%@" and uses up no argument.
    if (c == "%" && following == "%") {
      out += '%';
      ++i;
    } else if (c == "%" && following == "@") {
      // The argument is appended as it is and not scanned again, so a "%@" inside it stays in the
      // text.
      if (next_argument < arguments.size()) out += arguments[next_argument++];
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string localized(std::string_view key, UILanguage in, std::span<const std::string_view> arguments) {
  return substitute(chooseTemplate(key, in), arguments);
}

}  // namespace l10n
