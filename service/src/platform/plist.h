#pragma once
// XML property lists, the form in which the device registry describes itself:
// a reader that keeps every value kind apart (an integer is not a data item,
// a data item is not a string), and a writer for the registry text that the
// host layer renders.

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plist {

// Property-list integers reach from -2^63 to 2^64-1, so sign and magnitude
// are kept apart.
struct Integer {
  bool negative = false;  // never set for zero
  std::uint64_t magnitude = 0;
};

struct Data {
  std::string bytes;
};

struct Date {
  std::string text;
};

struct Value;
struct Entry;
using Array = std::vector<Value>;
// Keys in document order; a repeated key replaces the earlier value in place.
using Dict = std::vector<Entry>;

struct Value {
  std::variant<bool, Integer, double, std::string, Data, Date, Array, Dict> kind;

  const Dict* dict() const { return std::get_if<Dict>(&kind); }
  const Array* array() const { return std::get_if<Array>(&kind); }
  const std::string* string() const { return std::get_if<std::string>(&kind); }
};

struct Entry {
  std::string key;
  Value value;
};

// The value of `key`, or nullptr.
const Value* find(const Dict& dict, std::string_view key);

// Reads one property-list document. The error text is the reader's own.
// Nesting deeper than `max_depth` containers is refused rather than recursed.
inline constexpr int max_depth = 256;
result::Result<Value> parse(std::string_view xml);

// The document with its XML declaration and DOCTYPE, tab-indented.
std::string write(const Value& root);

}  // namespace plist
