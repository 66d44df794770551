#pragma once
// What the end of an operation decided for a calibration reservation, on
// checked evidence: a return, a retain or a recovery. It is written through
// a Guard; while it cannot be (a full disk, the lock held elsewhere past the
// wait) it is kept and written again, and its reservation stays held until
// then.

#include "reservations/calibration_reservation.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace calibration_reservation {

struct Settlement {
  enum class Kind { returned, retained, recovered };
  Kind kind = Kind::returned;
  std::filesystem::path controller_home;
  ordered_json registry_id;
  std::string boot;
  std::optional<std::string> id;
  ordered_json active_tag;
  ordered_json evidence;
  // A checked stop of this lane: it also hands back the calibrations of the
  // lane that were retained under no tag.
  ordered_json stopped_lane;
};

}  // namespace calibration_reservation
