#pragma once

// A store wired to the stand-in runtime and an image-tool bundle of the
// test's own, with the tool runs it made; the service it talks to is the
// real one behind the recording relay, or the scripted fake one.

#include <filesystem>
#include <functional>

#include "client/daemon_client.h"
#include "standin_home.h"
#include "store/image_state.h"
#include "store/status_state.h"
#include "store_bench_fixture.h"
#include "support/scoped_env.h"

namespace image_test {

using nlohmann::json;

// Records the questions the store asks and answers them from a script.
struct RecordingUi : store::StoreUi {
  std::vector<std::pair<std::string, std::string>> confirms;
  bool accept = false;
  std::optional<std::string> folder;
  std::vector<std::string> chooserLabels;
  int activations = 0;
  std::vector<std::pair<std::string, std::string>> told;
  void requestAttention() override {}
  bool confirm(const std::string& message, const std::string& informative) override {
    confirms.emplace_back(message, informative);
    return accept;
  }
  std::optional<std::string> chooseFolder(const std::string& acceptLabel) override {
    chooserLabels.push_back(acceptLabel);
    return folder;
  }
  void activate() override { ++activations; }
  void tell(const std::string& title, const std::string& message) override {
    told.emplace_back(title, message);
  }
};

// The scripted fake service at `<home>/daemon/control.sock`, for replies the
// real service never gives.
using storebench::FakeService;

inline json request(const std::string& op, const json& params) { return {{"op", op}, {"params", params}}; }

// An image-tool bundle in `dir` with the image tool's stand-in, named by the
// image home `<dir>/img`; the bundle's path.
inline std::string makeImageBundle(const TempDir& dir) {
  const std::string bundle = dir / "sdbundle";
  std::filesystem::create_directories(bundle + "/native-hip/sdcpp/comfyui");
  std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                  bundle + "/native-hip/sdcpp/comfyui/pimlax_image.py");
  dir.write("img/sd-config.json", json{{"bundle", bundle}}.dump());
  return bundle;
}

// A stand-in home with an image-tool bundle of the test's own, named by the
// image home's sd-config.json.
struct ImageHome : StandInHome {
  std::string imageHome = folder.dir / "img";
  std::string bundle = makeImageBundle(folder.dir);
  RecordingUi ui;

  store::DailyModel::Dependencies dependencies(Environment environment = {}) {
    auto deps = folder.dependencies(environment.empty() ? this->environment() : std::move(environment));
    deps.ui = &ui;
    return deps;
  }
  void imageKnobs(const json& knobs) const { folder.dir.write("sdbundle/standin-knobs.json", knobs.dump()); }
  void homeKnobs(const json& value) const { knobs(value.dump()); }
  // The scripted fake service on this home's socket.
  std::string socket() const { return home + "/daemon/control.sock"; }

  using Run = ToolRun;
  std::vector<Run> runs(const std::string& entry) const {
    std::vector<Run> found;
    for (auto& run : toolRuns(log))
      if (run.entry == entry) found.push_back(std::move(run));
    return found;
  }
};

inline bool settled(const store::DailyModel& model) {
  return model.jobsInFlight() == 0 && !model.refreshing() && !model.command() && !model.imageAction();
}

inline ImageStatus status(const std::string& phase) {
  ImageStatus s;
  s.phase = phase;
  return s;
}

// The machine, the relay before it, an image-tool bundle of the test's own and
// a store on the machine's daily home.
struct ServedStore {
  // The service's own tool runs log their start lines here, out of the
  // operations' log tails.
  TempDir logs;
  support::ScopedEnv serviceToolLog{{"PIMLAX_STANDIN_LOG", logs / "service-tool.log"}};
  storebench::RelayedService service;
  support::ServingMachine& m = service.m;
  StoreFolder folder;
  std::string bundle = makeImageBundle(folder.dir);
  RecordingUi ui;

  // `shape` changes what the store is given, after the machine's defaults.
  std::unique_ptr<store::DailyModel> store(
      const std::function<void(store::DailyModel::Dependencies&)>& shape = {}) {
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = folder.dir / "tool.log";
    auto deps = folder.dependencies(environment);
    deps.ui = &ui;
    if (shape) shape(deps);
    auto model = std::make_unique<store::DailyModel>(deps, true, folder.dir / "img");
    EXPECT_TRUE(spinUntil([&] { return settled(*model); }));
    return model;
  }
  void imageKnobs(const json& knobs) const { folder.dir.write("sdbundle/standin-knobs.json", knobs.dump()); }
  // The store's runs of one entry point.
  std::vector<ToolRun> runs(const std::string& entry) const {
    std::vector<ToolRun> found;
    for (auto& run : toolRuns(folder.dir / "tool.log"))
      if (run.entry == entry) found.push_back(std::move(run));
    return found;
  }
  // Loads on the machine's GPU record the driver's registry id.
  json serveKnobs() {
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    return {{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}};
  }
};

}  // namespace image_test
