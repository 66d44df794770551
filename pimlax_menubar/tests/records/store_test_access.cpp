/*
 * Writes fixture values straight into the model's status state and marks inventory or catalogue
 * readings as outdated, without running a store action.
 */
#include "store_test_access.h"

#include "store/models_model.h"
#include "store/status_state.h"

namespace store {

namespace {

// An absent count stays absent, so passing none clears the stored observation, while 0 is a real
// count and gives Token(0).
std::optional<StatusObservations::Token> observationOf(std::optional<std::int64_t> count) {
  if (!count) return std::nullopt;
  return StatusObservations::Token(*count);
}

}  // namespace

void StoreTestAccess::setStatusGeneration(std::optional<std::int64_t> count) {
  model_.statusState_->statusRead_ = observationOf(count);
}

void StoreTestAccess::setLegacyRebindAttemptGeneration(std::optional<std::int64_t> count) {
  model_.statusState_->legacyRebindAttempt_ = observationOf(count);
}

void StoreTestAccess::outdateInventory() { model_.statusState_->inventory_.outdate(); }

void StoreTestAccess::outdateCatalogue() { model_.modelsModel().outdateCatalogue(); }

}  // namespace store
