/*
 * Checks how the daily lanes are looked up and read from disk: session and config files, the lane
 * table, model names, the Python interpreter, and how a chosen registry id reaches a script. Tests
 * that need files build a home in a fresh TempDir through write(), then call the lifecycle
 * functions on it. Absent or bad input has two outcomes here: load() gives JSON null and python()
 * a default, while active_lane_for() returns an error for a session it cannot use.
 */
#include "lifecycle.h"

#include "reads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using support::TempDir;

// Creates missing parent directories and replaces an existing file, which lets a test rewrite the
// same config or session between checks. The stream is a temporary, so the text is flushed and
// closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(LifecycleLoad, ReadsJsonAndKeepsKeyOrder) {
  TempDir dir;
  // The keys are deliberately out of alphabetical order: a plain nlohmann::json would sort them to
  // a, m, z and fail the dump comparison.
  write(dir.path() / "a.json", R"({"z": 1, "a": [true, null], "m": "t"})");
  ordered_json value = lifecycle::load(dir.path() / "a.json");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.dump(), R"({"z":1,"a":[true,null],"m":"t"})");
  write(dir.path() / "s.json", R"("just text")");
  EXPECT_EQ(lifecycle::load(dir.path() / "s.json"), "just text");
}

TEST(LifecycleLoad, BrokenOrAbsentInputsReadAsNull) {
  TempDir dir;
  write(dir.path() / "bad.json", "{\"a\": ");
  write(dir.path() / "empty.json", "");
  write(dir.path() / "trailing.json", "{} x");
  // The byte e9 opens a multi-byte UTF-8 sequence, but a quote follows it, so the text is not
  // valid UTF-8.
  write(dir.path() / "latin1.json", "{\"a\": \"caf\xe9\"}");
  fs::create_directories(dir.path() / "dir.json");
  // The link itself exists while its target does not, which differs from the plain missing name in
  // the list.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
  for (const char* name : {"missing.json", "bad.json", "empty.json", "trailing.json", "latin1.json", "dir.json",
                           "dangling.json"}) {
    EXPECT_TRUE(lifecycle::load(dir.path() / name).is_null()) << name;
  }
}

TEST(LifecycleLanes, TableHoldsThreeExactRows) {
  // A null pointer means an unknown lane, so the fatal assertion has to come before the fields are
  // read.
  const lifecycle::Lane* sd = lifecycle::lane("sd");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->config_file, "sd-config.json");
  EXPECT_EQ(sd->script, "native-hip/pimlax_sd_daily.py");
  EXPECT_EQ(sd->session_file, "sd-session.json");
  EXPECT_EQ(lifecycle::lane("torch")->script, "native-hip/torch/pimlax_torch_daily.py");
  EXPECT_EQ(lifecycle::lane("llm")->config_file, "config.json");
  // Names match exactly: case is not folded and the trailing blank of "llm " is not trimmed.
  for (const char* name : {"", "LLM", "metal", "llm "}) EXPECT_EQ(lifecycle::lane(name), nullptr);
}

// A name may have 1 to 255 characters: 255 pass, 256 and the empty name do not. A leading dash is
// refused, as a command line could take it for an option, and so are non-ASCII letters, even in
// valid UTF-8.
TEST(LifecyclePlain, AcceptsOnlyPlainModelNames) {
  EXPECT_TRUE(lifecycle::plain("qwen3-8b_Q4.gguf"));
  EXPECT_TRUE(lifecycle::plain(std::string(255, 'a')));
  EXPECT_FALSE(lifecycle::plain(std::string(256, 'a')));
  for (const char* bad : {"", "-rf", "a b", "a/b", "caf\xc3\xa9", "x;y"})
    EXPECT_FALSE(lifecycle::plain(bad)) << bad;
}

TEST(LifecyclePython, ConfiguredAbsoluteExistingFileElseLaneDefault) {
  TempDir dir;
  const auto& home = dir.path();
  // The file is empty and not made executable, yet it is accepted below, so existence is what
  // counts.
  write(home / "bin" / "py", "");
  const std::string fallback = "/fallback/python3";
  const auto& llm = *lifecycle::lane("llm");
  const auto& torch = *lifecycle::lane("torch");
  EXPECT_EQ(lifecycle::python(home, llm, fallback), fallback);
  // The caller's fallback applies to llm; torch has its own fixed default and ignores the
  // argument.
  EXPECT_EQ(lifecycle::python(home, torch, fallback), "/usr/bin/python3");
  write(home / "config.json", ordered_json{{"python", (home / "bin" / "py").string()}}.dump());
  EXPECT_EQ(lifecycle::python(home, llm, fallback), (home / "bin" / "py").string());
  // Relative, missing, a directory or not a string: not used.
  for (const ordered_json& python :
       {ordered_json("bin/py"), ordered_json((home / "nope").string()),
        ordered_json((home / "bin").string()), ordered_json(7)}) {
    write(home / "torch-config.json", ordered_json{{"python", python}}.dump());
    EXPECT_EQ(lifecycle::python(home, torch, fallback), "/usr/bin/python3") << python;
  }
}

