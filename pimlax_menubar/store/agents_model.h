#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/action_values.h"
#include "store/agents_state.h"
#include "store/agents_store.h"
#include "store/concern_plumbing.h"
#include "store/store_changes.h"

namespace store {

class OverrunReads;
class StoreEnv;

// The coding agents' concern: the client settings the runner reports, the port they are served
// on and its change, and the agents' settings the status recommends. It owns this state and the
// runs that read and change it; what it needs of the rest of the store is handed to it where it
// is built, so that it builds and is tested without the store.
class AgentsModel final : public AgentsStore {
 public:
  // A background job: runs off the main thread and gives what then runs on it.
  using Job = std::function<std::function<void()>(std::stop_token)>;
  using React = std::function<void(Changes)>;

  struct Wiring {
    // What the tool runs go through.
    const StoreEnv& env;
    // Of the status: the runner found, the native runtime chosen, the status and its read's failure.
    std::function<const std::optional<DailyCLI>&()> runner;
    std::function<const std::optional<NativeRuntimeTarget>&()> nativeRuntime;
    std::function<const std::optional<DailyStatus>&()> status;
    std::function<const std::optional<std::string>&()> statusError;
    // Of the shell: the application's environment and the user defaults.
    std::function<const Environment&()> environment;
    std::function<QSettings&()> settings;
    // Of the store's owner: the application's resources.
    std::function<const std::optional<std::string>&()> resources;
    // The store's executor, where the agent screens' jobs run too.
    std::function<BlockingExecutor&()> executor;
    // Of the status' actions: runs one command line of the runner on the default service,
    // blocking its (background) caller.
    std::function<CommandResult(const StoreEnv&, const DailyCLI&, const std::vector<std::string>&,
                                const Environment&, const std::stop_token&)>
        perform;
    // Runs a job on the store's executor, then its result on the store's thread.
    std::function<void(Job)> background;
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // Calls `react` in `context`'s thread after each change the store publishes.
    std::function<QMetaObject::Connection(QObject* context, React react)> onChanged;
    // When set, each action is handed here instead of being carried out (the tests' recorders,
    // the page harness).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  };

  explicit AgentsModel(Wiring wiring);

  // The part.
  const std::optional<DailyCLI>& cli() const override { return wiring_.runner(); }
  const Environment& environment() const override { return wiring_.environment(); }
  const std::optional<std::string>& resources() const override { return wiring_.resources(); }
  QSettings& settings() const override { return wiring_.settings(); }
  BlockingExecutor& executor() override { return wiring_.executor(); }
  const std::optional<ClientSettings>& clients() const override { return state_.clients_; }
  const std::optional<std::string>& portError() const override { return state_.portError_; }
  const bool& savingPort() const override { return state_.savingPort_; }
  std::optional<AgentSettingsRecommendation> agentSettings() const override;
  const std::optional<NativeRuntimeTarget>& nativeRuntime() const override { return wiring_.nativeRuntime(); }
  const std::optional<DailyStatus>& status() const override { return wiring_.status(); }
  void setPort(std::int64_t port, double timeout) override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }

  // A port saved whose settings could not be read back: the next read that decodes them clears
  // the port's notice.
  const bool& portReadbackFailed() const { return state_.portReadbackFailed_; }
  // Which client read the shown settings came from, as a count (the bench's dumps, the tests).
  std::int64_t clientReadGeneration() const { return state_.clientReads_.latest().count(); }

  // The client settings' reads. A read begun elsewhere (the refresh, the catalogue) takes the
  // latest token before it starts; its result applies only while the native runtime is the one
  // read, no newer read began and no port is being saved.
  ClientReads::Token latestClientRead() const { return state_.clientReads_.latest(); }
  bool acceptsClientObservation(const std::optional<NativeRuntimeTarget>& target,
                                ClientReads::Token generation) const;
  // A decoded read replaces the settings; one that failed empties them unless `preserveOnFailure`.
  void publishClients(const CommandResult& result, bool preserveOnFailure);
  // `reads`, when given, keeps a run from starting while an earlier one overran.
  static CommandResult readClients(const StoreEnv& env, const DailyCLI& cli,
                                   const std::optional<NativeRuntimeTarget>& target, double deadline,
                                   const Environment& environment, const std::stop_token& stop = {},
                                   OverrunReads* reads = nullptr);
  // The runner or its controller changed: what was read of the old one no longer holds. `port`
  // also drops the port's notice.
  void forgetClients(bool port);

  // Written by the actions and by the store's fixtures: each compares with the old value and
  // tells of a change (the last stores only).
  void setClients(std::optional<ClientSettings> value);
  void setPortError(std::optional<std::string> value);
  void setSavingPort(bool value);
  void setPortReadbackFailed(bool value);

 private:
  bool recorded(const char* name, nlohmann::json arguments) const;

  Wiring wiring_;
  ConcernPlumbing plumbing_;
  AgentsState state_;
};

}  // namespace store
