#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The per-model HTTP profile: a small JSON object telling the runtime how to
// serve a model over its HTTP API. Validation, the editor's example and text,
// and the list of version changes. No instances.
namespace ModelHTTPProfile {

// The example the editor inserts.
extern const std::string_view example;

// Why a profile text is refused: the domain "ModelHTTPProfile" with code 1
// (not a JSON object of at most 32 KB) or 2 (not the profile's shape), or
// the JSON reader's own error (domain "JSON").
struct Error {
  std::string domain;
  int code = 0;
  std::string description;
  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view errorDomain = "ModelHTTPProfile";
inline constexpr std::size_t largestText = 32768;

// The profile object of a text (the empty object for an empty or blank
// text), or the error it is refused with.
std::variant<nlohmann::json, Error> object(std::string_view text);

// The description of the error `object` refuses the text with; absent when
// the text is a valid profile.
std::optional<std::string> error(std::string_view text);

// The editor text of a stored profile: pretty-printed with sorted keys for a
// non-empty object, otherwise empty.
std::string formatted(const nlohmann::json& value);

// One line per version that differs between two bindings ("label saved →
// current", digests shortened to 8 characters).
std::vector<std::string> changes(const nlohmann::json& saved, const nlohmann::json& current);

}  // namespace ModelHTTPProfile
