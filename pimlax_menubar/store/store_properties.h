#pragma once

// The published properties, in the order of their bits in `Changes`: the name the bench, the
// fixtures and the log know, the getter, the setter's suffix, the type and the concern's state (or
// the concern's own object, models_, remoteComfy_ (held by image_), image_, agents_ or settings_, which keeps
// its state and writes it itself; settings_ holds the folders and the external APIs each as one
// read-only list that a new value replaces, so that a pane shares it rather than copying thousands
// of entries).
// The types come from the concern headers (store/store_state.h includes them all).
#define STORE_PUBLISHED_PROPERTIES(X)                                                                   \
  X("nativeRuntime", nativeRuntime, NativeRuntime, std::optional<NativeRuntimeTarget>, statusState_)    \
  X("status", status, Status, std::optional<DailyStatus>, statusState_)                                 \
  X("calibrationObservation", calibrationObservation, CalibrationObservation, CalibrationObservation,   \
    statusState_)                                                                                       \
  X("metalState", metalState, MetalState, std::string, statusState_)                                    \
  X("metalModel", metalModel, MetalModel, std::optional<std::string>, statusState_)                     \
  X("metalAPI", metalAPI, MetalAPI, std::optional<std::string>, statusState_)                           \
  X("statusError", statusError, StatusError, std::optional<std::string>, statusState_)                  \
  X("serviceError", serviceError, ServiceError, std::optional<std::string>, statusState_)               \
  X("command", command, Command, std::optional<std::string>, statusState_)                              \
  X("output", output, Output, std::string, statusState_)                                                \
  X("loadRequest", loadRequest, LoadRequest, std::optional<LoadRequest>, statusState_)                  \
  X("rows", rows, Rows, std::vector<ModelRow>, models_)                                                 \
  X("engines", engines, Engines, store::EngineMap, models_)                                             \
  X("folders", folders, Folders, std::vector<ModelFolder>, settings_)                                   \
  X("folderError", folderAddError, FolderAddError, std::optional<std::string>, settings_)               \
  X("externalAPIs", externalAPIs, ExternalAPIs, std::vector<ExternalAPI>, settings_)                    \
  X("apiError", apiError, ApiError, std::optional<std::string>, settings_)                              \
  X("foldersError", folderListError, FolderListError, std::optional<std::string>, settings_)            \
  X("apisError", apisError, ApisError, std::optional<std::string>, settings_)                           \
  X("clients", clients, Clients, std::optional<ClientSettings>, agents_)                                \
  X("portError", portError, PortError, std::optional<std::string>, agents_)                             \
  X("savingPort", savingPort, SavingPort, bool, agents_)                                                \
  X("comfy", comfy, Comfy, std::optional<ComfyStatus>, image_)                                          \
  X("comfyMessage", comfyMessage, ComfyMessage, std::optional<std::string>, image_)                     \
  X("image", image, Image, std::optional<ImageStatus>, image_)                                          \
  X("imageMessage", imageMessage, ImageMessage, std::optional<std::string>, image_)                     \
  X("remoteComfyServers", remoteComfyServers, RemoteComfyServers, std::vector<RemoteComfyServer>,       \
    remoteComfy_)                                                                                       \
  X("remoteComfyError", remoteComfyError, RemoteComfyError, std::optional<std::string>, remoteComfy_)   \
  X("remoteComfyBusy", remoteComfyBusy, RemoteComfyBusy, bool, remoteComfy_)                            \
  X("imageAction", imageAction, ImageAction, std::optional<std::string>, image_)                        \
  X("unregistered", unregistered, Unregistered, store::UnregisteredFiles, image_)                       \
  X("selection", selection, Selection, std::optional<pages::Selection>, configsState_)                  \
  X("plans", plans, Plans, store::PlanMap, models_)                                                     \
  X("planErrors", planErrors, PlanErrors, store::TextMap, models_)                                      \
  X("drafts", drafts, Drafts, store::DraftMap, configsState_)                                           \
  X("calibrations", calibrations, Calibrations, store::CalibrationMap, models_)                         \
  X("configCalibrations", configCalibrations, ConfigCalibrations, store::CalibrationMap, configsState_) \
  X("configs", configs, Configs, ConfigStore, configsState_)                                            \
  X("configsError", configsError, ConfigsError, std::optional<std::string>, configsState_)              \
  X("configRefusals", configRefusals, ConfigRefusals, store::TextMap, configsState_)                    \
  X("configOutcomes", configOutcomes, ConfigOutcomes, store::TextMap, configsState_)                    \
  X("loadFailures", loadFailures, LoadFailures, store::TextMap, configsState_)                          \
  X("newConfigs", newConfigs, NewConfigs, store::TextMap, configsState_)                                \
  X("showImages", showImages, ShowImages, bool, settings_)                                              \
  X("installingPackages", installingPackages, InstallingPackages, bool, image_)                         \
  X("packageResult", packageResult, PackageResult, std::optional<PipResult>, image_)                    \
  X("packageError", packageError, PackageError, std::optional<std::string>, image_)                     \
  X("comfyEnabled", comfyEnabled, ComfyEnabled, bool, settings_)                                        \
  X("gpus", gpus, Gpus, std::vector<GPUDevice>, statusState_)                                           \
  X("gpuError", gpuError, GpuError, std::optional<std::string>, statusState_)                           \
  X("nodeStates", nodeStates, NodeStates, std::vector<NodeState>, settings_)                            \
  X("nodeError", nodeError, NodeError, std::optional<std::string>, settings_)                           \
  X("ejectDeferred", ejectDeferred, EjectDeferred, bool, statusState_)                                  \
  X("ejectRefusal", ejectRefusal, EjectRefusal, std::optional<std::string>, statusState_)               \
  X("renaming", renaming, Renaming, std::optional<std::string>, configsState_)                          \
  X("recentConfigs", recentConfigs, RecentConfigs, std::vector<std::string>, configsState_)

