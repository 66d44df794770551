/*
 * Answers whether an owner may be loaded now and whether calibration has to be refused. Both
 * answers are worked out from statusState_ as it stands and change nothing.
 */
#include "l10n/localized.h"
#include "status/metal_state.h"
#include "store/daily_model.h"
#include "store/store_state.h"

namespace store {

bool DailyModel::canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                              const std::optional<std::string>& reloadingMetalModel) const {
  if (statusState_->command_) return false;
  if (metal) {
    const MetalState metalState = metalStateOf(statusState_->metalState_);
    if (metalState == MetalState::stopped) return true;
    if (metalState != MetalState::ready) return false;
    // A ready Metal owner may be loaded again only for the model it already holds.
    return reloadingMetalModel && statusState_->metalModel_ &&
           *statusState_->metalModel_ == *reloadingMetalModel;
  }
  // Moving to or from a target, or between controllers, leaves the current
  // owner alone: the new side starts on its own.
  if (target.has_value() != statusState_->nativeRuntime_.has_value()) return true;
  // The check above leaves both targets present or both absent, so nativeRuntime_ can be
  // dereferenced once target is set.
  if (target && !target->sameController(*statusState_->nativeRuntime_)) return true;
  return canStart() || canStop();
}

std::optional<std::string> DailyModel::calibrationStartRefusal() const {
  // Without a status the case is unsupported, so calibration is refused until one has been read.
  const auto state = statusState_->status_ ? statusState_->status_->calibrationReservations.kind()
                                           : CalibrationReservations::Case::unsupported;
  switch (state) {
    case CalibrationReservations::Case::unsupported:
      return l10n::L("このdaemonはキャリブレーションの予約に未対応のため測定できません（更新が必要です）。");
    case CalibrationReservations::Case::unknown:
      return l10n::L("キャリブレーションの予約状態を読めないため測定できません。");
    case CalibrationReservations::Case::known:
      break;
  }
  return std::nullopt;
}

}  // namespace store
