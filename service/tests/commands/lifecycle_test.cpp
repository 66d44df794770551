/*
 * Checks how daily sessions are read, how a load request becomes the argv of a lane's script or
 * native launcher, and how that argv is started as a worker process. The early tests call the
 * lifecycle functions directly on small files in a temporary directory. The argv tests go through
 * LoadHome, which pairs a daily home with its own copy of a bundle, so a case can edit configs,
 * sessions or the launcher and then compare the returned argv or refusal text. The spawn tests
 * start real child processes and wait for them before reading the logs, since the child is still
 * writing until it exits.
 */
#include "commands/lifecycle.h"

#include "platform/reads.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using support::TempDir;
using Argv = std::vector<std::string>;

// Makes the parent directories first, so a case can name a nested path in a fresh directory. An
// existing file is truncated, and the unnamed stream closes at the end of its statement, so the
// text is on disk before the next call reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The compact dump is compared as text because an object comparison would not show clearly where a
// key moved: "z" must still come before "a". A bare string is a whole JSON document too, so a top
// level that is not an object also loads.
TEST(LifecycleLoad, ReadsJsonAndKeepsKeyOrder) {
  TempDir dir;
  write(dir.path() / "a.json", R"({"z": 1, "a": [true, null], "m": "t"})");
  ordered_json value = lifecycle::load(dir.path() / "a.json");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.dump(), R"({"z":1,"a":[true,null],"m":"t"})");
  write(dir.path() / "s.json", R"("just text")");
  EXPECT_EQ(lifecycle::load(dir.path() / "s.json"), "just text");
}

// Callers get one answer, null, for a file that is missing, malformed or of the wrong kind, so
// none of these cases may throw or hang.
TEST(LifecycleLoad, BrokenOrAbsentInputsReadAsNull) {
  TempDir dir;
  write(dir.path() / "bad.json", "{\"a\": ");
  write(dir.path() / "empty.json", "");
  write(dir.path() / "trailing.json", "{} x");
  // The byte e9 starts a multi-byte UTF-8 sequence, but the closing quote follows it, so the text
  // is not valid UTF-8 although its brackets and quotes balance.
  write(dir.path() / "latin1.json", "{\"a\": \"caf\xe9\"}");
  // These 200 nested arrays are well-formed JSON, so a null here comes from a limit on depth and
  // not from a syntax error.
  write(dir.path() / "deep.json", std::string(200, '[') + std::string(200, ']'));
  fs::create_directories(dir.path() / "dir.json");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
  // A plain blocking open of a FIFO for reading waits until a writer appears. Nobody writes here,
  // so a loader that opened it that way would hang the whole test run instead of failing.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);  // read without blocking
  for (const char* name : {"missing.json", "bad.json", "empty.json", "trailing.json", "latin1.json",
                           "deep.json", "dir.json", "dangling.json", "fifo.json"}) {
    // The file name is streamed into the failure message because one assertion covers nine inputs.
    EXPECT_TRUE(lifecycle::load(dir.path() / name).is_null()) << name;
  }
}

// The rows are compared literally since the file names and script paths are a contract with the
// homes and bundles on disk; a changed row would look for files that are not there.
TEST(LifecycleLanes, TableHoldsThreeExactRows) {
  const lifecycle::Lane* sd = lifecycle::lane("sd");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->config_file, "sd-config.json");
  EXPECT_EQ(sd->script, "native-hip/pimlax_sd_daily.py");
  EXPECT_EQ(sd->session_file, "sd-session.json");
  EXPECT_EQ(lifecycle::lane("torch")->script, "native-hip/torch/pimlax_torch_daily.py");
  EXPECT_EQ(lifecycle::lane("llm")->config_file, "config.json");
  // The lookup is exact: another letter case, a trailing space or an empty name gives a null
  // pointer, which a caller has to test before using the row.
  for (const char* name : {"", "LLM", "metal", "llm "}) EXPECT_EQ(lifecycle::lane(name), nullptr);
}

// The length limit is inclusive at 255 characters. A leading dash is refused because the name ends
// up in an argv, where "-rf" would read as an option, and a slash would turn the name into a path.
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
  // An empty file without execute permission is enough here, so the check asks whether a regular
  // file exists and not whether it can run.
  write(home / "bin" / "py", "");
  const std::string fallback = "/fallback/python3";
  const auto& llm = *lifecycle::lane("llm");
  const auto& torch = *lifecycle::lane("torch");
  // Without a config the two lanes differ: llm takes the fallback passed by the caller, while
  // torch has its own fixed interpreter and ignores that fallback.
  EXPECT_EQ(lifecycle::python(home, llm, fallback), fallback);
  EXPECT_EQ(lifecycle::python(home, torch, fallback), "/usr/bin/python3");
  write(home / "config.json", ordered_json{{"python", (home / "bin" / "py").string()}}.dump());
  EXPECT_EQ(lifecycle::python(home, llm, fallback), (home / "bin" / "py").string());
  // Relative, missing, a directory or not a string: not used.
  for (const ordered_json& python : {ordered_json("bin/py"), ordered_json((home / "nope").string()),
                                     ordered_json((home / "bin").string()), ordered_json(7)}) {
    // Each round overwrites the config with one unusable value. The result has to be the lane's
    // default, not an error, so a bad "python" entry does not stop a load.
    write(home / "torch-config.json", ordered_json{{"python", python}}.dump());
    EXPECT_EQ(lifecycle::python(home, torch, fallback), "/usr/bin/python3") << python;
  }
}

