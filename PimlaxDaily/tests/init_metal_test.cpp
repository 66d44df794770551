#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "runtime/daily_cli.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

TEST(InitMetal, BundleWithoutTheToolStartsNothing) {
  TempDir dir;
  LanguageScope japanese("ja");
  const std::string bundle = dir / "empty-bundle";
  fs::create_directories(bundle);
  // An interpreter that cannot start would give -1: code 1 means nothing ran.
  EXPECT_EQ(DailyCLI::initMetal(dir / "home", bundle, "/nonexistent/python"),
            (CommandResult{1, "bundle に native-hip/pimlax_daily.py がありません：" + bundle}));
  // The Japanese scope is still alive here; the preferences published last decide the language of
  // the next message.
  LanguageScope english("en");
  EXPECT_EQ(DailyCLI::initMetal(dir / "home", bundle, std::nullopt).output,
            "The bundle has no native-hip/pimlax_daily.py: " + bundle);
}

TEST(InitMetal, UnusableStageFileIsRefused) {
  TempDir dir;
  LanguageScope english("en");
  const std::string bundle = dir / "bundle";
  // The tool would exit with 9 if it were started, so the expected code 1 shows that the stage
  // file was refused first.
  dir.write("bundle/native-hip/pimlax_daily.py", "raise SystemExit(9)\n");
  const std::string stage = dir.write("bundle/STAGE.json", R"({"bundled_python": "/usr/bin/python3"})");
  EXPECT_EQ(DailyCLI::initMetal(dir / "home", bundle, std::nullopt),
            (CommandResult{1, "zuNOR is not set up: " + stage}));
}

// The stand-in bundle's tool makes the new home; its start line goes to a
// file so that the output holds only what the tool printed.
TEST(InitMetal, RunsTheBundlesToolOnTheNewHome) {
  TempDir dir;
  const std::string home = dir / "home";
  fs::create_directories(home);
  const std::string log = dir / "standin.log";
  setenv("PIMLAX_STANDIN_LOG", log.c_str(), 1);
  const auto result = DailyCLI::initMetal(home, PIMLAX_STANDIN_RUNTIME, "/usr/bin/python3");
  unsetenv("PIMLAX_STANDIN_LOG");

  EXPECT_EQ(result, (CommandResult{0, "initialised Mac-GPU-only home " + home + "\n"}));
  const auto config = readJson(home + "/config.json");
  EXPECT_EQ(config["bundle"], PIMLAX_STANDIN_RUNTIME);
  EXPECT_EQ(config["execution_mode"], "metal-only");

  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // A log line is one word, a space, then JSON, so parsing starts after the first space.
  const auto start = nlohmann::json::parse(line.substr(line.find(' ') + 1));
  EXPECT_EQ(start["argv"],
            nlohmann::json::array({std::string(PIMLAX_STANDIN_RUNTIME) + "/native-hip/pimlax_daily.py",
                                   "init-metal", "--bundle", PIMLAX_STANDIN_RUNTIME}));
  EXPECT_EQ(start["env"]["PIMLAX_DAILY_HOME"], home);
  EXPECT_EQ(start["env"]["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_TRUE(start["bytecode_off"].get<bool>());
}

TEST(InitMetal, ToolFailureComesBackAsItsCodeAndMessage) {
  TempDir dir;
  const std::string home = dir / "home";
  dir.write("home/standin-knobs.json", R"({"init-metal": {"exit": 6, "stderr": "disk full\n"}})");
  setenv("PIMLAX_STANDIN_LOG", (dir / "standin.log").c_str(), 1);
  const auto result = DailyCLI::initMetal(home, PIMLAX_STANDIN_RUNTIME, "/usr/bin/python3");
  unsetenv("PIMLAX_STANDIN_LOG");
  EXPECT_EQ(result.code, 6);
  // rfind with position 0 matches only at the start, so more text may follow the tool's message.
  EXPECT_EQ(result.output.rfind("disk full\n", 0), 0u) << result.output;
  EXPECT_FALSE(fs::exists(home + "/config.json"));
}

}  // namespace
