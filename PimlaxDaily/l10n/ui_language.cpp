/*
 * Maps each language choice to its id and title and works out which language is in effect. The
 * stored setting goes through fromId, and only if that names no concrete language do the preferred
 * languages count.
 */
#include "l10n/ui_language.h"

#include "l10n/language_preferences.h"
#include "l10n/localized.h"

namespace l10n {

std::optional<UILanguage> UILanguage::fromId(std::string_view id) {
  for (Case c : allCases()) {
    if (UILanguage(c).id() == id) return UILanguage(c);
  }
  return std::nullopt;
}

UILanguage UILanguage::shown() {
  // One snapshot serves both steps, so the setting and the list belong to the same publication.
  const LanguagePreferences preferences = currentLanguagePreferences();
  if (preferences.uiLanguage) {
    if (auto stored = fromId(*preferences.uiLanguage); stored && *stored != system) return *stored;
  }
  // Only the first entry counts: {"fr", "ja"} gives English, as does an empty list.
  const std::string_view first = preferences.preferredLanguages.empty()
                                     ? std::string_view("en")
                                     : preferences.preferredLanguages.front();
  // Prefixes are enough, so "ja-JP" gives ja and "zh-TW" gives zh.
  if (first.starts_with("ja")) return ja;
  if (first.starts_with("zh")) return zh;
  return en;
}

std::string_view UILanguage::id() const {
  switch (value_) {
    case system:
      return "system";
    case en:
      return "en";
    case ja:
      return "ja";
    case zh:
      return "zh";
  }
  return "system";
}

std::string UILanguage::title() const {
  switch (value_) {
    case system:
      return L("システムに合わせる");
    case en:
      return "English";
    case ja:
      return "日本語";
    case zh:
      return "简体中文";
  }
  return {};
}

std::optional<std::vector<std::string>> UILanguage::appleLanguages() const {
  switch (value_) {
    case system:
      return std::nullopt;
    case en:
      return std::vector<std::string>{"en"};
    case ja:
      return std::vector<std::string>{"ja"};
    case zh:
      return std::vector<std::string>{"zh-Hans"};
  }
  return std::nullopt;
}

}  // namespace l10n
