#pragma once

#include <map>
#include <optional>
#include <string>

#include "store/latest_read.h"

// The types the store's interface names, declared: a screen includes the header of the concern it
// shows (store/status_state.h, store/models_state.h, ...) for their definitions.
struct Calibration;
struct CalibrationObservation;
struct ClientSettings;
struct ComfyStatus;
struct ConfigStore;
struct Configuration;
struct DailyStatus;
struct ExternalAPI;
struct GPUDevice;
struct ImageStatus;
struct LoadRequest;
struct ModelEngines;
struct ModelFolder;
struct ModelRow;
struct NativeRuntimeTarget;
struct NodeState;
struct PipResult;
struct PlacementPlan;
struct RemoteComfyServer;
struct UnregisteredFile;
class ModelSettings;

namespace store {

struct CalibrationSource;
struct ConfigConflict;
struct ListsReading;
struct UnregisteredFiles;

using EngineMap = std::map<std::string, ModelEngines>;
using PlanMap = std::map<std::string, PlacementPlan>;
using TextMap = std::map<std::string, std::string>;
using DraftMap = std::map<std::string, ModelSettings>;
using CalibrationMap = std::map<std::string, Calibration>;
using CalibrationSourceMap = std::map<std::string, CalibrationSource>;
// The saved form each configuration draft was started from (none: it was not saved then).
using BaseMap = std::map<std::string, std::optional<Configuration>>;

// The reads whose latest alone is shown. The status is read at the latest observation of its
// controller (a change of controller, of a busy text or of the GPUs outdates it); plans and
// calibration sources are read against the latest GPU inventory.
using StatusObservations = LatestRead<struct StatusObservationKind>;
using ClientReads = LatestRead<struct ClientReadKind>;
using InventoryReads = LatestRead<struct InventoryReadKind>;
using CatalogueReads = LatestRead<struct CatalogueReadKind>;
using ConfigReads = LatestRead<struct ConfigReadKind>;
using UnregisteredReads = LatestRead<struct UnregisteredReadKind>;

}  // namespace store
