#pragma once

// How the status record and its sections read the status object: a Boolean
// counts as the number 1 or 0, 1 or 0 count as a Boolean, and a value of
// another type is no value.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_numbers.h"

namespace status_reading {

using nlohmann::json;

using records::member;

// The object under `key`, or an empty one, so that a missing object reads
// like one without keys.
inline const json& dict(const json& object, const char* key) {
  static const json empty = json::object();
  const json* value = member(object, key);
  return value && value->is_object() ? *value : empty;
}

inline std::optional<std::string> text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::optional<bool> boolean(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  const auto n = records::number(*value);
  if (n == 1.0) return true;
  if (n == 0.0) return false;
  return std::nullopt;
}

// A number (or Boolean) cut toward zero; one that is not finite or lies
// outside the signed 64-bit range is no value, since no integer holds it.
inline std::optional<std::int64_t> integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  return records::truncatedInteger(*value);
}

}  // namespace status_reading
