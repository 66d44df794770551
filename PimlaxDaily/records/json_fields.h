#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_numbers.h"

// The lenient readers' one rule for a key: a value that is absent or of
// another JSON type than the field's counts as absent (null included). A
// Boolean is never a number here. Readers that reject a value of the wrong
// type, or count null apart, keep their own accessors.
namespace records {

// The value under `key`; nullptr when missing or when `object` is no object.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::optional<bool> flagAt(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

inline std::optional<double> numberAt(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value ? records::number(*value) : std::nullopt;
}

// A list whose every element is a string; absent when any one is not.
inline std::optional<std::vector<std::string>> textsAt(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// True when the value is an array whose elements are all objects.
inline bool isArrayOfObjects(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value)
    if (!element.is_object()) return false;
  return true;
}

}  // namespace records
