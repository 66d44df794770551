#pragma once

// Stand-in daily homes and the runs their tools logged: shared by the store's
// in-process tests and its bench tests.
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "placement/gpu_device.h"
#include "store/status_state.h"
#include "store_fixture.h"

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Makes a stand-in daily home at `home`; `options` are make-home's further
// options.
inline void makeStandInHome(const std::string& home, const QStringList& options = {}) {
  QStringList arguments{QStringLiteral(PIMLAX_STANDIN_RUNTIME "/make-home"), QString::fromStdString(home)};
  arguments << options;
  QProcess make;
  make.setStandardOutputFile(QProcess::nullDevice());
  // The system's interpreter, as the store's runs take it: a `python3` found on PATH may be a
  // version manager's shim, a chain of shells that costs ten times the run itself.
  make.start(QStringLiteral(PIMLAX_PYTHON), arguments);
  EXPECT_TRUE(make.waitForFinished(60000));
  EXPECT_EQ(make.exitCode(), 0);
}

// One run a stand-in tool logged: its entry point, the words after its
// script and the environment it saw.
struct ToolRun {
  std::string entry;
  std::vector<std::string> arguments;
  nlohmann::json env;

  std::string words() const {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    return joined;
  }
};

// The runs in a tool log so far, in order. A line still being written is
// left out.
inline std::vector<ToolRun> toolRuns(const std::string& log) {
  std::vector<ToolRun> runs;
  std::istringstream text(readFile(log));
  for (std::string line; std::getline(text, line);) {
    auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto record = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (!record.is_object() || !record["argv"].is_array() || record["argv"].empty()) continue;
    ToolRun run;
    run.entry = record.value("entry", "");
    for (std::size_t i = 1; i < record["argv"].size(); ++i) run.arguments.push_back(record["argv"][i]);
    run.env = record.value("env", nlohmann::json::object());
    runs.push_back(std::move(run));
  }
  return runs;
}

// How many runs in a tool log had exactly these words after the script.
inline long countRuns(const std::string& log, const std::string& words) {
  auto runs = toolRuns(log);
  return std::count_if(runs.begin(), runs.end(), [&](const ToolRun& run) { return run.words() == words; });
}

// A daily home of the stand-in runtime, its knobs and its tool log, with the
// store's user defaults beside it.
struct StandInHome {
  StoreFolder folder;
  std::string home = folder.dir / "h";
  std::string log = folder.dir / "tool.log";

  // `options` are make-home's further options.
  explicit StandInHome(bool metalOnly = false, const QStringList& options = {}) {
    makeStandInHome(home, metalOnly ? QStringList{QStringLiteral("--metal-only")} + options : options);
  }

  void knobs(const std::string& json) const { folder.dir.write("h/standin-knobs.json", json); }

  // The environment a store on this home is given.
  Environment environment() const {
    return {{"PIMLAX_DAILY_HOME", home}, {"PIMLAX_STANDIN_LOG", log}, {"PATH", "/usr/bin:/bin"}};
  }

  store::DailyModel::Dependencies dependencies(std::uint64_t metalSize = 0) const {
    auto deps = folder.dependencies(environment());
    deps.metalWorkingSetSize = [metalSize] { return metalSize; };
    return deps;
  }

  // The argument lists of the runs logged so far, as "a b c" after the script.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    for (const auto& run : toolRuns(log)) lines.push_back(run.words());
    return lines;
  }
  // The daily home each run with these words saw.
  std::vector<std::string> homesOf(const std::string& words) const {
    std::vector<std::string> homes;
    for (const auto& run : toolRuns(log))
      if (run.words() == words) homes.push_back(run.env.value("PIMLAX_DAILY_HOME", ""));
    return homes;
  }
  long count(const std::string& words) const { return countRuns(log, words); }
};

// The GPU the stand-in lists by default, as the store reads it: a 32-GB
// R9700 of connection epoch "e1".
inline GPUDevice r9700() {
  GPUDevice d;
  d.device_id = "pci:1002:7551:03";
  d.backend = "hip";
  d.connection_epoch = "e1";
  d.name = "R9700";
  d.memory_kind = "VRAM";
  d.support = "ok";
  d.memory_bytes = 32e9;
  return d;
}

// A store started on a stand-in home, in Japanese, once its start-up reads
// have ended.
class StartedStandInStore : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  StandInHome h;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    model = std::make_unique<store::DailyModel>(h.dependencies(), true);
    ASSERT_TRUE(spinUntil([&] { return model->jobsInFlight() == 0 && !model->refreshing(); }));
  }
};
