#pragma once

#include <QMetaType>

#include <cstdint>
#include <initializer_list>

#include "store/store_properties.h"

namespace store {

// The store's published properties, one bit each in `Changes`.
enum class Property : int {
#define STORE_PROPERTY_ENUM(key, name, Name, Type, state) name,
  STORE_PUBLISHED_PROPERTIES(STORE_PROPERTY_ENUM)
#undef STORE_PROPERTY_ENUM
};

inline constexpr int propertyCount = 0
#define STORE_PROPERTY_COUNT(key, name, Name, Type, state) +1
    STORE_PUBLISHED_PROPERTIES(STORE_PROPERTY_COUNT)
#undef STORE_PROPERTY_COUNT
    ;

// The published properties changed since the last signal.
class Changes {
 public:
  bool contains(Property p) const { return (bits_ >> static_cast<int>(p)) & 1u; }
  // Whether any of the properties changed: a view skips its work when none it reads did.
  bool any(std::initializer_list<Property> properties) const {
    for (Property p : properties)
      if (contains(p)) return true;
    return false;
  }
  // Whether every changed property is one of these.
  bool only(std::initializer_list<Property> properties) const {
    std::uint64_t mask = 0;
    for (Property p : properties) mask |= std::uint64_t{1} << static_cast<int>(p);
    return (bits_ & ~mask) == 0;
  }
  void insert(Property p) { bits_ |= std::uint64_t{1} << static_cast<int>(p); }
  void insert(const Changes& other) { bits_ |= other.bits_; }
  bool empty() const { return bits_ == 0; }
  std::uint64_t bits() const { return bits_; }
  friend bool operator==(const Changes&, const Changes&) = default;

 private:
  std::uint64_t bits_ = 0;
};
static_assert(propertyCount <= 64, "Changes holds one bit per published property: 64 at most");

}  // namespace store

Q_DECLARE_METATYPE(store::Changes)
