#pragma once

// Reading and writing the keyed JSON records (GPU devices, inventories,
// placement requests, Context policies, runtime targets, network nodes): one
// reader for all of them instead of a hand-written parser per record.
//
// A required member that is missing, null or of another JSON type fails the
// record. An optional member that is missing or null is absent; one of another
// JSON type counts as missing under the lenient rule (the runtime tool's
// records) and fails under the strict one. A member of the right JSON type
// whose content does not decode (a list with one bad entry, an object without
// a required member) fails the enclosing record either way.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "placement/decode_error.h"
#include "records/json_numbers.h"
#include "records/texts.h"

namespace keyed {

enum class Rule { lenient, strict };

// "path.key", or the key alone at the top.
std::string memberPath(std::string_view path, std::string_view key);

// A record decoded by a static `decode(json, path)`.
template <class T>
concept Record = requires(const nlohmann::json& value, const std::string& path) {
  { T::decode(value, path) } -> std::same_as<Decoded<T>>;
};

// What reading one value gave: fine, a value of another JSON type (`expected`
// names the type wanted), or a failure inside a value of the right type.
struct Outcome {
  const char* expected = nullptr;
  std::optional<DecodeError> failure;
  bool ok() const { return expected == nullptr && !failure; }
};

inline Outcome read(const nlohmann::json& value, const std::string&, std::string& out) {
  if (!value.is_string()) return {"a text", {}};
  out = value.get<std::string>();
  return {};
}

inline Outcome read(const nlohmann::json& value, const std::string&, double& out) {
  const auto n = records::number(value);
  if (!n) return {"a number", {}};
  out = *n;
  return {};
}

inline Outcome read(const nlohmann::json& value, const std::string&, std::int64_t& out) {
  const auto n = records::exactInteger(value);
  if (!n) return {"an integer", {}};
  out = *n;
  return {};
}

inline Outcome read(const nlohmann::json& value, const std::string&, bool& out) {
  if (!value.is_boolean()) return {"a Boolean", {}};
  out = value.get<bool>();
  return {};
}

template <Record T>
Outcome read(const nlohmann::json& value, const std::string& path, T& out) {
  if (!value.is_object()) return {"an object", {}};
  auto decoded = T::decode(value, path);
  if (!decoded) return {nullptr, decoded.error()};
  out = std::move(decoded).value();
  return {};
}

// An entry of a list or map must itself be of the right type.
template <class T>
std::optional<DecodeError> readEntry(const nlohmann::json& value, const std::string& path, T& out) {
  Outcome outcome = read(value, path, out);
  if (outcome.failure) return outcome.failure;
  if (outcome.expected) return DecodeError{path + ": not " + outcome.expected};
  return std::nullopt;
}

template <class T>
Outcome read(const nlohmann::json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) return {"a list", {}};
  std::vector<T> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T entry{};
    if (auto failure =
            readEntry(value[i], path + "[" + records::decimal(static_cast<std::int64_t>(i)) + "]", entry))
      return {nullptr, std::move(failure)};
    list.push_back(std::move(entry));
  }
  out = std::move(list);
  return {};
}

template <class T>
Outcome read(const nlohmann::json& value, const std::string& path, std::map<std::string, T>& out) {
  if (!value.is_object()) return {"an object", {}};
  std::map<std::string, T> map;
  for (const auto& [key, entry] : value.items()) {
    T decoded{};
    if (auto failure = readEntry(entry, path + "[\"" + key + "\"]", decoded))
      return {nullptr, std::move(failure)};
    map.emplace(key, std::move(decoded));
  }
  out = std::move(map);
  return {};
}

// Reads the members of one JSON object into a record's fields. The first
// fault is kept and every later read does nothing.
class Reader {
 public:
  Reader(const nlohmann::json& value, std::string path, Rule rule = Rule::lenient);

  template <class T>
  void required(std::string_view key, T& out) {
    const nlohmann::json* value = member(key);
    if (value == nullptr) return;
    if (value->is_null()) return fail(key, "null");
    take(key, read(*value, memberPath(path_, key), out));
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    out.reset();
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return;
    T decoded{};
    const Outcome outcome = read(*value, memberPath(path_, key), decoded);
    if (outcome.expected && rule_ == Rule::lenient) return;
    if (take(key, outcome)) out = std::move(decoded);
  }

  void fail(std::string_view key, std::string_view fault);
  bool failed() const { return error_.has_value(); }
  const std::string& path() const { return path_; }

  template <class T>
  Decoded<T> finish(T record) {
    if (error_) return *error_;
    return record;
  }

 private:
  // The member under `key`; null when the object lacks it (or after a fault).
  const nlohmann::json* find(std::string_view key) const;
  // The same for a required member, whose absence is a fault.
  const nlohmann::json* member(std::string_view key);
  bool take(std::string_view key, const Outcome& outcome);

  const nlohmann::json* object_ = nullptr;
  std::string path_;
  Rule rule_;
  std::optional<DecodeError> error_;
};

// A list of records at `path` (a fault names the entry: "devices[2].name").
template <Record T>
Decoded<std::vector<T>> decodeList(const nlohmann::json& value, const std::string& path) {
  std::vector<T> list;
  const Outcome outcome = read(value, path, list);
  if (outcome.failure) return *outcome.failure;
  if (outcome.expected) return DecodeError{(path.empty() ? std::string("value") : path) + ": not a list"};
  return list;
}

// Writing: every field under its key, optional ones only when present.
inline nlohmann::json encode(const std::string& value) { return value; }
inline nlohmann::json encode(double value) { return value; }
inline nlohmann::json encode(std::int64_t value) { return value; }
inline nlohmann::json encode(bool value) { return value; }

template <class T>
requires requires(const T& record) {
  { record.encoded() } -> std::same_as<nlohmann::json>;
}
nlohmann::json encode(const T& record) { return record.encoded(); }

template <class T>
nlohmann::json encode(const std::vector<T>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : list) out.push_back(encode(entry));
  return out;
}

template <class T>
nlohmann::json encode(const std::map<std::string, T>& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, entry] : map) out[key] = encode(entry);
  return out;
}

template <class T>
void put(nlohmann::json& object, const char* key, const T& value) {
  object[key] = encode(value);
}

template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = encode(*value);
}

}  // namespace keyed
