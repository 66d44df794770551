#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_observation.h"
#include "loading/load_request.h"
#include "placement/gpu_device.h"
#include "placement/native_runtime_target.h"
#include "runtime/daily_cli.h"
#include "status/daily_status.h"
#include "store/store_types.h"

namespace store {

// The service's status, the GPUs and the runs the store starts: the store's state of this concern. Only the
// store writes it, through its actions; screens read it through the store's getters and include this header
// for its types.
class StatusState {
 private:
  friend class DailyModel;
  friend class StoreTestAccess;

  std::optional<NativeRuntimeTarget> nativeRuntime_{};
  std::optional<DailyStatus> status_{};
  CalibrationObservation calibrationObservation_ = CalibrationObservation(CalibrationReservations::unknown());
  std::string metalState_ = "unknown";
  std::optional<std::string> metalModel_{};
  std::optional<std::string> metalAPI_{};
  std::optional<std::string> statusError_{};
  std::optional<std::string> serviceError_{};
  std::optional<std::string> command_{};
  std::string output_{};
  std::optional<LoadRequest> loadRequest_{};
  std::vector<GPUDevice> gpus_{};
  std::optional<std::string> gpuError_{};
  bool ejectDeferred_ = false;
  std::optional<std::string> ejectRefusal_{};
  std::optional<std::string> seenLoadRequest_{};
  InventoryReads inventory_;
  bool loadingGPUs_ = false;
  bool gpuRefreshPending_ = false;
  bool gpuPlansPending_ = false;
  std::optional<DailyCLI> cli_{};
  // The observation a reconnect of the legacy controller was last tried at.
  std::optional<StatusObservations::Token> legacyRebindAttempt_{};
  bool legacyRebindInFlight_ = false;
  std::int64_t statusRevision_ = 0;
  bool switchingHome_ = false;
  bool refreshing_ = false;
  StatusObservations observations_;
  // The observation the status shown was read at.
  std::optional<StatusObservations::Token> statusRead_{};
  std::int64_t ticks_ = 0;
  bool homeUnreadable_ = false;
  std::vector<std::string> homeStamps_{};
};

}  // namespace store