// The flag's place depends on the script. pimlax_daily.py takes it before the subcommand, even
// when there is none; the sd and torch scripts take it at the end, for "stop" and "comfy stop" but
// not for "plan" or "serve-qwen21". The pimlax-launch argv stays as it was.
TEST(LifecycleSelectionArgv, AddsRegistryFlagWhereTheScriptTakesIt) {
  using Argv = std::vector<std::string>;
  const std::uint64_t id = 255;
  // The id is written as 0x and 16 zero-padded hex digits, so 255 ends in ff.
  const std::string text = "0x00000000000000ff";
  struct Case {
    Argv in;
    Argv out;
  };
  const Case cases[] = {
      {{"/b/native-hip/pimlax_daily.py", "serve", "m"},
       {"/b/native-hip/pimlax_daily.py", "--registry-id", text, "serve", "m"}},
      {{"/b/native-hip/pimlax_daily.py"}, {"/b/native-hip/pimlax_daily.py", "--registry-id", text}},
      {{"/b/native-hip/pimlax_sd_daily.py", "stop"},
       {"/b/native-hip/pimlax_sd_daily.py", "stop", "--registry-id", text}},
      {{"/b/native-hip/pimlax_sd_daily.py", "plan"}, {"/b/native-hip/pimlax_sd_daily.py", "plan"}},
      {{"/b/native-hip/pimlax_sd_daily.py"}, {"/b/native-hip/pimlax_sd_daily.py"}},
      {{"/b/native-hip/torch/pimlax_torch_daily.py", "comfy", "stop"},
       {"/b/native-hip/torch/pimlax_torch_daily.py", "comfy", "stop", "--registry-id", text}},
      {{"/b/native-hip/torch/pimlax_torch_daily.py", "serve-qwen21"},
       {"/b/native-hip/torch/pimlax_torch_daily.py", "serve-qwen21"}},
      {{"/b/native-hip/bin/pimlax-launch", "daily-serve", "m"},
       {"/b/native-hip/bin/pimlax-launch", "daily-serve", "m"}},
      // The flag anywhere, even as a value, leaves the argv alone.
      {{"/b/native-hip/pimlax_daily.py", "serve", "--registry-id"},
       {"/b/native-hip/pimlax_daily.py", "serve", "--registry-id"}},
  };
  for (const Case& c : cases) {
    Argv once = lifecycle::daily_selection_argv(c.in, id);
    EXPECT_EQ(once, c.out);
    // Applying the function to its own result must change nothing, so an argv that passes through
    // twice does not collect a second flag.
    EXPECT_EQ(lifecycle::daily_selection_argv(once, id), once);
    EXPECT_EQ(lifecycle::daily_selection_argv(c.in, std::nullopt), c.in);
  }
}

TEST(LifecycleActiveLane, FirstActiveLaneInOrderAndEveryReadErrorCounts) {
  TempDir dir;
  const fs::path home = dir.path();
  // The directory name is the id as 16 hex digits, here without the 0x used in the argv and the
  // environment.
  const fs::path scoped = home / "devices" / "00000000000000ff";
  auto active = [](const char* tag) { return ordered_json{{"active", {{"tag", tag}}}}.dump(); };

  auto none = lifecycle::active_lane_for(home, std::nullopt);
  // Success and "no lane" are separate: the result holds a value, and that value is a null
  // pointer.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  write(home / "torch-session.json", active("t"));
  // An empty "active" object does not count as active, so the search moves past llm and finds
  // torch.
  write(home / "session.json", R"({"active": {}, "last_unloaded": null})");
  EXPECT_EQ((*lifecycle::active_lane_for(home, std::nullopt))->name, "torch");
  write(home / "session.json", active("l"));
  // Both sessions are active now, and llm wins because it comes before torch.
  EXPECT_EQ((*lifecycle::active_lane_for(home, std::nullopt))->name, "llm");

  // A selected provider reads its own home only.
  EXPECT_EQ(*lifecycle::active_lane_for(home, 255), nullptr);
  write(scoped / "sd-session.json", active("s"));
  EXPECT_EQ((*lifecycle::active_lane_for(home, 255))->name, "sd");

  // An unreadable later session fails even though llm is active.
  write(home / "sd-session.json", "[]");
  // The array is valid JSON but not a session object, so the whole lookup fails and names the
  // file.
  auto refused = lifecycle::active_lane_for(home, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid daily session: " + (home / "sd-session.json").string() + "; owner state unknown");
}

TEST(LifecycleSelectionEnv, SetsOrRemovesTheRegistryVariable) {
  ::setenv("PIMLAX_REGISTRY_ID", "0x5", 1);
  // Both commands are built and edited while the variable is set in this process, so an inherited
  // 0x5 has to be replaced in one and removed from the other.
  reads::Command with("/bin/true");
  lifecycle::selection_env(with, 0xabc);
  reads::Command without("/bin/true");
  lifecycle::selection_env(without, std::nullopt);
  ::unsetenv("PIMLAX_REGISTRY_ID");
  auto has = [](const reads::Command& c, const std::string& entry) {
    for (const std::string& e : c.environment())
      if (e == entry) return true;
    return false;
  };
  // Matches the name up to the equals sign, so a leftover entry with whatever value is found.
  auto mentions = [](const reads::Command& c) {
    for (const std::string& e : c.environment())
      if (e.rfind("PIMLAX_REGISTRY_ID=", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has(with, "PIMLAX_REGISTRY_ID=0x0000000000000abc"));
  EXPECT_FALSE(mentions(without));
}
