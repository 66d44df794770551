/*
 * Finds the members of a JSON object for a record's decoder and keeps the first fault, with its
 * path, for finish to return.
 */
#include "placement/keyed_record.h"

namespace keyed {

std::string memberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

Reader::Reader(const nlohmann::json& value, std::string path, Rule rule)
    : path_(std::move(path)), rule_(rule) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = DecodeError{(path_.empty() ? std::string("value") : path_) + ": not an object"};
  }
}

const nlohmann::json* Reader::find(std::string_view key) const {
  // Must come before object_ is used: it is null when the value was not an object, and the
  // constructor set error_ then.
  if (error_) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

const nlohmann::json* Reader::member(std::string_view key) {
  const nlohmann::json* value = find(key);
  if (value == nullptr) fail(key, "missing");
  return value;
}

void Reader::fail(std::string_view key, std::string_view fault) {
  if (error_) return;
  error_ = DecodeError{memberPath(path_, key) + ": " + std::string(fault)};
}

bool Reader::take(std::string_view key, const Outcome& outcome) {
  if (outcome.failure) {
    // A failure from inside the value already names its full path, so it is kept as it is; a type
    // mismatch gets its path from fail.
    if (!error_) error_ = outcome.failure;
    return false;
  }
  if (outcome.expected) {
    fail(key, std::string("not ") + outcome.expected);
    return false;
  }
  return true;
}

}  // namespace keyed
