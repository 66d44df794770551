#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/agent_settings_recommendation.h"
#include "calibration/calibration_reservations.h"
#include "catalog/record_hash.h"
#include "configs/config_gpu.h"
#include "loading/load_progress.h"
#include "placement/decode_error.h"
#include "placement/gpu_placement_request.h"
#include "runtime/daily_error.h"
#include "runtime/expected.h"

// How the daily home stands, by its health word.
enum class DailyPhase { healthy, loading, stopping, stopped, degraded, busy, recovery, unknown };

std::string_view wireName(DailyPhase phase);

// Why a status could not be read: the tool's output was unreadable, or its
// loaded configuration did not decode (an English text naming the member).
struct StatusError {
  std::variant<DailyError, DecodeError> reason;

  // The text the store shows.
  std::string description() const;
  friend bool operator==(const StatusError&, const StatusError&) = default;
};

// The operation the service runs now on the language model's lane, as its journal's start names it.
struct ServiceOperation {
  std::string op;
  std::optional<std::string> model;
  std::optional<double> elapsed;  // seconds since it started

  // From the answer of the service's `doctor`, whose "in_flight" is the start record of the
  // operation running now (its "at" in seconds of the wall clock): nothing when none runs, or it
  // runs on another lane.
  static std::optional<ServiceOperation> fromDoctor(const nlohmann::json& answer, double wallClock);
  friend bool operator==(const ServiceOperation&, const ServiceOperation&) = default;
};

// One answer of the runtime tool's `status --json`. Texts derived from it
// (problem explanations, sections, summary lines) are in the language shown
// when it was read.
struct DailyStatus {
  // The named configuration that is loaded now.
  struct LoadedConfiguration {
    std::optional<std::string> id;
    std::string name;
    std::string model;
    std::vector<ConfigGPU> gpus;
    std::optional<std::int64_t> context_tokens;
    std::optional<GPUPlacementRequest> gpu_placement;

    // Strict keyed decoding: a null optional member is absent, anything else
    // of the wrong type fails with the member's path.
    static Decoded<LoadedConfiguration> decode(const nlohmann::json& value, const std::string& path = "");
    friend bool operator==(const LoadedConfiguration&, const LoadedConfiguration&) = default;
  };

  // A network node whose release the last unload could not confirm.
  struct PendingRelease {
    std::string node;
    std::optional<std::string> reason;
    friend bool operator==(const PendingRelease&, const PendingRelease&) = default;
  };

  // One label and value of a display section.
  struct Row {
    std::string key;
    std::string value;
    friend bool operator==(const Row&, const Row&) = default;
  };

  struct Section {
    std::string title;
    std::vector<Row> rows;
    friend bool operator==(const Section&, const Section&) = default;
  };

  std::optional<LoadedConfiguration> loadedConfiguration;
  bool hasSelectionRebindObservation = false;
  bool selectionRebindAllowed = false;
  std::string health;
  bool metalOnly = false;
  std::optional<std::string> metalState;
  std::optional<std::string> metalModel;
  std::optional<std::string> metalAPI;
  std::optional<std::string> operation;
  std::vector<std::string> problems;  // explanations, not codes
  std::optional<std::string> model;
  std::optional<std::string> api;
  std::optional<std::string> ownerState;
  std::optional<std::int64_t> ownerPID;
  std::optional<std::string> speculativeMode;
  std::optional<std::string> pending;
  bool warmStart = false;
  std::vector<Section> sections;
  std::vector<std::string> summary;
  std::optional<LoadProgress> load;
  std::optional<AgentSettingsRecommendation> agentSettings;
  std::optional<std::string> egpuPCI;
  std::optional<std::int64_t> amdLayers;
  std::optional<double> vramUsed;  // bytes
  std::optional<double> vramTotal;
  std::optional<double> vramKV;
  std::optional<double> decodeTPS;
  std::optional<std::string> lastUnloadModel;
  std::vector<PendingRelease> pendingReleases;
  CalibrationReservations calibrationReservations = CalibrationReservations::unsupported();

  // Reads the bytes `status --json` printed. Every key but "health" is
  // optional and read leniently. The service's operation in flight, where the
  // tool does not show it yet (its run has not taken the lane), is told as the
  // tool tells its own: a load as loading, a stop as stopping.
  static Expected<DailyStatus, StatusError> make(
      std::string_view bytes, const std::optional<ServiceOperation>& inFlight = std::nullopt);

  DailyPhase phase() const;
  // The one-line state text.
  std::string title() const;
  bool canStop() const;

  // The explanation of a problem code, in the language shown now.
  static std::string problemText(std::string_view code);

  // A JSON number, or a Boolean as 1 or 0, as a double; null for nothing.
  static std::optional<double> number(const nlohmann::json* value);

  // The display sections and summary lines of a whole status object.
  static std::pair<std::vector<Section>, std::vector<std::string>> format(const nlohmann::json& object);

  // Figures of the sections; each gives nothing for a value that is no number.
  // A count is cut toward zero and grouped as the user's locale groups digits.
  static std::optional<std::string> count(const nlohmann::json* value);
  static std::optional<std::string> fixed(const nlohmann::json* value, int decimals);
  static std::optional<std::string> gib(const nlohmann::json* value);
  static std::optional<std::string> joined(const std::vector<std::optional<std::string>>& texts,
                                           std::string_view separator);

  friend bool operator==(const DailyStatus&, const DailyStatus&) = default;
};

template <>
struct std::hash<DailyStatus::Row> {
  std::size_t operator()(const DailyStatus::Row& row) const noexcept {
    return catalog::hashOf(row.key, row.value);
  }
};

template <>
struct std::hash<DailyStatus::Section> {
  std::size_t operator()(const DailyStatus::Section& section) const noexcept {
    std::size_t seed = catalog::fieldHash(section.title);
    for (const auto& row : section.rows) catalog::mixHash(seed, std::hash<DailyStatus::Row>()(row));
    return seed;
  }
};