// The position of the flag depends on the script. The llm script takes it straight after its own
// path, before the command; the sd and torch scripts get it at the end of a stop. The launcher's
// argv stays as it is.
TEST(LifecycleSelectionArgv, AddsRegistryFlagWhereTheScriptTakesIt) {
  const std::uint64_t id = 255;
  // The id is written as 0x and sixteen hex digits padded with zeros, so 255 becomes fourteen
  // zeros followed by ff.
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
    // The result is fed back in to show that a second pass adds nothing, so a caller may apply the
    // function to an argv that already carries the flag. With no provider selected the input comes
    // back unchanged.
    Argv once = lifecycle::daily_selection_argv(c.in, id);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(lifecycle::daily_selection_argv(once, id), once);
    EXPECT_EQ(lifecycle::daily_selection_argv(c.in, std::nullopt), c.in);
  }
}

// The result has three outcomes that callers must keep apart: a lane, a successful null pointer
// for "nothing active", and an error when a session file cannot be trusted to answer.
TEST(LifecycleActiveLane, FirstActiveLaneInOrderAndEveryReadErrorCounts) {
  TempDir dir;
  const fs::path home = dir.path();
  // The directory name is the registry id as sixteen hex digits without the 0x prefix, here for
  // 255.
  const fs::path scoped = home / "devices" / "00000000000000ff";
  auto active = [](const char* tag) { return ordered_json{{"active", {{"tag", tag}}}}.dump(); };

  auto none = lifecycle::active_lane_for(home, std::nullopt);
  ASSERT_TRUE(none);
  // No session files at all is a success holding null, not an error, so a home that has not run
  // anything yet can be used.
  EXPECT_EQ(*none, nullptr);

  write(home / "torch-session.json", active("t"));
  // An empty "active" object does not count as an active session, so the search passes llm and
  // reaches torch.
  write(home / "session.json", R"({"active": {}, "last_unloaded": null})");
  EXPECT_EQ((*lifecycle::active_lane_for(home, std::nullopt))->name, "torch");
  write(home / "session.json", active("l"));
  // Both llm and torch are active now, and llm wins because its row is looked at first.
  EXPECT_EQ((*lifecycle::active_lane_for(home, std::nullopt))->name, "llm");

  // A selected provider reads its own home only.
  EXPECT_EQ(*lifecycle::active_lane_for(home, 255), nullptr);
  write(scoped / "sd-session.json", active("s"));
  // The unscoped home still has llm and torch active, so the answer "sd" can come only from the
  // provider's own directory.
  EXPECT_EQ((*lifecycle::active_lane_for(home, 255))->name, "sd");

  // An unreadable later session fails even though llm is active.
  write(home / "sd-session.json", "[]");
  // The file now holds an array where an object is needed. Stopping at the first active lane would
  // return llm and hide that the state of sd is unknown, so all the sessions have to be read
  // before an answer is given.
  auto refused = lifecycle::active_lane_for(home, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid daily session: " + (home / "sd-session.json").string() + "; owner state unknown");
}

TEST(LifecycleSelectionEnv, SetsOrRemovesTheRegistryVariable) {
  ::setenv("PIMLAX_REGISTRY_ID", "0x5", 1);
  // Both commands are built and adjusted while the process variable holds 0x5, so there is an
  // inherited value to replace in one and to remove from the other.
  reads::Command with("/bin/true");
  lifecycle::selection_env(with, 0xabc);
  reads::Command without("/bin/true");
  lifecycle::selection_env(without, std::nullopt);
  ::unsetenv("PIMLAX_REGISTRY_ID");
  // Compares the whole entry, so a wrong width or a missing 0x prefix in the value fails too.
  auto has = [](const reads::Command& c, const std::string& entry) {
    for (const std::string& e : c.environment())
      if (e == entry) return true;
    return false;
  };
  // Matches just the start of an entry: rfind with position 0 can succeed at the first character
  // alone. An entry with any value, even an empty one, would therefore be found.
  auto mentions = [](const reads::Command& c) {
    for (const std::string& e : c.environment())
      if (e.rfind("PIMLAX_REGISTRY_ID=", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has(with, "PIMLAX_REGISTRY_ID=0x0000000000000abc"));
  EXPECT_FALSE(mentions(without));
}

namespace {

// A daily home on a private copy of the stand-in bundle, so that a test can
// change the bundle's launcher and scripts.
struct LoadHome {
  // The directory must be declared before the two paths, because members are initialised in
  // declaration order and both paths are built from it.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path bundle = dir.path() / "bundle";

  // The home is made first, since its configs are then loaded and pointed at the private bundle.
  // Without that step the cases would alter the launcher and scripts of the shared runtime
  // directory and disturb other tests.
  LoadHome() {
    support::make_daily_home(home, {"--model", "local-7b"});
    fs::create_directories(bundle);
    fs::copy(support::runtime_dir() / "native-hip", bundle / "native-hip", fs::copy_options::recursive);
    for (const char* name : {"config.json", "sd-config.json", "torch-config.json"}) {
      ordered_json config = lifecycle::load(home / name);
      config["bundle"] = bundle.string();
      write(home / name, config.dump());
    }
  }
  fs::path script(const char* lane) const { return bundle / std::string(lifecycle::lane(lane)->script); }
  fs::path launcher() const { return bundle / "native-hip/bin/pimlax-launch"; }
  void knobs(const std::string& json) const { support::write_knobs(home, json); }
  // A null value removes the key instead of storing null, which lets a case go back to "not
  // configured". The file is read and written again on each call, so successive changes add up.
  void set(const char* file, const char* key, const ordered_json& value) const {
    ordered_json config = lifecycle::load(home / file);
    if (value.is_null())
      config.erase(key);
    else
      config[key] = value;
    write(home / file, config.dump());
  }
  result::Result<Argv> argv(const char* lane, lifecycle::LoadRequest request) const {
    return lifecycle::argv_for_load(home, *lifecycle::lane(lane), request);
  }
  // The argv of a call that must succeed; the refusal text otherwise.
  Argv ok(const char* lane, lifecycle::LoadRequest request) const {
    auto out = argv(lane, std::move(request));
    // The refusal becomes a one-element argv, so a comparison with the expected argv fails and
    // prints the reason, where dereferencing a failed result would give no useful message.
    if (!out) return {"refused: " + out.error()};
    return *out;
  }
};

// The model stays unset unless one is passed, because "no model" and "a named model" take
// different routes through the argv choice.
lifecycle::LoadRequest serve(std::optional<std::string> model = std::nullopt) {
  lifecycle::LoadRequest r;
  r.op = "serve";
  r.model = std::move(model);
  return r;
}

lifecycle::LoadRequest stop() {
  lifecycle::LoadRequest r;
  r.op = "stop";
  return r;
}

}  // namespace

// These refusals concern the request alone, so the untouched home is enough. The order of the
// checks matters as well: a stop with both common_api and psu_reattach set reports the common API
// message, not the PSU one.
TEST(LifecycleArgv, SelectionFlagsApplyToAnLlmServeOnly) {
  LoadHome h;
  struct Case {
    const char* lane;
    lifecycle::LoadRequest request;
    const char* expected;
  };
  // Takes the request by value, changes that copy and returns it, so each table row can set one or
  // two fields in place.
  auto with = [](lifecycle::LoadRequest r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"sd", with(serve(), [](auto& r) { r.configuration = "c"; }),
       "configuration/common API selection applies to an LLM Load only"},
      {"llm",
       with(stop(),
            [](auto& r) {
              r.common_api = true;
              r.psu_reattach = true;
            }),
       "configuration/common API selection applies to an LLM Load only"},
      {"torch", with(serve(), [](auto& r) { r.psu_reattach = true; }),
       "PSU reattach confirmation applies to an LLM serve only"},
      {"llm",
       with(serve("local-7b"),
            [](auto& r) {
              r.psu_reattach = true;
              r.after_power_cycle = "/d";
            }),
       "after_gpu_power_cycle applies to an LLM serve without PSU reattach only"},
      {"sd", with(stop(), [](auto& r) { r.after_power_cycle = "/d"; }),
       "after_gpu_power_cycle applies to an LLM serve without PSU reattach only"},
  };
  for (const Case& c : cases) {
    auto argv = h.argv(c.lane, c.request);
    // The expected text labels a failure here, since the rows have no names of their own.
    ASSERT_FALSE(argv) << c.expected;
    EXPECT_EQ(argv.error(), c.expected);
  }
}

TEST(LifecycleArgv, BundleKeyAndScriptChecks) {
  LoadHome h;
  // Fast speed without "fast_bundle" uses "bundle".
  h.set("sd-config.json", "speed", "fast");
  // Choosing the fast speed is not an error on its own; the ordinary bundle serves until a fast
  // one is configured.
  EXPECT_EQ(h.ok("sd", serve()), (Argv{h.script("sd").string(), "serve"}));
  // With "fast_bundle" it needs no "bundle".
  const fs::path fast = h.dir.path() / "fast";
  fs::create_directories(fast / "native-hip");
  // Empty content will do, because building the argv checks the kind of file and does not run it.
  write(fast / "native-hip/pimlax_sd_daily.py", "");
  h.set("sd-config.json", "fast_bundle", fast.string());
  // Removing "bundle" proves that the fast bundle alone is enough for a serve, and it sets up the
  // next check, where a stop finds no bundle to use.
  h.set("sd-config.json", "bundle", nullptr);
  EXPECT_EQ(h.ok("sd", serve()), (Argv{(fast / "native-hip/pimlax_sd_daily.py").string(), "serve"}));
  // A stop never takes the fast bundle.
  EXPECT_EQ(h.argv("sd", stop()).error(), "sd-config.json: no bundle configured");
  h.set("sd-config.json", "fast_bundle", 3);
  // A number is no usable path, so it counts as absent; "bundle" is still removed from the config,
  // and nothing is left to fall back on.
  EXPECT_EQ(h.argv("sd", serve()).error(), "sd-config.json: no bundle configured");

  // A script that is a link to a real file is refused, and so is a missing one.
  const fs::path torch = h.script("torch");
  // The real script stays beside the link, so following the link would succeed. The refusal
  // therefore shows that the link itself is examined.
  fs::rename(torch, torch.string() + ".real");
  fs::create_symlink(torch.string() + ".real", torch);
  EXPECT_EQ(h.argv("torch", serve()).error(), torch.string() + ": not a regular file");
  fs::remove(torch);
  EXPECT_EQ(h.argv("torch", serve()).error(), torch.string() + ": not a regular file");

  // An unreadable session ends the call before anything else is looked at.
  write(h.home / "torch-session.json", "{");
  // The torch script was removed above, so a "not a regular file" refusal was waiting. Getting the
  // session error instead shows which check comes first.
  EXPECT_NE(h.argv("torch", stop()).error().find("owner state unknown"), std::string::npos);
}

// Some model names are not models to pass on but select a command of the script: on sd
// "qwen-image" becomes serve-qwen21 and "z-image-turbo" becomes serve-zimage, and on torch
// "comfyui" becomes "comfy start". Another plain name on sd is passed with --model.
TEST(LifecycleArgv, ScriptArgumentsByLaneAndOp) {
  LoadHome h;
  const std::string sd = h.script("sd").string();
  const std::string torch = h.script("torch").string();
  struct Case {
    const char* lane;
    lifecycle::LoadRequest request;
    // Holds the argv when the call must succeed and the refusal text when it must fail; the loop
    // below decides by which of the two is present.
    std::variant<Argv, std::string> expected;
  };
  const Case cases[] = {
      {"sd", serve(), Argv{sd, "serve"}},
      {"sd", serve("qwen-image"), Argv{sd, "serve-qwen21"}},
      {"sd", serve("z-image-turbo"), Argv{sd, "serve-zimage"}},
      {"sd", serve("sdxl-base_1.0"), Argv{sd, "serve", "--model", "sdxl-base_1.0"}},
      {"sd", serve("a b"), std::string(R"(unsupported serve for lane sd with model Some("a b"))")},
      {"sd", serve("-rf"), std::string(R"(unsupported serve for lane sd with model Some("-rf"))")},
      {"sd", stop(), Argv{sd, "stop"}},
      {"torch", serve(), Argv{torch, "serve"}},
      {"torch", serve("torch"), Argv{torch, "serve"}},
      {"torch", serve("comfyui"), Argv{torch, "comfy", "start"}},
      {"torch", serve("qwen-image"),
       std::string(R"(unsupported serve for lane torch with model Some("qwen-image"))")},
      {"torch", stop(), Argv{torch, "stop"}},
      {"llm", serve(), std::string("unsupported serve for lane llm with model None")},
      {"llm", serve("nowhere\"7b"), std::string(R"(unknown model "nowhere\"7b")")},
  };
  for (const Case& c : cases) {
    auto argv = h.argv(c.lane, c.request);
    // get_if gives null when the row holds the text, so the else branch can take the string
    // without a further check.
    if (auto* expected = std::get_if<Argv>(&c.expected)) {
      ASSERT_TRUE(argv) << c.lane << " " << argv.error();
      EXPECT_EQ(*argv, *expected);
    } else {
      ASSERT_FALSE(argv) << c.lane;
      EXPECT_EQ(argv.error(), std::get<std::string>(c.expected));
    }
  }
  // A torch stop while ComfyUI is recorded stops ComfyUI.
  write(h.home / "torch-session.json", R"({"active": null, "comfy": {"pid": 1}})");
  // "active" is null here, so the "comfy" record alone changes the command. A null "comfy" in the
  // next session counts as no record, and the ordinary stop returns.
  EXPECT_EQ(h.ok("torch", stop()), (Argv{torch, "comfy", "stop"}));
  write(h.home / "torch-session.json", R"({"comfy": null})");
  EXPECT_EQ(h.ok("torch", stop()), (Argv{torch, "stop"}));
}

// An llm serve first asks the launcher whether it can plan the model. Exit 0 selects the launcher
// and an ordinary non-zero exit selects the lane script. A probe that was killed or could not
// start ends the call, because it has given no answer.
TEST(LifecycleArgv, LlmServeTriesTheNativePlanFirst) {
  LoadHome h;
  const std::string script = h.script("llm").string();
  const std::string launcher = h.launcher().string();
  lifecycle::LoadRequest request = serve("local-7b");
  request.configuration = "cfg-1";
  request.common_api = true;

  // No native plan (the stand-in's default exit 1): the lane script.
  EXPECT_EQ(h.ok("llm", request),
            (Argv{script, "serve", "local-7b", "--configuration", "cfg-1", "--common-api"}));

  h.knobs(R"({"daily-plan": {"exit": 0}})");
  // The same request is spelled differently for each program: common_api is --common-api for the
  // script and --shared-api for the launcher. Mixing the two up would pass an unknown option.
  EXPECT_EQ(h.ok("llm", request),
            (Argv{launcher, "daily-serve", "local-7b", "--configuration", "cfg-1", "--shared-api"}));
  // The native path takes no catalogue check but never an option as a model.
  EXPECT_EQ(h.argv("llm", serve("--psu-reattach")).error(), R"(unknown model "--psu-reattach")");

  // After a power cycle the script runs without asking the launcher.
  lifecycle::LoadRequest recovery = serve("local-7b");
  recovery.after_power_cycle = "/recovery dir";
  // The daily-plan knob still exits 0, so the script appears here only if the launcher was passed
  // over. The path holds a space and must stay a single argument.
  EXPECT_EQ(h.ok("llm", recovery),
            (Argv{script, "serve", "local-7b", "--after-gpu-power-cycle", "/recovery dir"}));
  // So does an Intel family: the catalogue (which wants the family's runtime
  // record) decides, not the launcher that would accept the plan.
  h.set("config.json", "family", "intel");
  // The search is for a part of the message because the full path depends on the temporary
  // directory.
  EXPECT_NE(h.argv("llm", serve("local-7b")).error().find("intel/daily-runtime.json"), std::string::npos);
  h.set("config.json", "family", nullptr);

  h.knobs(R"({"daily-plan": {"signal": 9}})");
  // Death by signal is kept apart from a declined plan. Falling back to the script here could
  // start a second lifecycle after a probe that failed for an unknown reason.
  EXPECT_EQ(h.argv("llm", serve("local-7b")).error(),
            "daily-plan terminated by signal (signal: 9 (SIGKILL)); no lifecycle started");

  // Without any execute bit the probe cannot be started, even by root, which gives the second kind
  // of missing answer.
  fs::permissions(h.launcher(), fs::perms::owner_read | fs::perms::owner_write);
  auto unavailable = h.argv("llm", serve("local-7b"));
  ASSERT_FALSE(unavailable);
  // The middle of the message is the system's own reason, so only its fixed start and its ending
  // are checked.
  EXPECT_EQ(unavailable.error().rfind("daily-plan unavailable: ", 0), 0u) << unavailable.error();
  EXPECT_NE(unavailable.error().find("; no lifecycle started"), std::string::npos);

  // A launcher that is a link is not considered at all.
  fs::remove(h.launcher());
  fs::create_symlink(support::runtime_dir() / "native-hip/bin/pimlax-launch", h.launcher());
  // The signal 9 knob is still set and the link leads to a launcher that would obey it. Getting
  // the script instead of that error shows the link was not run.
  EXPECT_EQ(h.ok("llm", serve("local-7b")), (Argv{script, "serve", "local-7b"}));
}

TEST(LifecycleArgv, ProbeSeesTheHomeAndTheSelection) {
  LoadHome h;
  // The probe's own argv and environment as the stand-in logs them: a
  // launcher that records them and declines the plan.
  write(h.launcher(),
        "#!/bin/sh\n"
        "[ \"$1\" = device-selection-capability ] && exit 1\n"
        "echo \"$* $PIMLAX_DAILY_HOME $ZUNOR_DAILY_HOME ${PIMLAX_REGISTRY_ID-unset}\" >> "
        "\"$PIMLAX_DAILY_HOME/probe.log\"\n"
        "exit 1\n");
  // The copied launcher has been overwritten with the shell script, which must be executable for
  // the probe to start.
  fs::permissions(h.launcher(), fs::perms::owner_all);
  ::setenv("PIMLAX_REGISTRY_ID", "0x77", 1);
  lifecycle::LoadRequest request = serve("local-7b");
  request.psu_reattach = true;
  auto argv = h.argv("llm", request);
  ::unsetenv("PIMLAX_REGISTRY_ID");
  // The process had PIMLAX_REGISTRY_ID set to 0x77 during the call, and the script exits 1 for the
  // plan, so the lane script is the expected choice.
  ASSERT_TRUE(argv) << argv.error();
  EXPECT_EQ(*argv, (Argv{h.script("llm").string(), "serve", "local-7b", "--psu-reattach"}));
  std::ifstream log(h.home / "probe.log");
  std::string line;
  std::getline(log, line);
  // The final "unset" comes from the shell's ${NAME-word} form, which differs for unset and empty
  // variables. The probe must therefore have had the inherited 0x77 removed, not blanked. Both
  // home variables carry the same path.
  EXPECT_EQ(line, "daily-plan local-7b --psu-reattach " + h.home.string() + " " + h.home.string() + " unset");

  // With a provider selected, a launcher without the selected core is
  // passed over: the script runs with the registry flag after its path.
  request.registry = 255;
  // The launcher script exits 1 for device-selection-capability, so it cannot serve a selected
  // provider. The registry flag is then placed before "serve", as the llm script expects.
  EXPECT_EQ(h.ok("llm", request), (Argv{h.script("llm").string(), "--registry-id", "0x00000000000000ff",
                                        "serve", "local-7b", "--psu-reattach"}));
}

// A stop must reach whichever program owns the running model. The session records that in
// "native_http", and a missing session leads to the script.
TEST(LifecycleArgv, StopUsesTheLauncherOnlyForANativeOwner) {
  LoadHome h;
  const fs::path scoped = h.home / "devices" / "00000000000000ff";
  lifecycle::LoadRequest request = stop();
  EXPECT_EQ(h.ok("llm", request), (Argv{h.script("llm").string(), "stop"}));
  write(h.home / "session.json", R"({"active": {"tag": "t", "native_http": true}})");
  EXPECT_EQ(h.ok("llm", request), (Argv{h.launcher().string(), "daily-stop"}));
  // The number 1 is not accepted as true; the owner counts as native just for the JSON boolean.
  write(h.home / "session.json", R"({"active": {"tag": "t", "native_http": 1}})");
  EXPECT_EQ(h.ok("llm", request), (Argv{h.script("llm").string(), "stop"}));

  // The session is read from the provider's own home; the stand-in launcher
  // supports the selected core, and the native argv never takes the flag.
  request.registry = 255;
  write(scoped / "session.json", R"({"active": {"native_http": true}})");
  // The unscoped session still holds "native_http": 1, which would choose the script, so the
  // launcher here shows that the scoped session was read.
  EXPECT_EQ(h.ok("llm", request), (Argv{h.launcher().string(), "daily-stop"}));
  EXPECT_EQ(h.ok("sd", request),
            (Argv{h.script("sd").string(), "stop", "--registry-id", "0x00000000000000ff"}));
}

namespace {

// Waits for a spawned worker; its raw wait status.
int reap(int pid) {
  // Returns the status as waitpid gives it, so callers have to use WIFEXITED before treating it as
  // an exit.
  int status = 0;
  // A signal can interrupt the wait before the child ends; that is retried, while another error
  // ends the loop with the status still 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

using support::slurp;

// The stand-in's start line in its log.
ordered_json standin_line(const std::string& log) {
  const std::string marker = "pimlax-standin: ";
  auto at = log.find(marker);
  // Null tells the caller that the worker did not get as far as its start line, and the assertion
  // there can then show the worker's own log.
  if (at == std::string::npos) return nullptr;
  auto end = log.find('\n', at);
  // Cuts from just after the marker to the end of that line. If there is no newline, the length is
  // far too large and substr stops at the end of the text.
  return ordered_json::parse(log.substr(at + marker.size(), end - at - marker.size()));
}

}  // namespace

// Each case starts a real worker and compares what it reports about itself, so quoting, working
// directory and environment are checked from the receiving side and not from the values that were
// passed in.
TEST(LifecycleSpawn, WorkersSeeTheirEnvironmentDirectoryAndArguments) {
  TempDir dir;
  const fs::path home = support::make_daily_home(dir / "home");
  const fs::path bundle = support::runtime_dir();
  // What the service itself carries must not leak into a worker that has
  // no provider selected.
  // The stand-in writes its start line to this file only: its streams hold its answer alone.
  const fs::path standin_log = dir / "standin.log";
  support::ScopedEnv env{{"PIMLAX_REGISTRY_ID", "0x00000000000000aa"},
                         {"PIMLAX_TORCH_BUNDLE", std::nullopt},
                         {"PIMLAX_STANDIN_LOG", standin_log.string()}};

  struct Case {
    std::string name;
    Argv command;
    std::optional<std::uint64_t> registry;
    std::string log;
    // Kept apart from the command because the registry flag may be inserted: {llm, "stop"} is seen
    // by the worker as the script, --registry-id, the id and "stop".
    Argv argv_after_program;  // what the worker sees after its script or program
    // Null means the variable must be absent. The process carries 0xaa, so an inherited value
    // would show up here.
    ordered_json registry_env;
    ordered_json torch_bundle;
    // Empty for the launcher row, where there is no interpreter to take the option and the field
    // is not compared.
    std::optional<bool> bytecode_off;  // "-B" is ours to give only to a script
  };
  const std::string llm = (bundle / "native-hip/pimlax_daily.py").string();
  const std::string torch = (bundle / "native-hip/torch/pimlax_torch_daily.py").string();
  const std::string launcher = (bundle / "native-hip/bin/pimlax-launch").string();
  const std::vector<Case> cases = {
      {"llm script gets the flag",
       {llm, "stop"},
       0xabc,
       "e1-2-3.log",
       {"--registry-id", "0x0000000000000abc", "stop"},
       "0x0000000000000abc",
       nullptr,
       true},
      {"torch script without provider",
       {torch, "stop"},
       std::nullopt,
       "e1-2-4-2.log",
       {"stop"},
       nullptr,
       bundle.string(),
       true},
      {"launcher passed unchanged",
       {launcher, "daily-stop"},
       0xabc,
       "e1-2-5.log",
       {"daily-stop"},
       "0x0000000000000abc",
       nullptr,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / "daemon/ops" / c.log;
    // The log is shared by the cases, and the helper finds the first start line in it. Left in
    // place, the second case would read the first worker's report.
    fs::remove(standin_log);
    auto child = lifecycle::spawn_for(home, "/usr/bin/python3", c.command, log, c.registry);
    ASSERT_TRUE(child) << child.error();
    // The wait must come before the log is read, or the start line might not be there yet.
    const int status = reap(child->pid);
    ASSERT_TRUE(WIFEXITED(status));
    const ordered_json line = standin_line(slurp(standin_log));
    ASSERT_TRUE(line.is_object()) << slurp(log);
    // The first element is the script or program itself, and the arguments the worker should see
    // follow it.
    Argv expected{c.command.front()};
    expected.insert(expected.end(), c.argv_after_program.begin(), c.argv_after_program.end());
    EXPECT_EQ(line["argv"], ordered_json(expected));
    if (c.bytecode_off) {
      EXPECT_EQ(line["bytecode_off"], *c.bytecode_off);
    }
    // A process reports its directory with links resolved, so the bundle path is resolved too
    // before the comparison.
    EXPECT_EQ(fs::path(line["cwd"].get<std::string>()), fs::canonical(bundle));
    // Indexing a const JSON object needs the key to exist, so the worker has to report an absent
    // variable as null and not leave its key out.
    const auto& e = line["env"];
    EXPECT_EQ(e["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(e["PIMLAX_DAILY_HOME"], home.string());
    EXPECT_EQ(e["ZUNOR_DAILY_HOME"], home.string());
    // The cancel file sits beside the log under the same stem: e1-2-3.log gives e1-2-3.cancel.
    EXPECT_EQ(e["PIMLAX_CALIBRATION_CANCEL"], fs::path(log).replace_extension("cancel").string());
    EXPECT_EQ(e["PIMLAX_REGISTRY_ID"], c.registry_env);
    EXPECT_EQ(e["PIMLAX_TORCH_BUNDLE"], c.torch_bundle);
  }
}

// The worker is a shell script that describes its own streams and process group, and one exact
// comparison of the log covers all of it.
TEST(LifecycleSpawn, OneLogForBothStreamsNullInputOwnGroup) {
  TempDir dir;
  // Field 5 of /proc/PID/stat is the process group. Cutting at spaces works because the program
  // name, which comes earlier in that line, holds none. The read at the top would block or return
  // text if the input were not empty.
  const fs::path tool = dir.write("bundle/native-hip/bin/tool",
                                  "#!/bin/sh\n"
                                  "if read line; then echo \"stdin: $line\"; else echo \"stdin: eof\"; fi\n"
                                  "echo \"group $$ $(cut -d' ' -f5 /proc/$$/stat)\"\n"
                                  "echo to-error >&2\n"
                                  "echo to-output\n",
                                  0755);
  const fs::path log = dir / "ops/x.log";
  // Older content shows that the log is started afresh: if it were appended to, this text would
  // come first in the comparison below.
  dir.write("ops/x.log", "an earlier run's output that must go\n");
  auto child =
      lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {tool.string(), "a b"}, log, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(WIFEXITED(reap(child->pid)));
  const std::string text = slurp(log);
  const std::string pid = std::to_string(child->pid);
  // Process id and group are equal, so the child leads its own group and can be signalled together
  // with its descendants. The error line precedes the output line as written, so neither stream
  // overwrites the other.
  EXPECT_EQ(text, "stdin: eof\ngroup " + pid + " " + pid + "\nto-error\nto-output\n");
}

// A directory open to everyone and a umask of 0 remove the two things that could hide a log
// created with too wide a mode.
TEST(LifecycleSpawn, TheLogIsOwnerOnlyWhateverItsDirectoryAndTheUmask) {
  TempDir dir;
  fs::create_directories(dir / "ops");
  fs::permissions(dir / "ops", fs::perms::all);
  // The umask belongs to the whole process, so the old value is put back straight after the spawn
  // and before any assertion can leave the test.
  const mode_t previous = ::umask(0);
  auto child =
      lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {"/bin/true"}, dir / "ops/x.log", std::nullopt);
  ::umask(previous);
  // The start fails after the log was made (/bin/true is no bundle).
  ASSERT_FALSE(child);
  // Owner read and write is mode 0600, which has to come from the creating call itself as the
  // umask takes nothing away.
  EXPECT_EQ(fs::status(dir / "ops/x.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The log's directories are made owner-only whatever the umask, and a link
// planted at the log's name is refused rather than truncated and filled.
TEST(LifecycleSpawn, TheLogIsNeverWrittenThroughALink) {
  TempDir dir;
  const mode_t previous = ::umask(0);
  // This start fails too, but it leaves d/ops behind, which is what the mode check looks at and
  // where the link is placed afterwards.
  auto made = lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {"/bin/true"}, dir / "d/ops/x.log",
                                   std::nullopt);
  ::umask(previous);
  ASSERT_FALSE(made);
  for (const char* created : {"d", "d/ops"})
    EXPECT_EQ(fs::status(dir / created).permissions(), fs::perms::owner_all) << created;

  const fs::path victim = dir.write("victim", "kept\n");
  fs::create_symlink(victim, dir / "d/ops/y.log");
  auto child = lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {"/bin/true"}, dir / "d/ops/y.log",
                                    std::nullopt);
  ASSERT_FALSE(child);
  // ELOOP is what open reports when it is told not to follow links and the last part of the path
  // is one. The text is built from the constant, so the test does not depend on its number.
  EXPECT_EQ(child.error(), (dir / "d/ops/y.log").string() + ": " + std::strerror(ELOOP) + " (os error " +
                               std::to_string(ELOOP) + ")");
  // The target keeping its text shows that it was neither truncated nor written before the
  // refusal.
  EXPECT_EQ(slurp(victim), "kept\n");
}

// Four stages can fail: making the directory, opening the log, starting the interpreter and
// entering the working directory. Each leaves a different message, so an operator can tell them
// apart.
TEST(LifecycleSpawn, FailuresNameWhatCouldNotBeDone) {
  TempDir dir;
  const fs::path bundle = support::runtime_dir();
  const std::string llm = (bundle / "native-hip/pimlax_daily.py").string();
  dir.write("file", "");
  fs::create_directories(dir / "ops/taken.log");

  // "file" is a regular file, so no "ops" directory can be made beneath it. This message carries
  // the system error without a path.
  auto no_dir = lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {llm, "stop"}, dir / "file/ops/a.log",
                                     std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Not a directory (os error 20)");

  const fs::path taken = dir / "ops/taken.log";
  // A directory already has the log's name, so opening it for writing fails, and the message names
  // the log.
  auto no_log = lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {llm, "stop"}, taken, std::nullopt);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), taken.string() + ": Is a directory (os error 21)");

  const std::string missing = (dir / "no-python").string();
  auto no_interpreter =
      lifecycle::spawn_for(dir / "home", missing, {llm, "stop"}, dir / "ops/b.log", std::nullopt);
  // Here the log could be made and the failure belongs to the exec, so the message names the
  // interpreter that is missing.
  ASSERT_FALSE(no_interpreter);
  EXPECT_EQ(no_interpreter.error(), missing + ": No such file or directory (os error 2)");

  // A program outside any bundle works in its own path, which is no
  // directory; the message still names the interpreter.
  auto outside =
      lifecycle::spawn_for(dir / "home", "/usr/bin/python3", {"/bin/true"}, dir / "ops/c.log", std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "/usr/bin/python3: Not a directory (os error 20)");
}
