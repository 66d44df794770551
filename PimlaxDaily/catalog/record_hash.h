/*
 * Builds one hash from a record's fields by hashing each with the overload for its type and
 * folding the results into a running seed.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Hashes a record by all its fields, as its equality compares them.
namespace catalog {

inline void mixHash(std::size_t& seed, std::size_t value) {
  // The shifts of the seed make order count, so swapping two fields' values normally changes the
  // result.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t fieldHash(const T& value) {
  return std::hash<T>{}(value);
}

template <class T>
std::size_t fieldHash(const std::optional<T>& value) {
  // Adding 1 keeps a present value that hashes to 0 apart from an absent one.
  return value ? fieldHash(*value) + 1 : 0;
}

template <class T>
std::size_t fieldHash(const std::vector<T>& values) {
  std::size_t seed = values.size();
  for (const auto& v : values) mixHash(seed, fieldHash(v));
  return seed;
}

template <class... Fields>
std::size_t hashOf(const Fields&... fields) {
  std::size_t seed = 0;
  (mixHash(seed, fieldHash(fields)), ...);
  return seed;
}

}  // namespace catalog
