#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/environment.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;
struct AgentSettingsRecommendation;
struct DailyCLI;

namespace store {

class BlockingExecutor;

// The part of the store the coding agents' screens and the clients pane use: the runner and its
// environment, the client settings and their port, the executor their jobs run on. The agents'
// own object (AgentsModel, store/agents_model.h), which the store builds, is the one
// implementation. The types are only declared, as in the store's own header: a screen includes
// store/agents_state.h and store/status_state.h for them.
class AgentsStore : public StorePart {
 public:
  // The runner, the environment its runs get and the application's resources.
  virtual const std::optional<DailyCLI>& cli() const = 0;
  virtual const Environment& environment() const = 0;
  virtual const std::optional<std::string>& resources() const = 0;
  // The user defaults, where a screen keeps which settings tab is shown.
  virtual QSettings& settings() const = 0;
  // Where the agent screens' blocking work runs.
  virtual BlockingExecutor& executor() = 0;

  // The client settings, their port and the agents' settings they recommend.
  virtual const std::optional<ClientSettings>& clients() const = 0;
  virtual const std::optional<std::string>& portError() const = 0;
  virtual const bool& savingPort() const = 0;
  virtual std::optional<AgentSettingsRecommendation> agentSettings() const = 0;
  // Of the status: the native runtime the port belongs to and the API it serves.
  virtual const std::optional<NativeRuntimeTarget>& nativeRuntime() const = 0;
  virtual const std::optional<DailyStatus>& status() const = 0;

  virtual void setPort(std::int64_t port, double timeout) = 0;

 protected:
  ~AgentsStore() = default;
};

}  // namespace store
