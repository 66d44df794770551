/*
 * Reads and changes the image tool's list of remote servers by running the tool in the background
 * and publishing what it answers. Both kinds of run take one path: the tool and its environment
 * are settled first, the job runs the tool and parses its output, and the function the job returns
 * writes the state through the setters. A change ends by starting a new read, whether or not it
 * succeeded.
 */
#include "store/remote_comfy_model.h"

#include <utility>

#include "image/image_runs.h"
#include "image/image_tool.h"
#include "records/shown_text.h"
#include "store/message_bound.h"
#include "store/store_env.h"

namespace store {

// The plumbing takes its callback from `wiring_`, since the parameter has been moved from by then;
// this needs `wiring_` declared before `plumbing_`.
RemoteComfyModel::RemoteComfyModel(Wiring wiring)
    : wiring_(std::move(wiring)), plumbing_("RemoteComfyModel", wiring_.changed) {}

void RemoteComfyModel::setRemoteComfyServers(std::vector<RemoteComfyServer> value) {
  plumbing_.publish(Property::remoteComfyServers, servers_, std::move(value));
}

void RemoteComfyModel::setRemoteComfyError(std::optional<std::string> value) {
  // The tool's words reach the settings pane only bounded.
  if (value) value = records::shownText(*value, "remoteComfyError", messageBound);
  plumbing_.publish(Property::remoteComfyError, error_, std::move(value));
}

void RemoteComfyModel::setRemoteComfyBusy(bool value) {
  plumbing_.publish(Property::remoteComfyBusy, busy_, value);
}

// True means the hook took the action, and the caller must return without carrying it out.
bool RemoteComfyModel::recorded(const char* name, nlohmann::json arguments) const {
  if (!wiring_.actionHook) return false;
  wiring_.actionHook(name, arguments);
  return true;
}

std::optional<DailyCLI> RemoteComfyModel::remoteComfyTool() const {
  std::optional<std::string> bundle = activeSDBundle(wiring_.imageHome);
  if (!bundle) bundle = wiring_.comfyBundle();
  return remoteComfyCLI(wiring_.runner(), bundle);
}

Environment RemoteComfyModel::toolEnvironment(const DailyCLI& tool) const {
  Environment environment = wiring_.environment();
  const std::optional<DailyCLI>& runner = wiring_.runner();
  // The runner's home wins over the tool's own; with neither, the variable stays as the
  // application's environment has it.
  if (runner && runner->home) {
    environment["PIMLAX_DAILY_HOME"] = *runner->home;
  } else if (tool.home) {
    environment["PIMLAX_DAILY_HOME"] = *tool.home;
  }
  return environment;
}

void RemoteComfyModel::loadRemoteComfy() {
  if (recorded("loadRemoteComfy", nlohmann::json::array())) return;
  std::optional<DailyCLI> tool = remoteComfyTool();
  if (!tool) {
    setRemoteComfyServers({});
    setRemoteComfyError(std::nullopt);
    return;
  }
  // The tool, arguments and environment are captured by value, so the job reads no state of the
  // model off its thread; only the returned function touches `this`.
  wiring_.background([this, tool = *tool, arguments = image_tool::command(image_tool::remoteStatus()),
                      environment = toolEnvironment(*tool), &env = wiring_.env](std::stop_token stop) {
    // Shared, so that the returned function stays copyable, as std::function requires, and can
    // still move the result out of a const capture.
    auto parsed = std::make_shared<RemoteComfyStatusResponse::Parsed>(
        RemoteComfyStatusResponse::parse(env.runTool(tool, arguments, environment, image_tool::remoteTimeout,
                                                     [stop] { return stop.stop_requested(); })));
    return std::function<void()>([this, parsed] {
      if (parsed->servers) {
        setRemoteComfyServers(std::move(*parsed->servers));
        setRemoteComfyError(std::nullopt);
      } else {
        // A failed read leaves the earlier list in place.
        setRemoteComfyError(std::move(parsed->error));
      }
    });
  });
}

void RemoteComfyModel::addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                                      const std::string& authEnv) {
  if (recorded("addRemoteComfy", nlohmann::json::array({id, url, name, authEnv}))) return;
  if (busy_) return;
  std::optional<DailyCLI> tool = remoteComfyTool();
  if (!tool) return;
  runRemoteComfyMutation(*tool, image_tool::remoteAdd(trimmedWhiteSpace(id), trimmedWhiteSpace(url),
                                                      trimmedWhiteSpace(name), trimmedWhiteSpace(authEnv)));
}

void RemoteComfyModel::runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args) {
  // The words are recorded as one argument: a and b give [["a","b"]].
  if (recorded("runRemoteComfyMutation", nlohmann::json::array({args}))) return;
  setRemoteComfyBusy(true);
  setRemoteComfyError(std::nullopt);
  Environment environment = toolEnvironment(tool);
  wiring_.background([this, tool = std::move(tool), arguments = image_tool::command(args),
                      environment = std::move(environment), &env = wiring_.env](std::stop_token stop) {
    ImageCLIResult result = imageCLIResult(env.runTool(
        tool, arguments, environment, image_tool::remoteTimeout, [stop] { return stop.stop_requested(); }));
    return std::function<void()>([this, result = std::move(result)] {
      setRemoteComfyBusy(false);
      if (!result.ok) setRemoteComfyError(result.message);
      loadRemoteComfy();
    });
  });
}

}  // namespace store
