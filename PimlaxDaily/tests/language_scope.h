/*
 * Fixes the language that messages come out in for the lifetime of one object.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "l10n/language_preferences.h"

// Publishes language preferences for one test and forgets them afterwards.
class LanguageScope {
 public:
  LanguageScope(std::optional<std::string> uiLanguage, std::vector<std::string> preferred = {"ja-JP"}) {
    l10n::publishLanguagePreferences({std::move(uiLanguage), std::move(preferred)});
  }
  // Nothing earlier was saved, so the end of an inner scope does not bring back the outer scope's
  // preferences.
  ~LanguageScope() { l10n::clearLanguagePreferences(); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;
};
