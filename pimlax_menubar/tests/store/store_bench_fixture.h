#pragma once

// Runs the built pimlax-store-bench and reads what it printed; a stand-in
// daily home for it; the scripted fake service on a socket. Shared by the
// store's bench tests.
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
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace storebench {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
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
                         const std::string& workingFolder = {}, int limitMs = 30000) {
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

  explicit BenchHome(bool make = true) {
    if (!make) return;
    QProcess maker;
    maker.setStandardOutputFile(QProcess::nullDevice());
    maker.start(QStringLiteral("python3"),
                {QStringLiteral(PIMLAX_STANDIN_RUNTIME "/make-home"), QString::fromStdString(home)});
    EXPECT_TRUE(maker.waitForFinished(10000));
    EXPECT_EQ(maker.exitCode(), 0);
  }

  void knobs(const json& value) const { dir.write("h/standin-knobs.json", value.dump()); }

  std::map<std::string, std::string> environment(const std::string& language = "ja") const {
    return {{"PIMLAX_STANDIN_LOG", log}, {"PATH", "/usr/bin:/bin"}, {"LANGUAGE", language}};
  }

  BenchRun run(std::vector<std::string> steps, std::vector<std::string> options = {}) const {
    std::vector<std::string> arguments{"--home", home};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    return runBench(arguments, environment(), dir.path());
  }

  // How many runs of the tool had exactly these words after the script.
  long runs(const std::string& words) const {
    long count = 0;
    std::istringstream text(fileText(log));
    for (std::string line; std::getline(text, line);) {
      auto record = json::parse(line.substr(line.find('{')), nullptr, false);
      if (!record.is_object()) continue;
      std::string seen;
      const auto& argv = record["argv"];
      for (std::size_t i = 1; i < argv.size(); ++i) seen += (i > 1 ? " " : "") + argv[i].get<std::string>();
      count += seen == words;
    }
    return count;
  }
};

// The scripted fake service on a socket, until the object goes.
class FakeService {
 public:
  FakeService(const std::string& socket, const json& script, const std::string& folder)
      : log_(folder + "/fake-service.jsonl") {
    fs::create_directories(fs::path(socket).parent_path());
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
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    std::istringstream text(fileText(log_));
    for (std::string line; std::getline(text, line);) out.push_back(json::parse(line).value("op", ""));
    return out;
  }

 private:
  std::string log_;
  QProcess process_;
};
// The real service on the fake machine, behind the recording relay on its
// home's own socket (where the store looks for the socket of any home but
// the default one); the relay's log is the service log.
struct RelayedService {
  TempDir logs;
  std::string toolLog = logs / "tool.log";
  support::ServingMachine m{{}, support::ServingMachine::Socket::data_root};
  RecordingRelay relay{m.home / "daemon/control.sock", m.socket, logs / "service.jsonl"};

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
