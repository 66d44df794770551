#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "image/image_tool.h"
#include "runtime/environment.h"
#include "store/store_changes.h"
#include "store/store_ports.h"

class QSettings;

namespace store {

class DailyModel;
class StoreEnv;

// What the store is given by its owner. Apart from the store itself, so that its owner's header
// needs no more of the store than a forward declaration.
struct StoreDependencies {
  QSettings* settings = nullptr;         // user defaults (required)
  std::optional<std::string> resources;  // resources folder, for info.json and the embedded runtime
  // What the store runs and reads the clocks through; it outlives the store. None: the real one.
  const StoreEnv* env = nullptr;
  StoreUi* ui = nullptr;                      // platform hooks; none means nothing is asked
  GPUObserverFactory gpuObserverFactory;      // none: no observer, no message
  MetalWorkingSetSource metalWorkingSetSize;  // none: no Metal device
  int tickIntervalMs = 1000;                  // 0: no timer (ticks only through tick())
  std::chrono::milliseconds executorIdleLimit = std::chrono::seconds(30);
  // How long the wait for the image tool's "idle" between a stop and the next step may last, and a
  // "metal start" or "metal stop" run, in seconds.
  double idleWaitLimit = image_tool::idleWaitTimeout;
  double metalRunLimit = image_tool::metalTimeout;
  // How long the first status may hold up the GPU list, the catalogue, ComfyUI and image reads at
  // start-up: as long as the timer would before its first refresh.
  std::chrono::milliseconds firstReadsWait = std::chrono::seconds(5);
  // Given the first status just published: runs its argument once the screens have drawn it, so
  // that the reads that follow it (the clients, the Metal server, the GPU list, the catalogue,
  // ComfyUI) do not share the processor with that frame. It must run its argument in any case,
  // on this thread, also when no window shows the status. None: they start at once.
  std::function<void(std::function<void()>)> afterFirstStatusDrawn;
  std::optional<Environment> environment;  // none: this process's environment
  // Called at each change of a published property, in the order of the
  // changes and before its observer runs (recorders, the bench's trace).
  std::function<void(const DailyModel&, Property)> changeHook;
  // Set only by tests and the page harness: each action is handed here,
  // by the name and the argument list the store bench's `call` takes,
  // instead of being carried out (a deadline as whole seconds from now).
  std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  // With the hook: a recorded action's completion runs at once, as after
  // success (the page harness's --complete); no state changes.
  bool completeRecorded = false;
  // Whether the daily home's files are watched for changes made beside the application. Off where
  // the store's state is written by hand (tests, the page harness): nothing on disk is to change it.
  bool watchHome = true;
};

}  // namespace store
