/*
 * Checks a model's HTTP profile and gives back null, the same value, or the reason for refusing
 * it. The tests go from the outside in: kind of value, version and member names, kind of each
 * section, then content and size of the whole. What the sections hold is not judged beyond NUL
 * bytes and length.
 */
#include "commands/model_http_profile.h"

#include "base/json_forms.h"

#include <nlohmann/json.hpp>

namespace model_http_profile {
namespace {

using nlohmann::ordered_json;

// Recurses through arrays and objects and tests member names as well as values; numbers, booleans
// and null hold no text and give false.
bool holds_nul(const ordered_json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) {
    for (const auto& item : value)
      if (holds_nul(item)) return true;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key().find('\0') != std::string::npos || holds_nul(it.value())) return true;
  }
  return false;
}

}  // namespace

result::Result<ordered_json> validate(const ordered_json& profile) {
  if (profile.is_null() || (profile.is_object() && profile.empty())) return ordered_json();
  if (!profile.is_object()) return result::fail("http_profile must be a JSON object");

  const auto version = profile.find("version");
  // An integer 1 is needed: 1.0 is a floating-point value to the JSON library and is refused.
  bool shape = version != profile.end() && version->is_number_integer() && version->get<std::int64_t>() == 1;
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    const auto& name = it.key();
    shape = shape && (name == "version" || name == "generation" || name == "chat" || name == "compatibility");
  }
  if (!shape) return result::fail("http_profile: version 1 with generation, chat and compatibility required");

  for (const char* section : {"generation", "chat", "compatibility"}) {
    auto it = profile.find(section);
    if (it != profile.end() && !it->is_object())
      return result::fail(std::string("http_profile.") + section + " must be an object");
  }

  // The limit applies to the compact form, so white space in the request does not count: 32768
  // bytes pass and 32769 do not.
  if (holds_nul(profile) || json_forms::compact(profile).size() > 32768)
    return result::fail("http_profile: no NUL and at most 32768 UTF-8 bytes");
  return profile;
}

}  // namespace model_http_profile