// The store's own bookkeeping, which nothing observes: the getter, the setter's suffix, the type and
// the concern's state or object.
#define STORE_UNPUBLISHED_PROPERTIES(X)                                                      \
  X(seenLoadRequest, SeenLoadRequest, std::optional<std::string>, statusState_)              \
  X(portReadbackFailed, PortReadbackFailed, bool, agents_)                                   \
  X(unregisteredCLI, UnregisteredCLI, std::optional<DailyCLI>, image_)                       \
  X(configCalibrationSources, ConfigCalibrationSources, CalibrationSourceMap, configsState_) \
  X(nodeMutationError, NodeMutationError, std::optional<std::string>, settings_)             \
  X(planning, Planning, std::set<std::string>, models_)                                      \
  X(loadingGPUs, LoadingGPUs, bool, statusState_)                                            \
  X(gpuRefreshPending, GpuRefreshPending, bool, statusState_)                                \
  X(gpuPlansPending, GpuPlansPending, bool, statusState_)                                    \
  X(cli, Cli, std::optional<DailyCLI>, statusState_)                                         \
  X(legacyRebindInFlight, LegacyRebindInFlight, bool, statusState_)                          \
  X(statusRevision, StatusRevision, std::int64_t, statusState_)                              \
  X(switchingHome, SwitchingHome, bool, statusState_)                                        \
  X(refreshing, Refreshing, bool, statusState_)                                              \
  X(ticks, Ticks, std::int64_t, statusState_)                                                \
  X(imageLoading, ImageLoading, bool, image_)                                                \
  X(imageReading, ImageReading, std::optional<ImageStatus>, image_)                          \
  X(homeUnreadable, HomeUnreadable, bool, statusState_)                                      \
  X(draftBases, DraftBases, BaseMap, configsState_)                                          \
  X(homeStamps, HomeStamps, std::vector<std::string>, statusState_)                          \
  X(configsStamp, ConfigsStamp, std::string, configsState_)
