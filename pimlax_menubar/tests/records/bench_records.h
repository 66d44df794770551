#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/command_result.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/status_state.h"

// A step, a call or a value that cannot be carried out or read as written:
// the bench and the page harness report it and exit with code 2.
struct BenchUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The store's published state in JSON, and back for the properties a test
// sets. Records with an encoder of their own are written with it; the others
// with the small encoders of the bench.
namespace bench {

// Every published property (or only the named ones) as one JSON object in
// declared order; throws BenchUsageError for a name that is not published.
nlohmann::ordered_json dump(const store::DailyModel& model, const std::vector<std::string>& names);

// One published property's value in JSON; absent for a name that is not one.
std::optional<nlohmann::json> property(const store::DailyModel& model, const std::string& name);

// Writes a published property through its setter; throws BenchUsageError
// when the name is unknown or the value cannot be read as its type.
void set(store::DailyModel& model, const std::string& name, const nlohmann::json& value);
// Reads `value` as `set` does, at once, and gives what writes it through the setter later: a bench
// times the write apart from a reading the application does off the interface thread.
std::function<void()> decoded(store::DailyModel& model, const std::string& name, const nlohmann::json& value);

// The published property of that name, if there is one.
std::optional<store::DailyModel::Property> propertyNamed(const std::string& name);
std::string propertyName(store::DailyModel::Property property);
// The published properties' names in declared order (the order of `dump`).
const std::vector<std::string>& publishedNames();

nlohmann::json resultJSON(const CommandResult& result);
nlohmann::json observationJSON(const CalibrationObservation& observation);

// A native runtime target argument: null is none; an object is decoded.
std::optional<NativeRuntimeTarget> target(const nlohmann::json& value, const char* call);

// Records in the forms `dump` writes them.
nlohmann::json rowJSON(const ModelRow& row);
nlohmann::json planJSON(const PlacementPlan& plan);
nlohmann::json settingsJSON(const ModelSettings& settings);
nlohmann::json imageJSON(const ImageStatus& image);
nlohmann::json pipJSON(const PipResult& result);

// Arguments read as `set` reads them; BenchUsageError naming the call when
// the value cannot be read.
ModelSettings settings(const nlohmann::json& value, const char* call);
std::vector<GPUDevice> gpus(const nlohmann::json& value, const char* call);

}  // namespace bench
