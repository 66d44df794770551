#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace l10n {

// The user's choice of interface language; `system` follows the preferred
// languages of the system.
class UILanguage {
 public:
  enum Case { system, en, ja, zh };

  constexpr UILanguage(Case value) : value_(value) {}

  // The user-defaults key of the stored choice.
  static constexpr std::string_view key = "uiLanguage";

  // The four cases in the order of the language picker.
  static constexpr std::array<Case, 4> allCases() { return {system, en, ja, zh}; }

  // Exactly one of the four ids, case-sensitively, or nothing.
  static std::optional<UILanguage> fromId(std::string_view id);

  // The effective language, read afresh on every call: the stored choice when
  // it names en, ja or zh, else the first preferred language. Never `system`.
  static UILanguage shown();

  std::string_view id() const;
  // Each language's own name; only `system`'s is looked up in the current language.
  std::string title() const;
  std::optional<std::vector<std::string>> appleLanguages() const;

  constexpr Case value() const { return value_; }
  constexpr operator Case() const { return value_; }

 private:
  Case value_;
};

}  // namespace l10n

template <>
struct std::hash<l10n::UILanguage> {
  std::size_t operator()(l10n::UILanguage language) const noexcept {
    return std::hash<std::string_view>()(language.id());
  }
};
