#pragma once

// Runs the built pimlax-store-bench and reads what it printed; a stand-in
// daily home for it; the scripted fake service on a socket; the real service
// behind the recording relay. Shared by the store's tests.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_relay.h"
#include "standin_home.h"
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace storebench {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string fileText(const std::string& path) { return readFile(path); }

// The requests a store sent of its own accord, {"op", "params"} each: without
// the reads every exchange makes and without the caller's name every
// mutating op carries.
inline std::vector<json> sentRequests(const std::vector<json>& requests) {
  std::vector<json> sent;
  for (json request : requests) {
    if (!request.is_object() || !request["op"].is_string()) continue;
    const std::string op = request["op"];
    if (op == "status" || op == "operations.get" || op == "calibration.status" || op == "doctor") continue;
    json params = request.value("params", json::object());
    if (params.is_object()) params.erase("by");
    sent.push_back({{"op", op}, {"params", params}});
  }
  return sent;
}

// One run of the bench: its exit code, its output lines, and how long it took.
struct BenchRun {
  int code = -1;
  bool finished = false;
  std::vector<std::string> lines;
  std::string errors;
  qint64 ms = 0;

  // The n-th dumped object.
  json dump(std::size_t n = 0) const {
    for (const auto& line : lines) {
      if (line.starts_with("{") && n-- == 0) return json::parse(line);
    }
    ADD_FAILURE() << "no dump " << n;
    return json::object();
  }
  // The values of lines "<kind> <name>=<json>", in order.
  std::vector<json> values(const std::string& kind, const std::string& name) const {
    std::vector<json> out;
    const std::string prefix = kind + " " + name + "=";
    for (const auto& line : lines) {
      if (line.starts_with(prefix)) out.push_back(json::parse(line.substr(prefix.size())));
    }
    return out;
  }
  // The names of the DONE lines, in order.
  std::vector<std::string> done() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("DONE ")) out.push_back(line.substr(5, line.find('=') - 5));
    }
    return out;
  }
};

inline BenchRun runBench(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& workingFolder = {}, int limitMs = 60000) {
  QProcess bench;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment)
    env.insert(QString::fromStdString(name), QString::fromStdString(value));
  bench.setProcessEnvironment(env);
  if (!workingFolder.empty()) bench.setWorkingDirectory(QString::fromStdString(workingFolder));
  QStringList args;
  for (const auto& word : arguments) args << QString::fromStdString(word);
  QElapsedTimer clock;
  clock.start();
  bench.start(QStringLiteral(PIMLAX_STORE_BENCH), args);
  BenchRun run;
  run.finished = bench.waitForFinished(limitMs);
  run.ms = clock.elapsed();
  if (!run.finished) {
    bench.kill();
    bench.waitForFinished();
  }
  run.code = bench.exitCode();
  std::istringstream out(bench.readAllStandardOutput().toStdString());
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  run.errors = bench.readAllStandardError().toStdString();
  return run;
}

// A stand-in daily home with its knobs and tool log.
struct BenchHome {
  TempDir dir;
  std::string home = dir / "h";
  std::string log = dir / "tool.log";

  explicit BenchHome(bool make = true, const QStringList& options = {}) {
    if (make) makeStandInHome(home, options);
  }

  void knobs(const json& value) const { dir.write("h/standin-knobs.json", value.dump()); }

  std::map<std::string, std::string> environment(const std::string& language = "ja") const {
    return {{"PIMLAX_STANDIN_LOG", log}, {"PATH", "/usr/bin:/bin"}, {"LANGUAGE", language}};
  }

  BenchRun run(std::vector<std::string> steps, std::vector<std::string> options = {},
               const std::string& language = "ja") const {
    std::vector<std::string> arguments{"--home", home};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    return runBench(arguments, environment(language), dir.path());
  }

  // How many runs of the tool had exactly these words after the script.
  long runs(const std::string& words) const { return countRuns(log, words); }
};

// The scripted fake service on a socket, until the object goes: only for
// replies the real service never gives.
class FakeService {
 public:
  FakeService(const std::string& socket, const json& script, const std::string& folder)
      : socket_(socket), log_(folder + "/fake-service.jsonl") {
    fs::create_directories(fs::path(socket).parent_path());
    fs::remove(socket);  // a socket left by an earlier service would read as ready
    std::string scriptFile = folder + "/fake-service.json";
    std::ofstream(scriptFile) << script.dump();
    process_.start(QStringLiteral(PIMLAX_FAKE_SERVICE),
                   {"--socket", QString::fromStdString(socket), "--script",
                    QString::fromStdString(scriptFile), "--log", QString::fromStdString(log_)});
    QElapsedTimer clock;
    clock.start();
    while (!fs::exists(socket) && clock.elapsed() < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(socket));
  }
  ~FakeService() {
    process_.kill();
    process_.waitForFinished();
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Every request so far, {"op", "params"} each; a line still being written
  // is left out.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream text(fileText(log_));
    for (std::string line; std::getline(text, line);) {
      json request = json::parse(line, nullptr, false);
      if (request.is_object()) out.push_back(std::move(request));
    }
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.value("op", ""));
    return out;
  }
  // The requests a store sent of its own accord (see sentRequests).
  std::vector<json> sent() const { return sentRequests(requests()); }

 private:
  std::string socket_;
  std::string log_;
  QProcess process_;
};
// The real service on the fake machine, behind the recording relay on its
// home's own socket (where the store looks for the socket of any home but
// the default one); the relay's log is the service log.
struct RelayedService {
  TempDir logs;
  std::string toolLog = logs / "tool.log";
  support::ServingMachine m;
  RecordingRelay relay{m.home / "daemon/control.sock", m.socket, logs / "service.jsonl"};

  // `homeOptions` are make-home's (e.g. further local models).
  explicit RelayedService(const std::vector<std::string>& homeOptions = {})
      : m(homeOptions, support::ServingMachine::Socket::data_root) {}

  // The requests the store sent of its own accord (see sentRequests).
  std::vector<json> sent() const { return sentRequests(relay.requests()); }

  // A bench run on the machine's home, with manual ticks.
  BenchRun run(const std::vector<std::string>& steps, const std::vector<std::string>& options = {},
               const std::string& language = "en") {
    std::vector<std::string> arguments{"--home", m.home.string(), "--manual-ticks"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    std::map<std::string, std::string> environment(m.env.begin(), m.env.end());
    environment["PIMLAX_STANDIN_LOG"] = toolLog;
    environment["LANGUAGE"] = language;
    return runBench(arguments, environment, logs.path());
  }
};

}  // namespace storebench
