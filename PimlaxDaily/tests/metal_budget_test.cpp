// The Mac GPU's budget file in the daily home.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "placement/metal_budget.h"
#include "temp_dir.h"

namespace {

// The exact bytes record() has to leave: keys in alphabetical order, no spaces and no final
// newline, 83 characters in all. 34359738368 is 32 GiB and 4294967296 is 4 GiB. The tests compare
// whole files with this, so a change of key order or spacing fails them.
const std::string wanted =
    R"({"metal_budget_bytes":34359738368,"metal_work_reserve_bytes":4294967296,"schema":1})";

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, not
// an error.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts direct children only, so a directory with contents is one entry. A leftover temporary
// file beside the target would raise the count.
std::size_t entries(const std::string& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

TEST(MetalBudget, RecordsOnceAndKeepsTheSameValues) {
  TempDir home;
  // Two answers in one: the result's own truth says that the call succeeded, the value inside says
  // whether the file was written.
  const auto first = MetalBudget::record(home.path(), 34359738368u);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(*first);
  EXPECT_EQ(contents(home / "metal-budget.json"), wanted);
  EXPECT_EQ(wanted.size(), 83u);
  EXPECT_EQ(entries(home.path()), 1u);

  // Set the time back so that a rewrite would show.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(home / "metal-budget.json", past);
  const auto second = MetalBudget::record(home.path(), 34359738368u);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(std::filesystem::last_write_time(home / "metal-budget.json"), past);
}

TEST(MetalBudget, WhatCountsAsTheSame) {
  struct Case {
    const char* existing;
    bool rewritten;
  };
  // Sameness goes by value: key order, spacing and 34359738368.0 for the integer pass, while an
  // extra key, a fraction, a sign, a string or a renamed key forces a rewrite.
  const Case cases[] = {
      {R"({"schema": 1, "metal_budget_bytes": 34359738368.0, "metal_work_reserve_bytes": 4294967296})",
       false},
      {R"( {"metal_work_reserve_bytes":4294967296,"schema":1.0,"metal_budget_bytes":34359738368} )", false},
      {R"({"schema":1,"metal_budget_bytes":34359738368,"metal_work_reserve_bytes":4294967296,"x":0})", true},
      {R"({"schema":1,"metal_budget_bytes":34359738368.5,"metal_work_reserve_bytes":4294967296})", true},
      {R"({"schema":1,"metal_budget_bytes":-34359738368,"metal_work_reserve_bytes":4294967296})", true},
      {R"({"schema":1,"metal_budget_bytes":"34359738368","metal_work_reserve_bytes":4294967296})", true},
      {R"({"schema":1,"metal_budget_bytes":1,"metal_work_reserve_bytes":4294967296})", true},
      {R"({"schema":1,"metal_budget":34359738368,"metal_work_reserve_bytes":4294967296})", true},
      {"not json", true},
      {"", true},
  };
  for (const auto& c : cases) {
    TempDir home;
    home.write("metal-budget.json", c.existing);
    const auto result = MetalBudget::record(home.path(), 34359738368u);
    ASSERT_TRUE(result) << c.existing;
    EXPECT_EQ(*result, c.rewritten) << c.existing;
    // An accepted file keeps its own spacing, so it must not be normalised either.
    EXPECT_EQ(contents(home / "metal-budget.json"), c.rewritten ? wanted : std::string(c.existing));
  }
}

TEST(MetalBudget, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  TempDir dir;
  // The home is a plain file, so creating anything beneath it fails. The one entry counted below
  // is that file.
  const std::string notADirectory = dir.write("home", "a file");
  const auto result = MetalBudget::record(notADirectory, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "create temporary file: Not a directory");
  EXPECT_EQ(entries(dir.path()), 1u);

  // The name is taken by a directory: the rename fails and the temporary goes.
  TempDir blocked;
  // The inner directory keeps the target from being empty, and a file cannot be renamed over a
  // directory.
  std::filesystem::create_directories(blocked / "metal-budget.json/inside");
  const auto replaced = MetalBudget::record(blocked.path(), 1);
  ASSERT_FALSE(replaced);
  // Finding the text at position 0 is a prefix test; the system's own wording after it is left
  // open.
  EXPECT_EQ(replaced.error().text.rfind("replace metal-budget.json: ", 0), 0u) << replaced.error().text;
  EXPECT_EQ(entries(blocked.path()), 1u);
}

TEST(MetalBudget, WorkingSetSizeIsNoneHereAndCanBeReplaced) {
  EXPECT_EQ(MetalBudget::recommendedWorkingSetSize(), 0u);
  MetalBudget::setWorkingSetSizeSource([] { return std::uint64_t{34359738368}; });
  EXPECT_EQ(MetalBudget::recommendedWorkingSetSize(), 34359738368u);
  // The source is static and outlives this test, so an empty function puts back the answer 0 for
  // whatever runs next.
  MetalBudget::setWorkingSetSizeSource({});
  EXPECT_EQ(MetalBudget::recommendedWorkingSetSize(), 0u);
}

}  // namespace
