#pragma once

#include <QProcess>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store_fixture.h"

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A daily home of the stand-in runtime, its knobs and its tool log.
struct StandInHome {
  StoreFolder folder;
  std::string home = folder.dir / "h";
  std::string log = folder.dir / "tool.log";

  // `options` are make-home's further options.
  explicit StandInHome(bool metalOnly = false, const QStringList& options = {}) {
    QStringList arguments{QStringLiteral(PIMLAX_STANDIN_RUNTIME "/make-home"), QString::fromStdString(home)};
    if (metalOnly) arguments << QStringLiteral("--metal-only");
    arguments << options;
    QProcess make;
    make.setStandardOutputFile(QProcess::nullDevice());
    make.start(QStringLiteral("python3"), arguments);
    EXPECT_TRUE(make.waitForFinished(10000));
    EXPECT_EQ(make.exitCode(), 0);
  }

  void knobs(const std::string& json) const { folder.dir.write("h/standin-knobs.json", json); }

  DailyModel::Dependencies dependencies(std::uint64_t metalSize = 0) const {
    auto deps = folder.dependencies(
        {{"PIMLAX_DAILY_HOME", home}, {"PIMLAX_STANDIN_LOG", log}, {"PATH", "/usr/bin:/bin"}});
    deps.metalWorkingSetSize = [metalSize] { return metalSize; };
    return deps;
  }

  // The argument lists of the runs logged so far, as "a b c" after the script.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(log));
    for (std::string line; std::getline(text, line);) {
      auto record = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
      if (!record.is_object()) continue;
      std::string words;
      const auto& argv = record["argv"];
      for (std::size_t i = 1; i < argv.size(); ++i) words += (i > 1 ? " " : "") + argv[i].get<std::string>();
      lines.push_back(words);
    }
    return lines;
  }
  // The daily home each run with these words saw.
  std::vector<std::string> homesOf(const std::string& words) const {
    std::vector<std::string> homes;
    std::istringstream text(readFile(log));
    for (std::string line; std::getline(text, line);) {
      auto record = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
      if (!record.is_object()) continue;
      std::string seen;
      const auto& argv = record["argv"];
      for (std::size_t i = 1; i < argv.size(); ++i) seen += (i > 1 ? " " : "") + argv[i].get<std::string>();
      if (seen == words) homes.push_back(record["env"].value("PIMLAX_DAILY_HOME", ""));
    }
    return homes;
  }
  long count(const std::string& words) const {
    auto all = runs();
    return std::count(all.begin(), all.end(), words);
  }
};
