#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "image/remote_comfy.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/action_values.h"
#include "store/concern_plumbing.h"
#include "store/store_changes.h"

namespace store {

class StoreEnv;

// The remote ComfyUI servers the image tool knows: their list, the last failure and whether a
// change of them runs. It owns this state and the runs that read and change it; what it needs of
// the rest of the store is handed to it where it is built, so that it builds and is tested without
// the store.
class RemoteComfyModel {
 public:
  // A background job: runs off the main thread and gives what then runs on it.
  using Job = std::function<std::function<void()>(std::stop_token)>;

  struct Wiring {
    // What the tool runs go through.
    const StoreEnv& env;
    // The home whose active Stable Diffusion bundle names the image tool.
    std::string imageHome;
    // Of the status: the runner found; its daily home is the one the remote commands see.
    std::function<const std::optional<DailyCLI>&()> runner;
    // Of the image concern: the bundle ComfyUI's status names, taken when the home names none.
    std::function<std::optional<std::string>()> comfyBundle;
    // Of the shell: the application's environment.
    std::function<const Environment&()> environment;
    // Runs a job on the store's executor, then its result on the store's thread.
    std::function<void(Job)> background;
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // When set, each action is handed here instead of being carried out (the tests' recorders,
    // the page harness).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  };

  explicit RemoteComfyModel(Wiring wiring);
  RemoteComfyModel(const RemoteComfyModel&) = delete;
  RemoteComfyModel& operator=(const RemoteComfyModel&) = delete;

  const std::vector<RemoteComfyServer>& remoteComfyServers() const { return servers_; }
  const std::optional<std::string>& remoteComfyError() const { return error_; }
  const bool& remoteComfyBusy() const { return busy_; }
  // The image tool the remote commands run, or none while neither the home nor ComfyUI names one.
  std::optional<DailyCLI> remoteComfyTool() const;

  void loadRemoteComfy();
  void addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                      const std::string& authEnv);
  void runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args);

  // Written by the actions and by the store's fixtures: each compares with the old value and
  // tells of a change.
  void setRemoteComfyServers(std::vector<RemoteComfyServer> value);
  void setRemoteComfyError(std::optional<std::string> value);
  void setRemoteComfyBusy(bool value);

 private:
  bool recorded(const char* name, nlohmann::json arguments) const;
  Environment toolEnvironment(const DailyCLI& tool) const;

  Wiring wiring_;
  ConcernPlumbing plumbing_;
  std::vector<RemoteComfyServer> servers_;
  std::optional<std::string> error_;
  bool busy_ = false;
};

}  // namespace store
