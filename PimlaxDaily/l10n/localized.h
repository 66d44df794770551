#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>

#include "l10n/ui_language.h"

namespace l10n {

// The text for a Japanese key in a language, with its "%@" markers filled by
// the arguments in order ("%%" gives "%"). Japanese is the key itself and
// never builds the table; a key without a row is its own text in every
// language. Missing arguments leave markers empty; extra ones are ignored.
std::string localized(std::string_view key, UILanguage in, std::span<const std::string_view> arguments = {});

template <std::convertible_to<std::string_view>... Args>
requires(sizeof...(Args) > 0) std::string
    localized(std::string_view key, UILanguage in, const Args&... arguments) {
  const std::array<std::string_view, sizeof...(Args)> list{std::string_view(arguments)...};
  return localized(key, in, std::span<const std::string_view>(list));
}

// localized() in the language shown now (UILanguage::shown()).
template <std::convertible_to<std::string_view>... Args>
std::string L(std::string_view key, const Args&... arguments) {
  return localized(key, UILanguage::shown(), arguments...);
}

// Fills the "%@" and "%%" markers of a template, walking it by user-perceived
// characters so that a marker never splits one.
std::string substitute(std::string_view templ, std::span<const std::string_view> arguments);

}  // namespace l10n
