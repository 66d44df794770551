#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "store/daily_model.h"
#include "store/store_properties.h"

namespace store {

// The one way the tests, the bench and the page harness write the store's state directly: a
// fixture's values, or a state no action reaches quickly. The application changes it only
// through the store's actions. The concerns' state stays out of this header, so that a test
// rebuilds only with the concerns it includes itself.
class StoreTestAccess {
 public:
  explicit StoreTestAccess(DailyModel& model) : model_(model) {}

  // A published property's setter marks the change and runs its observer, as the store's own
  // writes do; an unpublished one only stores the value. A braced list is taken as the type.
#define STORE_TEST_SETTER(key, name, Name, Type, state) \
  template <class T = Type>                             \
  void set##Name(T&& value) {                           \
    model_.set##Name(std::forward<T>(value));           \
  }
  STORE_PUBLISHED_PROPERTIES(STORE_TEST_SETTER)
#undef STORE_TEST_SETTER
#define STORE_TEST_SETTER(name, Name, Type, state) \
  template <class T = Type>                        \
  void set##Name(T&& value) {                      \
    model_.set##Name(std::forward<T>(value));      \
  }
  STORE_UNPUBLISHED_PROPERTIES(STORE_TEST_SETTER)
#undef STORE_TEST_SETTER

  // The observation the status shown was read at, by its count (none: no status read).
  void setStatusGeneration(std::optional<std::int64_t> count);
  // The observation a reconnect of the legacy controller was last tried at.
  void setLegacyRebindAttemptGeneration(std::optional<std::int64_t> count);
  // What was read against the GPU inventory, or of the catalogue, so far no longer applies.
  void outdateInventory();
  void outdateCatalogue();

 private:
  DailyModel& model_;
};

}  // namespace store

using store::StoreTestAccess;
