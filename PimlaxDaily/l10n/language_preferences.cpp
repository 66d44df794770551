/*
 * Keeps one process-wide set of language preferences behind a mutex and falls back to environment
 * variables while none is published. Publishing replaces the whole object, and readers receive a
 * copy, so nobody holds a reference into the shared state.
 */
#include "l10n/language_preferences.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace l10n {

namespace {

std::mutex published_mutex;
std::shared_ptr<const LanguagePreferences> published;

// "zh_TW.UTF-8@latin" -> "zh-TW"; "C" and "POSIX" name no language.
std::optional<std::string> languageTag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::vector<std::string> environmentLanguages() {
  std::vector<std::string> out;
  // LANGUAGE is gettext's ordered list; the locale variables name one.
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // For the last entry colon is npos and substr takes the rest. "ja::en_US" gives "ja" and
      // "en-US", the empty entry being dropped by languageTag.
      if (auto tag = languageTag(rest.substr(0, colon))) out.push_back(*tag);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset. LC_ALL=C does count as set: it adds no
    // language, yet still keeps LANG from being looked at.
    if (value == nullptr || *value == '\0') continue;
    if (auto tag = languageTag(value)) out.push_back(*tag);
    break;  // the first one set decides, as for the C library
  }
  return out;
}

}  // namespace

void publishLanguagePreferences(LanguagePreferences preferences) {
  // Allocated before locking, to keep the time under the mutex short.
  auto next = std::make_shared<const LanguagePreferences>(std::move(preferences));
  std::lock_guard lock(published_mutex);
  published = std::move(next);
}

void clearLanguagePreferences() {
  std::lock_guard lock(published_mutex);
  published.reset();
}

LanguagePreferences currentLanguagePreferences() {
  {
    std::lock_guard lock(published_mutex);
    if (published) return *published;
  }
  return {std::nullopt, environmentLanguages()};
}

}  // namespace l10n
