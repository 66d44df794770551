#pragma once

#include <utility>

#include "store/daily_model.h"
#include "store/store_properties.h"
#include "store/store_state.h"

namespace store {

// The one way the tests, the bench and the page harness write the store's state directly: a
// fixture's values, or a state no action reaches quickly. The application changes it only
// through the store's actions.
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

 private:
  DailyModel& model_;
};

}  // namespace store

using store::StoreTestAccess;
