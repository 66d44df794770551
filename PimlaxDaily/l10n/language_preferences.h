#pragma once

#include <optional>
#include <string>
#include <vector>

namespace l10n {

// What the language choice is read from: the stored "uiLanguage" setting and
// the system's preferred languages, first choice first.
struct LanguagePreferences {
  std::optional<std::string> uiLanguage;
  std::vector<std::string> preferredLanguages;
};

// The application publishes its settings and the system's languages here at
// start and on every change; reads and writes are safe from any thread.
void publishLanguagePreferences(LanguagePreferences preferences);

// Forgets what was published: the setting is then absent and the preferred
// languages come from the environment again.
void clearLanguagePreferences();

// The published preferences, or, when nothing was published (tests, tools),
// no setting and the languages of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
LanguagePreferences currentLanguagePreferences();

}  // namespace l10n
