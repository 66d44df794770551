#pragma once

// A store wired to the stand-in runtime, an image-tool bundle of the test's
// own and the scripted control socket, with the tool runs and the service
// requests it made.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/daemon_client.h"
#include "store_fixture.h"

extern char** environ;

namespace image_test {

using nlohmann::json;

// Records the questions the store asks and answers them from a script.
struct RecordingUi : StoreUi {
  std::vector<std::pair<std::string, std::string>> confirms;
  bool accept = false;
  std::optional<std::string> folder;
  std::vector<std::string> chooserLabels;
  int activations = 0;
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
};

// The scripted control socket at `<home>/daemon/control.sock`.
class ScriptedService {
 public:
  ScriptedService(const TempDir& dir, const std::string& home, const json& script)
      : socket_(home + "/daemon/control.sock"), log_(dir / "requests.jsonl") {
    std::string scriptPath = dir.write("service-script.json", script.dump());
    std::filesystem::create_directories(home + "/daemon");
    std::vector<std::string> words = {PIMLAX_FAKE_SERVICE, "--socket", socket_, "--script",
                                      scriptPath,          "--log",    log_};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 400 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ScriptedService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // The requests with ops other than the reads every exchange makes.
  std::vector<json> sent() const {
    std::vector<json> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // The service may be writing its next line while this one reads.
      json request = json::parse(line, nullptr, false);
      if (!request.is_object() || !request["op"].is_string()) continue;
      std::string op = request["op"];
      if (op == "status" || op == "operations.get" || op == "calibration.status") continue;
      if (request["params"].is_object()) request["params"].erase("by");  // the caller name every op carries
      lines.push_back(request);
    }
    return lines;
  }

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
};

inline json request(const std::string& op, const json& params) { return {{"op", op}, {"params", params}}; }

struct ImageHome {
  StoreFolder folder;
  std::string home = folder.dir / "h";
  std::string log = folder.dir / "tool.log";
  std::string imageHome = folder.dir / "img";
  std::string bundle = folder.dir / "sdbundle";
  RecordingUi ui;

  ImageHome() {
    QProcess make;
    make.setStandardOutputFile(QProcess::nullDevice());
    make.start(QStringLiteral("python3"),
               {QStringLiteral(PIMLAX_STANDIN_RUNTIME "/make-home"), QString::fromStdString(home)});
    EXPECT_TRUE(make.waitForFinished(10000));
    std::filesystem::create_directories(bundle + "/native-hip/sdcpp/comfyui");
    std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                    bundle + "/native-hip/sdcpp/comfyui/pimlax_image.py");
    folder.dir.write("img/sd-config.json", json{{"bundle", bundle}}.dump());
  }
  Environment environment() const {
    return {{"PIMLAX_DAILY_HOME", home}, {"PIMLAX_STANDIN_LOG", log}, {"PATH", "/usr/bin:/bin"}};
  }
  DailyModel::Dependencies dependencies(Environment environment = {}) {
    auto deps = folder.dependencies(environment.empty() ? this->environment() : std::move(environment));
    deps.ui = &ui;
    return deps;
  }
  void imageKnobs(const json& knobs) const { folder.dir.write("sdbundle/standin-knobs.json", knobs.dump()); }
  void homeKnobs(const json& knobs) const { folder.dir.write("h/standin-knobs.json", knobs.dump()); }

  struct Run {
    std::string entry;
    std::vector<std::string> arguments;  // after the script
    json env;
  };
  std::vector<Run> runs(const std::string& entry) const {
    std::vector<Run> found;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line.substr(line.find('{')));
      if (record["entry"] != entry) continue;
      std::vector<std::string> argv = record["argv"];
      found.push_back({entry, {argv.begin() + 1, argv.end()}, record["env"]});
    }
    return found;
  }
};

inline bool settled(const DailyModel& model) {
  return model.jobsInFlight() == 0 && !model.refreshing() && !model.command() && !model.imageAction();
}

inline ImageStatus status(const std::string& phase) {
  ImageStatus s;
  s.phase = phase;
  return s;
}

}  // namespace image_test
