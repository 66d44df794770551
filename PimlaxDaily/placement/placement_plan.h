#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "placement/decode_error.h"
#include "placement/draft_capability.h"
#include "placement/gpu_context_policy.h"
#include "placement/gpu_device.h"
#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"
#include "placement/model_settings.h"
#include "placement/native_runtime_target.h"
#include "runtime/daily_error.h"
#include "runtime/expected.h"

// Why a plan could not be read: the unreadable plan itself or its policy
// (DailyError.invalidStatus), or a nested record's own decoding error.
struct PlanError {
  std::variant<DailyError, DecodeError> cause;
  std::string description() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// How one language model can be placed on this Mac's GPUs, as the runtime
// tool's plan reader printed it. Immutable once read, except `known`.
struct PlacementPlan {
  // One classic split: layers on the external GPU, the rest on the Mac GPU.
  struct Placement {
    std::int64_t amdLayers = 0;
    bool fits = false;
    double amdBytes = 0;
    double amdBudget = 0;
    double metalBytes = 0;
    double metalBudget = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
  };

  // One Context size the model can run with.
  struct ContextOption {
    std::int64_t tokens = 0;
    bool fits = false;
    double amdBytes = 0;
    double metalBytes = 0;
    std::optional<double> weightBytes;
    std::optional<double> kvBytes;
    std::optional<double> reserveBytes;
    std::optional<double> remainingBytes;
    bool reserveMeasured = false;
    std::optional<std::string> reserveReason;
    // The Context fits only with this many layers on the external GPU.
    std::optional<std::int64_t> metalFitAMDLayers;
    friend bool operator==(const ContextOption&, const ContextOption&) = default;
  };

  // Mac memory a load reserves: the model's part and the OS headroom.
  struct HostBytes {
    double total = 0;
    double model = 0;
    double os = 0;
    friend bool operator==(const HostBytes&, const HostBytes&) = default;
  };

  struct Limits {
    std::int64_t promptTokens = 0;
    std::int64_t maxTokens = 0;
    friend bool operator==(const Limits&, const Limits&) = default;
  };

  struct Expected {
    double decodeTps = 0;
    double ttftS = 0;
    std::string source;
    friend bool operator==(const Expected&, const Expected&) = default;
  };

  std::string model;
  bool metal = false;
  std::optional<std::string> api;
  std::optional<std::string> mmproj;
  std::optional<GPUInventory> gpuInventory;
  std::vector<GPUDevice> known;  // GPUs known besides the inventory; the one field replaced later
  std::optional<std::string> executionSummary;
  bool registered = true;
  bool split = false;
  std::optional<Placement> fullFit;
  std::optional<std::string> splitError;
  std::vector<ContextOption> contexts;
  std::int64_t contextLimit = 32768;
  std::int64_t layers = 0;
  std::vector<std::int64_t> fitting;
  std::vector<std::int64_t> validated;
  ModelSettings settings{0, std::nullopt, std::nullopt, 0, 0};
  std::optional<GPUContextPolicy> contextPolicy;
  SpeculativeCapability speculative;
  std::vector<Placement> placements;
  std::vector<NativeRuntimeTarget> nativeRuntimeTargets;
  bool usesCommonAPI = false;
  bool configurationOnly = false;
  std::optional<std::string> loadBlocker;
  std::optional<HostBytes> hostBytes;
  std::optional<Limits> limits;
  bool limitsInvalid = false;
  std::optional<Expected> expected;

  // The plan's JSON bytes.
  static ::Expected<PlacementPlan, PlanError> decode(std::string_view bytes);

  bool canSplit() const { return !placements.empty(); }
  // "1.5 GiB": the one GiB formatter of the application.
  static std::string gib(double bytes);
  // Model, KV, work reserve with its basis, and what remains; none unless all
  // four figures are known.
  static std::optional<std::string> memorySummary(const ContextOption& option);

  // Against the GPUs.
  std::optional<GPUDevice> runtimeGPU() const;
  std::optional<GPUPlacementRequest> request(const ModelSettings& settings) const;
  // "A 30 layers + B 18 layers" for the request under `chosen`, with
  // " (amd_layers=N)" when derived from the layer count; "amd_layers=N"
  // without a request.
  std::string placementSummary(const ModelSettings& chosen) const;
  std::optional<std::int64_t> legacyLayers(const GPUPlacementRequest& request) const;
  ModelSettings applying(const GPUPlacementRequest& request, const ModelSettings& settings) const;
  ModelSettings normalizingRuntimeOrder(const ModelSettings& settings) const;
  std::optional<GPUInventory> inventory(const ModelSettings& settings) const;
  bool attached(const ModelSettings& settings) const;
  // What the plan measured for the request: (fits, validated).
  std::optional<std::pair<bool, bool>> knownFit(const GPUPlacementRequest& request,
                                                std::optional<std::int64_t> context) const;
  std::optional<double> bytes(const GPUDevice& gpu, std::int64_t layers, const ModelSettings& settings) const;
  std::optional<double> lowerBoundBytes(const GPUDevice& gpu, std::int64_t layers,
                                        const ModelSettings& settings) const;
  std::vector<ContextOption> selectableContexts(const ModelSettings& settings) const;
  std::optional<std::int64_t> smallerFittingContext(const ModelSettings& settings) const;

  // Decisions.
  bool accepts(const ModelSettings& settings) const;
  bool acceptsSaving(const ModelSettings& settings) const;
  std::vector<std::int64_t> allowed(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  bool canLoad(const ModelSettings& settings) const;
  // The Context sizes a Load of these settings may ask for, ascending: the listed ones, or those of
  // the native runtimes offered for its GPU placement. Empty when the plan names none.
  std::vector<std::int64_t> offeredContexts(const ModelSettings& settings) const;
  std::optional<NativeRuntimeTarget> nativeRuntime(const ModelSettings& settings) const;
  ModelSettings choosingContext(std::int64_t tokens, const ModelSettings& settings) const;
  std::optional<ContextOption> largestWholeContext() const;
  bool firmwareManagedPower(const ModelSettings& settings) const;
  std::optional<std::int64_t> fixedPowerWatts(const ModelSettings& settings) const;
  bool profileReviewNeeded(const ModelSettings& settings) const;
  bool profileVersionUnchecked(const ModelSettings& settings) const;
  ModelSettings reconnected(const ModelSettings& settings) const;

  // Context selection.
  ModelSettings withContextSelection(const ModelSettings& settings) const;
  ModelSettings resolvingContext(const ModelSettings& settings) const;
  bool needsContextSelectionSave(const ModelSettings& settings) const;

  friend bool operator==(const PlacementPlan&, const PlacementPlan&) = default;

 private:
  std::optional<GPUDevice> metalGPU() const;
  GPUPlacementRequest runtimeOrdered(const GPUPlacementRequest& request) const;
  // The GPUs whose Context the settings mean.
  std::optional<GPUPlacementRequest> selectionRequest(const ModelSettings& settings) const;
};
