/*
 * Checks how requests that change or query settings, models, configurations and bundles become a
 * lane and an argv, and how SD choices are written to their config file. The value checks come
 * first, because the command tests rely on the same refusal texts. The command tests build a daily
 * home on disk, pass JSON parameters to writes::command and compare the argv or the refusal; they
 * do not run the resulting program. The SD tests call sd_choices, which edits sd-config.json
 * itself, so they compare the bytes of that file before and after.
 */
#include "commands/writes.h"

#include "store/catalog.h"
#include "support/faulty_disk.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using fixture::DailyHome;
using nlohmann::ordered_json;
using support::TempDir;

// ---- value checks ----

// "-" for absent, "=text" for a value, else the refusal.
std::string checked(const writes::Check& result) {
  // A check has three outcomes: a refusal, a success without a value and a success with one. The
  // "=" keeps an accepted empty text, shown as "=", apart from an absent value, shown as "-".
  if (!result) return result.error();
  return *result ? "=" + **result : "-";
}

// Puts the value under one key of a parameter object and runs the check on it, the way a request
// would arrive.
std::string run(writes::CheckFn check, const ordered_json& value, std::string_view key = "k") {
  ordered_json params = ordered_json::object();
  // A discarded value leaves the key out altogether, which lets a table row tell a missing key
  // from a key holding null.
  if (!value.is_discarded()) params[std::string(key)] = value;
  return checked(check(params, key));
}

// The library uses this kind for a failed parse, so it cannot be confused with a JSON value that a
// row wants to test.
const ordered_json kMissing(ordered_json::value_t::discarded);

// The upper bound is that of a signed 64-bit integer: 9223372036854775807 passes and the next
// number is refused, not wrapped to a negative one. A whole number written as 2.0 is still no
// integer, and null counts as absent.
TEST(WritesChecks, Integers) {
  const std::string refused = "k: an integer is required";
  struct Case {
    ordered_json value;
    std::string expected;
  } cases[] = {
      {kMissing, "-"},
      {nullptr, "-"},
      {40, "=40"},
      {-3, "=-3"},
      {9223372036854775807ULL, "=9223372036854775807"},
      {9223372036854775808ULL, refused},
      {2.0, refused},
      {"40", refused},
      {true, refused},
      {ordered_json::array(), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(run(writes::integer, c.value), c.expected) << c.value.dump();

  // The ranged check takes its bounds and step as further arguments, so this wrapper fixes them to
  // give it the same shape as the other checks.
  const auto ranged = [](const ordered_json& p, std::string_view k) {
    return writes::ranged(p, k, 512, 262144, 256);
  };
  // Both ends of the range are included, and 768 is the first step above the lower one.
  for (int ok : {512, 768, 262144}) EXPECT_EQ(run(ranged, ok), "=" + std::to_string(ok));
  // Each value breaks one rule: 1000 is no multiple of 256, 262400 is 1025 times 256 but above the
  // range, 256 is below it, and the last two have the wrong type.
  for (const ordered_json& bad : {ordered_json(1000), ordered_json(262400), ordered_json(256),
                                  ordered_json(4096.0), ordered_json("4096")})
    EXPECT_EQ(run(ranged, bad), "k: an integer 512..262144 (multiple of 256) is required") << bad.dump();
  EXPECT_EQ(run(ranged, nullptr), "-");
}

// The four kinds of text differ in what they allow. Only the note may hold spaces or be empty, and
// a path may end in ".." but not pass through it. A relative path is refused when one of its parts
// is empty or starts with a dash, since such a part could be taken for an option.
TEST(WritesChecks, Texts) {
  const std::string plain = "k: a plain name is required";
  const std::string line = "k: one line of text not starting with '-' is required";
  const std::string absolute = "k: an absolute path is required";
  const std::string relative = "k: a relative path is required";
  // The check is part of the row, so one table can cover all the text rules and each refusal can
  // be compared with its neighbours.
  struct Case {
    writes::CheckFn check;
    ordered_json value;
    std::string expected;
  } cases[] = {
      {writes::text, "qwen3:32b-q4_K.M", "=qwen3:32b-q4_K.M"},
      {writes::text, "-x", plain},
      {writes::text, "a b", plain},
      {writes::text, "a/b", plain},
      {writes::text, std::string(256, 'a'), plain},
      {writes::text, std::string(255, 'a'), "=" + std::string(255, 'a')},
      {writes::text, "", plain},
      {writes::text, 7, plain},
      {writes::text, nullptr, "-"},
      {writes::note, "", "="},
      {writes::note, "a note, with spaces", "=a note, with spaces"},
      {writes::note, std::string(1000, 'n'), "=" + std::string(1000, 'n')},
      {writes::note, std::string(1001, 'n'), line},
      {writes::note, "two\nlines", line},
      {writes::note, "-flag", line},
      {writes::note, std::string("cut\0off", 7), line},
      {writes::path, "/models/a.gguf", "=/models/a.gguf"},
      {writes::path, "/models/..", "=/models/.."},
      {writes::path, "/a/./b", "=/a/./b"},
      {writes::path, "models/a", absolute},
      {writes::path, "/a/../b", absolute},
      {writes::path, "", absolute},
      {writes::path, "/a\nb", absolute},
      {writes::path, std::string("/a\0b", 4), absolute},
      {writes::relpath, "pins/b60.json", "=pins/b60.json"},
      {writes::relpath, "./pins", "=./pins"},
      {writes::relpath, "/pins", relative},
      {writes::relpath, "a//b", relative},
      {writes::relpath, "a/", relative},
      {writes::relpath, "", relative},
      {writes::relpath, "a/../b", relative},
      {writes::relpath, "a/-b", relative},
      {writes::relpath, "a b", relative},
      {writes::config_name, 7, "k: a configuration name is required"},
  };
  // The dump in the message identifies the row, but not the check that was run on it.
  for (const auto& c : cases) EXPECT_EQ(run(c.check, c.value), c.expected) << c.value.dump();
}

// The rule of configuration names, from the table the application's check and the stand-in are
// tested against too: the service's refusal names the fault the application names before sending.
// A name that would show as something else is refused only where it is given to a configuration:
// one saved before stays reachable by its name.
TEST(WritesChecks, ConfigurationNamesFollowTheSharedTable) {
  // Maps the fault names used in the shared table to the service's wording. An empty text stands
  // for "no fault", in which case the name itself must come back.
  const std::map<std::string, std::string> said = {
      {"none", ""},
      {"empty", "k: a configuration name cannot be empty"},
      {"length", "k: a configuration name has at most 64 characters"},
      {"dash", "k: a configuration name cannot start with '-'"},
      {"control", "k: a configuration name cannot hold control characters"},
      {"white_space", "k: a configuration name cannot start or end with white space"},
      {"bidi", "k: a configuration name cannot hold bidirectional controls (such as U+202E)"},
      {"line_break", "k: a configuration name cannot hold line or paragraph separators"},
      {"invisible", "k: a configuration name needs a visible character"}};
  // These faults concern how a name looks. They are refused for a new name but accepted when an
  // existing configuration is addressed.
  const std::set<std::string> shown = {"bidi", "line_break", "invisible"};
  std::ifstream file(std::string(ZUNOR_FIXTURES_DIR) + "/configuration_names.json");
  const auto cases = ordered_json::parse(file);
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const std::string fault = c["fault"];
    // at() throws for a fault that is not in the map, so a new kind of fault in the shared table
    // fails here until its message is added.
    const std::string& expected = said.at(fault);
    EXPECT_EQ(run(writes::new_config_name, name), expected.empty() ? "=" + name : expected) << c.dump();
    // The condition groups as "no fault, or a fault of appearance": in both cases the existing
    // name is accepted. Length, dash, control and similar faults are refused here just as they are
    // for a new name.
    EXPECT_EQ(run(writes::config_name, name), expected.empty() || shown.count(fault) ? "=" + name : expected)
        << c.dump();
  }
}

// Every character that draws nothing of its own, or only on a neighbour,
// makes a name that shows as nothing when it is all the name holds; next to
// a visible character it passes. Bidirectional ones are named as such.
TEST(WritesChecks, NamesOfCharactersThatDrawNothingAreRefused) {
  // Two messages are possible, and the bidirectional one has to win for characters that would also
  // count as unseen, because it names the more specific fault.
  const std::string unseen = "k: a configuration name needs a visible character";
  const std::string bidi = "k: a configuration name cannot hold bidirectional controls (such as U+202E)";
  struct Case {
    const char* what;
    std::string alone;
    std::string expected;
  } cases[] = {
      {"Braille pattern blank U+2800", "\u2800", unseen},
      {"combining acute U+0301 (Mn)", "\u0301", unseen},
      {"combining enclosing circle U+20DD (Me)", "\u20dd", unseen},
      {"two marks", "\u0301\u0308", unseen},
      {"interlinear annotation anchor U+FFF9", "\ufff9", unseen},
      {"interlinear annotation separator U+FFFA", "\ufffa", unseen},
      {"interlinear annotation terminator U+FFFB", "\ufffb", unseen},
      {"Hangul filler U+3164", "\u3164", unseen},
      {"Hangul choseong filler U+115F", "\u115f", unseen},
      {"Hangul jungseong filler U+1160", "\u1160", unseen},
      {"halfwidth Hangul filler U+FFA0", "\uffa0", unseen},
      {"soft hyphen U+00AD (Cf)", "\u00ad", unseen},
      {"Mongolian vowel separator U+180E", "\u180e", unseen},
      {"variation selector U+FE0F", "\ufe0f", unseen},
      {"blank and mark", "\u2800\u0301", unseen},
      {"right-to-left override U+202E", "\u202e", bidi},
      {"first strong isolate U+2068", "\u2068", bidi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(writes::new_config_name, c.alone), c.expected) << c.what;
    // The second check is for the unseen group alone. A visible letter beside a combining mark
    // makes a usable name, while a bidirectional control is refused whatever stands next to it.
    if (c.expected == unseen) {
      EXPECT_EQ(run(writes::new_config_name, "e" + c.alone), "=e" + c.alone) << c.what;
    }
  }
}

// The two JSON checks treat null differently: a placement of null is refused, while a profile of
// null becomes an empty object, which is how a saved profile is cleared.
TEST(WritesChecks, JsonValues) {
  EXPECT_EQ(run(writes::gpu_placement, kMissing), "-");
  EXPECT_EQ(run(writes::gpu_placement, nullptr), "k must be a bounded JSON object");
  EXPECT_EQ(run(writes::gpu_placement, ordered_json::array()), "k must be a bounded JSON object");
  EXPECT_EQ(run(writes::gpu_placement, {{"b", 1}, {"a", "x y"}}), R"(={"b":1,"a":"x y"})");
  // The wrapping {"s":""} is 8 bytes, so this value is exactly 16384 bytes long. The result is
  // 16385 because of the "=" in front. One more character in the next check passes the limit.
  EXPECT_EQ(run(writes::gpu_placement, {{"s", std::string(16384 - 8, 'x')}}).size(), 16385u);
  EXPECT_EQ(run(writes::gpu_placement, {{"s", std::string(16384 - 7, 'x')}}),
            "k must be a bounded JSON object");

  EXPECT_EQ(run(writes::http_profile, kMissing), "-");
  EXPECT_EQ(run(writes::http_profile, nullptr), "={}");
  EXPECT_EQ(run(writes::http_profile, ordered_json::object()), "={}");
  EXPECT_EQ(run(writes::http_profile, {{"version", 1}, {"chat", {{"t", 0.5}}}}),
            R"(={"version":1,"chat":{"t":0.5}})");
  // The profile's own refusal is passed on as it stands, without the key in front.
  EXPECT_EQ(run(writes::http_profile, {{"version", 2}}),
            "http_profile: version 1 with generation, chat and compatibility required");
}

// The order of the argv follows the table and not the request, so equal requests give equal
// commands however their keys are arranged.
TEST(WritesFlags, TableOrderAndFirstRefusal) {
  static constexpr writes::FlagRule table[] = {{"a", "--a", writes::text}, {"b", "--b", writes::text}};
  auto params = ordered_json::parse(R"({"b": "two", "a": "one"})");
  auto listed = writes::flags(params, table);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<std::string>{"--a", "one", "--b", "two"}));
  params = ordered_json::parse(R"({"b": 5, "a": "-bad"})");
  // Both values are bad, and the refusal is for "a" because its row comes first, although "b" is
  // first in the request.
  EXPECT_EQ(writes::flags(params, table).error(), "a: a plain name is required");
  params = ordered_json::parse(R"({"a": null, "c": 1})");
  // A null value adds no flag, and a key without a row is ignored here. Operations that refuse
  // unknown keys have to do so on their own.
  EXPECT_TRUE(writes::flags(params, table)->empty());
}

// ---- writes::command ----

// A common daily home with a bundle tool, an SD lane, models "m" (hip),
// "metal-m" (metal) and a repo checkout.
struct WritesHome {
  // The directory comes first because the home and the repo path are initialised from it. The repo
  // path is not created; the commands just build paths below it.
  TempDir dir;
  DailyHome h{dir.path()};
  fs::path repo = dir.path() / "repo";
  // The tool file has to exist for the home to be usable, while the SD bundle is named in a config
  // without being made. The model "m" has a record and "metal-m" has none, so the tests have one
  // of each.
  WritesHome() {
    h.config(h.native_config());
    fixture::write_file(h.tool(), "# tool\n");
    h.bundle_models({{"m", {{"backend", "hip"}, {"record", h.model_record("m", fixture::sha256("m"))}}},
                     {"metal-m", {{"backend", "metal"}}}});
    fixture::write_json(h.home / "sd-config.json",
                        {{"schema", 1}, {"bundle", (dir.path() / "sd-bundle").string()}});
  }
  std::string tool() const { return h.tool().string(); }
  // The argv joined by " | " with the lane in front, or the refusal.
  std::string cmd(std::string_view op, const char* params, bool with_repo = true) const {
    // Leaving the repo out imitates a daemon started without a checkout, which the bundle
    // operations must refuse.
    auto result = writes::command(h.home, with_repo ? std::optional<fs::path>(repo) : std::nullopt, op,
                                  ordered_json::parse(params));
    if (!result) return result.error().text;
    std::string out = result->lane + ":";
    // The tool's path changes with each temporary directory, so it is shown as S. Arguments are
    // separated by a single space, which means an argument holding a space looks like two in the
    // expected text.
    for (const auto& arg : result->argv) out += " " + (arg == tool() ? std::string("S") : arg);
    return out;
  }
};

// Read operations end in --json and do not change anything. The flags of a plan follow a fixed
// order, so context tokens come before layers although the request lists them last.
TEST(WritesCommand, ReadOps) {
  WritesHome w;
  EXPECT_EQ(
      w.cmd("models.plan", R"({"model": "m", "gpu_placement": {"v": 1}, "speculative_mode": "off",
                                    "amd_layers": 20, "context_tokens": 4096})"),
      R"(llm: S plan m --context-tokens 4096 --amd-layers 20 --speculative-mode off --gpu-placement {"v":1} --json)");
  // "by" is accepted by many of the writing operations, but a plan takes a closed list of keys and
  // refuses it.
  EXPECT_EQ(w.cmd("models.plan", R"({"model": "m", "by": "operator"})"),
            "models.plan accepts only model/context_tokens/amd_layers/speculative_mode/gpu_placement");
  // 4000 divided by 256 is 15.625, so the value is inside the range but off the step.
  EXPECT_EQ(w.cmd("models.plan", R"({"model": "m", "context_tokens": 4000})"),
            "context_tokens: an integer 512..262144 (multiple of 256) is required");
  EXPECT_EQ(w.cmd("models.plan", R"({"model": "m", "speculative_mode": "fast"})"),
            "speculative_mode: off, metal_dflash2 or glm_mtp is required");
  EXPECT_EQ(w.cmd("models.plan", R"({})"), "model is required");
  // The name is well formed, so this refusal comes from the catalogue and not from the text check.
  EXPECT_EQ(w.cmd("models.plan", R"({"model": "zz"})"), R"(unknown model "zz")");

  EXPECT_EQ(w.cmd("settings.get", R"({})"), "llm: S settings --json");
  EXPECT_EQ(w.cmd("settings.get", R"({"model": "m"})"), "llm: S settings m --json");
  EXPECT_EQ(w.cmd("settings.get", R"({"model": "-m"})"), "model: a plain name is required");
  // Parameters are ignored for this operation, unlike the plan above.
  EXPECT_EQ(w.cmd("metal.status", R"({"anything": 1})"), "llm: S metal status --json");
  // The bundle program comes from the repo checkout and not from the configured bundle, which is
  // why the next check, without a repo, is refused.
  EXPECT_EQ(w.cmd("components.list", R"({})"),
            "llm: " + (w.repo / "native-hip/pimlax_bundles.py").string() + " list --json");
  EXPECT_EQ(w.cmd("components.list", R"({})", false), "bundle operations need the daemon's --repo checkout");
  EXPECT_EQ(w.cmd("metal.strat", R"({})"), "metal.strat is not a settings/components operation");
}

// Two configurations are saved: one for a model in the catalogue and one whose model is not
// listed, which shows when the catalogue is asked.
TEST(WritesCommand, Calibration) {
  WritesHome w;
  w.h.configurations({{"schema", 1},
                      {"configurations",
                       {{"fast", {{"model", "m"}, {"settings", ordered_json::object()}}},
                        {"comfy", {{"model", "unlisted"}, {"kind", "comfyui"}}}}}});
  EXPECT_EQ(w.cmd("calibration.run", R"({"model": "m", "max_runs": 3})"), "llm: S calibrate m --max-runs 3");
  EXPECT_EQ(w.cmd("calibration.show", R"({"model": "m"})"), "llm: S calibrate m --show --json");
  EXPECT_EQ(w.cmd("calibration.run", R"({"model": "m", "configuration": "fast"})"),
            "llm: S calibrate m --configuration fast");
  // With a configuration the catalogue is not consulted for the model.
  EXPECT_EQ(w.cmd("calibration.show", R"({"model": "unlisted", "configuration": "comfy"})"),
            "llm: S calibrate unlisted --configuration comfy --show --json");
  // The same model passes above together with its configuration; without one the catalogue decides
  // and does not know it.
  EXPECT_EQ(w.cmd("calibration.run", R"({"model": "unlisted"})"), R"(unknown model "unlisted")");
  // A configuration that is not saved is reported as a missing configuration model, even though
  // "m" itself is known.
  EXPECT_EQ(w.cmd("calibration.run", R"({"model": "m", "configuration": "nope"})"),
            "configuration model missing");
  // The configuration names a model, but that is not used to fill in the request: the model has to
  // be given as well.
  EXPECT_EQ(w.cmd("calibration.run", R"({"configuration": "fast"})"), "model is required");
}

// A start fixes the settings it will use in a snapshot, while a stop acts on the running instance
// and therefore takes neither a configuration nor a snapshot.
TEST(WritesCommand, Metal) {
  WritesHome w;
  EXPECT_EQ(w.cmd("metal.stop", R"({"model": "metal-m", "by": "operator"})"), "llm: S metal stop metal-m");
  EXPECT_EQ(w.cmd("metal.stop", R"({"model": "metal-m", "configuration": "fast"})"),
            "Metal Stop uses the active instance, not a configuration");
  // Both would supply the settings of the start, so the pair is refused before either name is
  // looked up: neither "fast" nor "d1" exists in this home.
  EXPECT_EQ(w.cmd("metal.start", R"({"model": "metal-m", "configuration": "fast", "diagnostic": "d1"})"),
            "diagnostic and saved configuration are mutually exclusive");
  // "m" is in the catalogue, but its backend is hip, so being known is not enough.
  EXPECT_EQ(w.cmd("metal.start", R"({"model": "m"})"), "registered Metal model required");
  EXPECT_EQ(w.cmd("metal.start", R"({"model": "metal-m", "extra": 1})"),
            "Metal operation accepts only model/configuration/diagnostic/by");
  // With no stored settings the start carries no snapshot at all. The next step stores an engine
  // for the model and a snapshot appears.
  EXPECT_EQ(w.cmd("metal.start", R"({"model": "metal-m"})"), "llm: S metal start metal-m");

  w.h.settings({{"metal-m", {{"engine", "omlx"}}}});
  auto started = writes::command(w.h.home, std::nullopt, "metal.start", {{"model", "metal-m"}});
  ASSERT_TRUE(started.ok()) << started.error().text;
  // The snapshot is the last argument, as compact JSON, with an empty "gpus" list added to the
  // stored settings.
  EXPECT_EQ(started->argv.back(), R"({"model":"metal-m","settings":{"engine":"omlx"},"gpus":[]})");
  EXPECT_EQ(started->argv[started->argv.size() - 2], "--configuration-snapshot");
  ASSERT_TRUE(started->snapshot.has_value());
  // The operation's copy and the argument must have the same text, key order included, so that
  // what is recorded is what the tool was told.
  EXPECT_EQ(started->snapshot->dump(), started->argv.back());

  auto stopped = writes::command(w.h.home, std::nullopt, "metal.stop", {{"model", "metal-m"}});
  ASSERT_TRUE(stopped.ok());
  // The settings are still stored at this point, so the missing snapshot is due to the operation
  // being a stop.
  EXPECT_FALSE(stopped->snapshot.has_value());
}

// A saved configuration and a diagnostic each reach the tool as the snapshot
// after "--configuration-snapshot", which the operation also records.
TEST(WritesCommand, MetalStartSnapshots) {
  WritesHome w;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  w.h.configurations({{"schema", 1},
                      {"configurations",
                       {{"fast",
                         {{"model", "metal-m"},
                          {"settings", {{"engine", "omlx"}, {"context_tokens", 4096}}},
                          {"gpus", ordered_json::array()},
                          {"id", id}}}}}});
  // The stored diagnostic already has the form the tool expects, so the same object is used below
  // as the expected snapshot.
  const ordered_json diagnostic = {{"model", "metal-m"},
                                   {"settings", {{"engine", "omlx"}}},
                                   {"gpus", ordered_json::array()},
                                   {"diagnostic",
                                    {{"schema", 1},
                                     {"id", "d-1"},
                                     {"purpose", "candidate"},
                                     {"expires_unix", 4102444800},
                                     {"route", nullptr}}}};
  w.h.engines({{"schema", 1}, {"omlx", ordered_json::object()}, {"omlx_diagnostics", {{"d-1", diagnostic}}}});
  struct Case {
    // Names the row in the trace, which matters as both rows run through the same assertions.
    const char* what;
    ordered_json params;
    ordered_json snapshot;
  } cases[] = {
      {"saved configuration",
       {{"model", "metal-m"}, {"configuration", "fast"}, {"by", "operator"}},
       {{"name", "fast"},
        {"model", "metal-m"},
        {"settings", {{"engine", "omlx"}, {"context_tokens", 4096}}},
        {"gpus", ordered_json::array()},
        {"id", id}}},
      {"diagnostic", {{"model", "metal-m"}, {"diagnostic", "d-1"}}, diagnostic},
  };
  // The saved configuration gains its name as the first key of the snapshot, while the diagnostic
  // is passed on unchanged. "by" is accepted in the request and does not reach the argv.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = writes::command(w.h.home, std::nullopt, "metal.start", c.params);
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ(started->lane, "llm");
    EXPECT_EQ(started->argv, (std::vector<std::string>{w.tool(), "metal", "start", "metal-m",
                                                       "--configuration-snapshot", c.snapshot.dump()}));
    // Compared as a value here; the argv above has already fixed the exact text.
    EXPECT_EQ(started->snapshot, c.snapshot);
  }
}

// The target chooses which tool command is built and which keys it understands. A request that
// changes nothing is refused, so an operation is not recorded for no effect.
TEST(WritesCommand, SettingsSet) {
  WritesHome w;
  EXPECT_EQ(w.cmd("settings.set", R"({"model": "m", "amd_layers": 40})"),
            "llm: S settings m --amd-layers 40");
  // A target that is not a string is treated like a missing one and means the model, whereas an
  // unknown string such as "Model" is refused further down.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": 5, "model": "m", "amd_layers": 40})"),
            "llm: S settings m --amd-layers 40");
  // The flags come in the order of the table, the null profile is written as {} so that it clears
  // the stored one, and the unrelated key is dropped.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "model", "model": "m", "power": 300, "metric": "tps",
                                      "http_profile": null, "amd_layers": 1, "unrelated": "x"})"),
            "llm: S settings m --amd-layers 1 --power 300 --metric tps --http-profile {}");
  // Just an unknown key is given, and since such keys are ignored nothing remains to be set.
  EXPECT_EQ(w.cmd("settings.set", R"({"model": "m", "unrelated": 1})"), "no setting given");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "Model", "model": "m"})"),
            R"(unknown settings target "Model")");
  // Add, bundle and remove come out in that order although "remove" is first in the request.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "nodes", "remove": "n1", "add": "n2", "bundle": "/b"})"),
            "llm: S nodes --add n2 --bundle /b --remove n1");
  // "by" says who asks and is not a change, so it does not satisfy the rule that something must be
  // given.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "apis", "by": "operator"})"), "no API change given");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "nodes"})"), "no node change given");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "folders"})"), "no folder change given");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "comfyui"})"), "no ComfyUI change given");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "comfyui", "port": "8188"})"),
            "port: an integer is required");
  // Unlike the other targets, listen without a port is accepted and runs the bare command.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "listen"})"), "llm: S clients");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "listen", "port": 8080})"), "llm: S clients --port 8080");
}

// A model's settings write takes the reader of the placement it is given
// (the Intel development reader for a B60), else the one the model's stored
// placement picks; a configuration's apply takes the reader of the
// configuration's own placement and never the one stored for its model.
TEST(WritesCommand, SettingsReadersFollowTheirPlacement) {
  // The first element of the argv shows which reader was chosen, so each case compares that one
  // path.
  WritesHome w;
  fixture::IntelRuntime intel{w.h.home, w.dir.path() / "intel-bundle"};
  // Replaces the record of "m" with one the Intel runtime accepts. It has to be in place before
  // the commands are built, since they read the home as it is on disk.
  fixture::write_json(w.h.bundle / "records/m.json", intel.model_record);
  intel.write();
  const std::string b60_reader = intel.reader().string();
  const ordered_json b60 = {{"devices", {{{"device_id", "pci:8086:e211:3"}}}}};
  const ordered_json radeon = {{"devices", {{{"device_id", "pci:1002:7551:1"}}}}};
  // Returns the refusal text on failure, so an unexpected refusal is visible in the comparison
  // with a path.
  auto reader = [&](const ordered_json& params) {
    auto made = writes::command(w.h.home, std::nullopt, "settings.set", params);
    return made ? made->argv.front() : made.error().text;
  };
  // Leaves the placement key out for null, which is the case where the stored placement has to
  // decide.
  auto model = [](const ordered_json& placement) {
    ordered_json params = {{"model", "m"}, {"amd_layers", 4}};
    if (!placement.is_null()) params["gpu_placement"] = placement;
    return params;
  };
  auto apply = [](const char* name) {
    return ordered_json{{"target", "configurations"}, {"action", "apply"}, {"name", name}};
  };
  // Two configurations for the same model, one with a placement and one without, so a difference
  // between them cannot come from the model.
  w.h.configurations({{"schema", 1},
                      {"configurations",
                       {{"plain", {{"model", "m"}, {"settings", ordered_json::object()}}},
                        {"on-b60", {{"model", "m"}, {"settings", {{"gpu_placement", b60}}}}}}}});

  EXPECT_EQ(reader(model(b60)), b60_reader);
  EXPECT_EQ(reader(model(radeon)), w.tool());
  // Nothing is stored for the model yet, so without a placement the common tool is used. The same
  // request gives the other reader after the settings are written below.
  EXPECT_EQ(reader(model(nullptr)), w.tool());
  EXPECT_EQ(reader(apply("on-b60")), b60_reader);
  EXPECT_EQ(reader(apply("plain")), w.tool());

  // From here on the model has a stored placement, and the three checks after it show where that
  // placement counts and where it does not.
  w.h.settings({{"m", {{"gpu_placement", b60}}}});
  EXPECT_EQ(reader(model(nullptr)), b60_reader) << "the stored placement decides";
  EXPECT_EQ(reader(model(radeon)), w.tool()) << "the given placement wins";
  EXPECT_EQ(reader(apply("plain")), w.tool()) << "no fallback to the model's stored placement";
}

// The first argument after "configs" is the action, and each action has its own required keys.
TEST(WritesCommand, Configurations) {
  WritesHome w;
  w.h.configurations({{"schema", 1}, {"configurations", {{"fast", {{"model", "m"}}}}}});
  // The config is passed as compact JSON with its keys in the order of the request, so "b" stays
  // before "a".
  EXPECT_EQ(
      w.cmd("settings.set", R"({"target": "configurations", "action": "save", "name": "fast", "model": "m",
                                      "config": {"b": 1, "a": [1, 2]}})"),
      R"(llm: S configs save fast --model m --config {"b":1,"a":[1,2]})");
  // An array is valid JSON but cannot hold settings, so it is refused here and does not reach the
  // tool.
  EXPECT_EQ(
      w.cmd("settings.set", R"({"target": "configurations", "action": "save", "name": "fast", "model": "m",
                                      "config": [1]})"),
      "config: a bounded JSON object is required");
  // A configuration name may hold a space, unlike a model name. It is a single argument, though
  // the joined text cannot show that.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "rename", "name": "fast",
                                      "new_name": "slow one"})"),
            "llm: S configs rename fast slow one");
  // Onto another saved name: refused here, naming both, so its settings are not replaced.
  w.h.configurations(
      {{"schema", 1}, {"configurations", {{"fast", {{"model", "m"}}}, {"slow", {{"model", "m"}}}}}});
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "rename", "name": "fast",
                                      "new_name": "slow"})"),
            R"(configuration "slow" already exists; "fast" was not renamed onto it)");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "rename", "name": "fast"})"),
            "new_name is required");
  // The new name goes through the stricter check for names being given, and the refusal names the
  // key it arrived in.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "rename", "name": "fast",
                                      "new_name": "a\u202eexe.txt"})"),
            "new_name: a configuration name cannot hold bidirectional controls (such as U+202E)");
  // A zero-width space is the whole name, so it would be listed as a blank entry.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "save", "name": "\u200b",
                                      "model": "m", "config": {}})"),
            "name: a configuration name needs a visible character");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "delete", "name": "fast"})"),
            "llm: S configs delete fast");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "default", "name": "fast"})"),
            "llm: S configs default fast");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "apply", "name": "fast",
                                      "context_placement": {"version": 1}})"),
            R"(llm: S configs apply fast --context-placement {"version":1})");
  // Actions are matched exactly, letter case included.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "Apply", "name": "fast"})"),
            "action save|rename|delete|default|apply is required");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "delete"})"), "name is required");
  // Applying needs the saved entry to find its model, so an unknown name is refused before a
  // command is built.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "apply", "name": "other"})"),
            "configuration model missing");
  // A home without a configured bundle refuses every action.
  fixture::write_json(w.h.home / "config.json", {{"schema", 1}, {"host_profile", "/p"}});
  // Deleting would need no more than the name, yet the home is validated first: the same request
  // passed above while the bundle was configured.
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "delete", "name": "fast"})"),
            (w.h.home / "config.json").string() +
                ": invalid config: schema 1 with bundle and host_profile required");
}

// A new name equal to a saved one once both are in NFC shows as the same name twice; the saved name
// itself, in the form it was saved, stays usable, and so does an older name that shows as something
// else.
TEST(WritesCommand, ConfigurationNamesThatShowAsASavedOne) {
  WritesHome w;
  // Both are shown as the same word. The first uses the single character U+00E9, the second an "e"
  // followed by the combining accent U+0301, so they differ as bytes and agree in NFC.
  const std::string composed = "caf\u00e9", combining = "cafe\u0301";
  // The second name holds a bidirectional control, which a new name may not have; it represents an
  // entry saved under older rules.
  w.h.configurations(
      {{"schema", 1},
       {"configurations",
        {{composed, {{"model", "m"}}}, {"old\u202e", {{"model", "m"}}}, {"x", {{"model", "m"}}}}}});
  // Builds the request as an object and dumps it, so the special characters are quoted by the
  // library and not by hand.
  const auto save = [&](const std::string& name) {
    return w.cmd("settings.set", ordered_json{{"target", "configurations"},
                                              {"action", "save"},
                                              {"name", name},
                                              {"model", "m"},
                                              {"config", ordered_json::object()}}
                                     .dump()
                                     .c_str());
  };
  const auto rename = [&](const std::string& from, const std::string& to) {
    return w.cmd(
        "settings.set",
        ordered_json{{"target", "configurations"}, {"action", "rename"}, {"name", from}, {"new_name", to}}
            .dump()
            .c_str());
  };
  // The message writes the combining accent as an escape, because printed plainly the two names
  // would look identical and the refusal would make no sense.
  EXPECT_EQ(save(combining),
            R"(name: "cafe\u{301}" is the saved configuration "café" in another Unicode form; )"
            "choose another name");
  EXPECT_EQ(rename("x", combining),
            R"(configuration "cafe\u{301}" already exists as "café" in another Unicode form; "x" was not )"
            "renamed onto it");
  EXPECT_EQ(save(composed), "llm: S configs save " + composed + " --model m --config {}");
  // The one saved name that matches the new form is the entry being renamed, so nothing else could
  // be replaced and the change is allowed.
  EXPECT_EQ(rename(composed, combining), "llm: S configs rename " + composed + " " + combining);
  // Saving under the exact saved name updates that entry, so the rule for new names is not applied
  // to it.
  EXPECT_EQ(save("old\u202e"), "llm: S configs save old\u202e --model m --config {}");
  // The control character is the difference between the two names, and NFC does not remove it, so
  // they do not count as the same name.
  EXPECT_EQ(rename("old\u202e", "old"), "llm: S configs rename old\u202e old");
  EXPECT_EQ(w.cmd("settings.set", R"({"target": "configurations", "action": "delete", "name": "old\u202e"})"),
            "llm: S configs delete old\u202e");
}

// Three kinds of component share this operation, and each has its own tool: models go to the
// lane's tool, SD models to the SD script and bundles to the program in the repo checkout.
TEST(WritesCommand, ComponentsRegister) {
  WritesHome w;
  const std::string bundles = (w.repo / "native-hip/pimlax_bundles.py").string();
  EXPECT_EQ(
      w.cmd("components.register", R"({"kind": "model", "gguf": "/m/a.gguf", "kv_bytes": 10, "id": "a"})"),
      "llm: S add-model /m/a.gguf --id a --kv-bytes 10");
  // The manifest takes the place of the GGUF path, but as an option and not as the positional
  // argument.
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "model", "mlx_manifest": "/m/x.json", "id": "x"})"),
            "llm: S add-model --mlx-manifest /m/x.json --id x");
  // The value is null, which elsewhere counts as absent. Here the presence of the key is enough
  // for a refusal, so the two sets of options cannot be mixed even by an empty field.
  EXPECT_EQ(
      w.cmd("components.register", R"({"kind": "model", "mlx_manifest": "/m/x.json", "kv_bytes": null})"),
      "MLX manifest and GGUF registration options are mutually exclusive");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "model", "mlx_manifest": "/m/x.json", "gguf": "/a"})"),
            "MLX manifest and GGUF registration options are mutually exclusive");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "model"})"),
            "gguf or mlx_manifest (absolute path) is required");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "Model"})"), "kind model|sd-model|bundle is required");
  // The lane becomes "sd" and the script path comes from the bundle in sd-config.json, not from
  // the main bundle.
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "sd-model", "type": "vae", "path": "/v.safetensors"})"),
            "sd: " + (w.dir.path() / "sd-bundle/native-hip/pimlax_sd_daily.py").string() +
                " register vae /v.safetensors");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "sd-model", "type": "unet", "path": "/v"})"),
            "type checkpoint|vae|lora is required");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "sd-model", "type": "lora"})"),
            "path (absolute) is required");
  // The empty note is kept and passed as an empty argument, which is why the expected text ends in
  // a space.
  EXPECT_EQ(
      w.cmd("components.register",
            R"({"kind": "bundle", "action": "install", "lane": "sd", "name": "b1", "by": "operator",
                      "note": "", "pins": "pins/a.json", "from": "/src"})"),
      "sd: " + bundles + " install --lane sd --name b1 --by operator --from /src --pins pins/a.json --note ");
  // Activating changes the home, so the tool is told which one with --home; an install does not
  // get that flag.
  EXPECT_EQ(
      w.cmd("components.register",
            R"({"kind": "bundle", "action": "activate", "lane": "llm", "name": "b1", "by": "operator"})"),
      "llm: " + bundles + " activate --lane llm --name b1 --by operator --home " + w.h.home.string());
  EXPECT_EQ(w.cmd("components.register",
                  R"({"kind": "bundle", "action": "install", "lane": "llm", "name": "b1", "by": "operator"})",
                  false),
            "bundle operations need the daemon's --repo checkout");
  // The repo is missing here too, but the lane is refused first, so the values are checked before
  // the checkout is asked for.
  EXPECT_EQ(w.cmd("components.register",
                  R"({"kind": "bundle", "action": "install", "lane": "gpu", "name": "b1"})", false),
            "lane llm|sd|torch is required");
  // The action is missing as well; the next check shows that it is reported once "by" has been
  // given.
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "bundle", "lane": "sd", "name": "b1"})"),
            "by is required");
  EXPECT_EQ(w.cmd("components.register", R"({"kind": "bundle", "lane": "sd", "name": "b1", "by": "o"})"),
            "action install|activate is required");
  // The JSON escape produces a real NUL inside the note. As an argv entry ends at the first NUL,
  // the text would arrive cut short.
  EXPECT_EQ(
      w.cmd(
          "components.register",
          R"({"kind": "bundle", "action": "install", "lane": "sd", "name": "b1", "by": "o", "note": "a\u0000b"})"),
      "note: one line of text not starting with '-' is required");
}

TEST(WritesCommand, PerDeviceDaemonRefusesSharedChanges) {
  WritesHome w;
  // A controller home of a runtime family inside the daily home.
  const fs::path controller = w.h.home / "ctl";
  // The controller shares the bundle of the daily home but names a family, and the family's
  // runtime record then ties the two homes together.
  auto cfg = w.h.native_config();
  cfg["family"] = "amd";
  fixture::write_json(controller / "config.json", cfg);
  // The record names both homes. The controller is recognised through it, so it has to agree with
  // the paths used in this test.
  fixture::write_json(
      w.h.bundle / "native-hip/amd/daily-runtime.json",
      {{"schema", 1}, {"daily_home", w.h.home.string()}, {"controller_home", controller.string()}});
  const std::string refused =
      "shared model metadata and Metal operations belong to the common control daemon";
  // These four operations would change data that all the devices share, so they belong to one
  // daemon.
  for (const char* op : {"metal.start", "metal.stop", "settings.set", "components.register"}) {
    // The parameters are nonsense on purpose. The same refusal for each operation shows that the
    // kind of home is checked before the parameters.
    auto result = writes::command(controller, std::nullopt, op, ordered_json::parse(R"({"bogus": [1]})"));
    EXPECT_EQ(result ? std::string("<ok>") : result.error().text, refused) << op;
  }
  // Reading stays allowed, so the refusal is tied to the operation and not to the home being
  // invalid.
  auto read = writes::command(controller, std::nullopt, "settings.get", ordered_json::object());
  ASSERT_TRUE(read.ok()) << read.error().text;
  // The reading command uses the common tool of the shared bundle.
  EXPECT_EQ(read->argv.front(), (w.h.bundle / "native-hip/pimlax_daily.py").string());
}

// A missing file, broken JSON and a bundle that is no string all give the same refusal, which
// names the lane and not the file.
TEST(WritesScript, LaneConfiguration) {
  TempDir dir;
  EXPECT_EQ(writes::script(dir.path(), "sd", "x.py").error(), "lane sd: no bundle configured");
  fixture::write_file(dir.path() / "torch-config.json", "{");
  EXPECT_EQ(writes::script(dir.path(), "torch", "x.py").error(), "lane torch: no bundle configured");
  fixture::write_json(dir.path() / "torch-config.json", {{"bundle", 3}});
  EXPECT_EQ(writes::script(dir.path(), "torch", "x.py").error(), "lane torch: no bundle configured");
  fixture::write_json(dir.path() / "torch-config.json", {{"bundle", "relative"}});
  // The bundle path is joined as it stands. A relative one is not resolved or refused at this
  // point, so the result is relative too.
  EXPECT_EQ(*writes::script(dir.path(), "torch", "native-hip/t.py"), "relative/native-hip/t.py");
  fixture::write_json(dir.path() / "config.json", {{"bundle", "/b"}});
  EXPECT_EQ(*writes::script(dir.path(), "llm", "native-hip/pimlax_daily.py"),
            "/b/native-hip/pimlax_daily.py");
}

// ---- SD choices ----

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The config path is fixed when the object is made, but the file is not created, which lets a test
// begin without one.
struct SdHome {
  TempDir dir;
  fs::path file = dir.path() / "sd-config.json";
  std::string choose(const ordered_json& params) const {
    auto result = writes::sd_choices(dir.path(), params);
    if (!result) return result.error();
    std::string out;
    // The names are joined with commas and no spaces, so the order in which the choices were
    // applied is part of the comparison.
    for (const auto& name : *result) out += (out.empty() ? "" : ",") + name;
    return out;
  }
};

// A refused request must leave the file byte for byte as it was, so the odd spacing of the
// original would reveal even a harmless rewrite.
TEST(WritesSdChoices, RefusalsLeaveTheFileAlone) {
  SdHome sd;
  EXPECT_EQ(sd.choose({{"model", kDigest}}), "sd-config.json: schema 1 required");
  // The refusal must not leave a new file behind, or the next request would find a config that
  // nobody wrote.
  EXPECT_FALSE(fs::exists(sd.file));
  // The schema has to be the integer 1: 1.0 and "1" are refused like a file that is not an object
  // or not JSON.
  for (const char* content : {R"({"schema": 1.0})", R"({"schema": "1"})", "[1]", "{"}) {
    fixture::write_file(sd.file, content);
    EXPECT_EQ(sd.choose({{"model", kDigest}}), "sd-config.json: schema 1 required") << content;
  }
  const std::string original = "{\"schema\": 1, \"model\": \"old\"}";
  fixture::write_file(sd.file, original);
  // "target" and "by" are accepted but are no choices, so a request holding just these is treated
  // as an empty one.
  EXPECT_EQ(sd.choose({{"target", "sd"}, {"by", "operator"}}), "no SD choice given");
  EXPECT_EQ(sd.choose(ordered_json::object()), "no SD choice given");
  const std::string refusal = ": model/vae = SHA-256 (vae null removes it), speed = quality|fast";
  // A digest needs exactly 64 hex digits: the rows have 63, 65 and one with a "g". The last row
  // pairs a valid model with an unknown key, and the valid part must not be applied.
  struct Case {
    ordered_json params;
    std::string expected;
  } cases[] = {
      {{{"model", kDigest.substr(1)}}, "model" + refusal},
      {{{"model", kDigest + "0"}}, "model" + refusal},
      {{{"model", "g" + kDigest.substr(1)}}, "model" + refusal},
      {{{"speed", "Fast"}}, "speed" + refusal},
      {{{"vae", 5}}, "vae" + refusal},
      {{{"model", kDigest}, {"steps", 20}}, "steps" + refusal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sd.choose(c.params), c.expected) << c.params.dump();
    EXPECT_EQ(fixture::read_file(sd.file), original);
  }
}

// Fixes the layout of the written file: two spaces of indentation, one member per line and a
// newline at the end.
TEST(WritesSdChoices, RewritesInPlaceWithTheLayout) {
  SdHome sd;
  fixture::write_file(sd.file,
                      R"({"schema": 1, "bundle": "/sd", "vae": "v", "model": "m", "speed": "fast"})");
  EXPECT_EQ(sd.choose({{"vae", nullptr}}), "vae");
  // Removing "vae" moves the last member into its place: schema, bundle, vae, model, speed becomes
  // schema, bundle, speed, model.
  EXPECT_EQ(fixture::read_file(sd.file),
            "{\n  \"schema\": 1,\n  \"bundle\": \"/sd\",\n  \"speed\": \"fast\",\n  \"model\": \"m\"\n}\n");
  EXPECT_EQ(sd.choose({{"vae", nullptr}}), "vae");  // nothing to remove, still rewritten
  // Upper-case digits are valid too and are stored as given, without being turned into lower case.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  // The reported names follow the request, and "target" is left out although it stands between two
  // choices.
  EXPECT_EQ(sd.choose({{"speed", "quality"}, {"target", "sd"}, {"model", upper}, {"vae", kDigest}}),
            "speed,model,vae");
  // Existing members are changed where they stand, while "vae", removed earlier, is added at the
  // end.
  EXPECT_EQ(fixture::read_file(sd.file),
            "{\n  \"schema\": 1,\n  \"bundle\": \"/sd\",\n  \"speed\": \"quality\",\n"
            "  \"model\": \"" +
                upper + "\",\n  \"vae\": \"" + kDigest + "\"\n}\n");
}

// Members that the service does not know must survive a rewrite. 1.0 stays a float, empty
// containers stay on one line, and the escapes for é and DEL are written as the characters
// themselves, while the newline remains escaped.
TEST(WritesSdChoices, OtherMembersKeepTheirValuesAndForms) {
  SdHome sd;
  fixture::write_file(sd.file,
                      R"({"schema": 1, "extra": {"list": [], "o": {}, "f": 1.0, "u": "\u00e9\u007f\n"}})");
  EXPECT_EQ(sd.choose({{"speed", "fast"}}), "speed");
  EXPECT_EQ(fixture::read_file(sd.file),
            "{\n  \"schema\": 1,\n  \"extra\": {\n    \"list\": [],\n    \"o\": {},\n"
            "    \"f\": 1.0,\n    \"u\": \"\xC3\xA9\x7f\\n\"\n  },\n"
            "  \"speed\": \"fast\"\n}\n");
}

TEST(WritesSdChoices, StaleTemporaryLinkIsNotFollowed) {
  SdHome sd;
  fixture::write_file(sd.file, R"({"schema": 1})");
  const fs::path victim = sd.dir.path() / "victim.txt";
  fixture::write_file(victim, "keep me");
  // The link has the name that a temporary file for this config could take. Opening it without
  // care would overwrite the victim with the new config.
  fs::create_symlink(victim, sd.dir.path() / "sd-config.json.tmp");
  EXPECT_EQ(sd.choose({{"speed", "fast"}}), "speed");
  EXPECT_EQ(fixture::read_file(victim), "keep me");
  // The change still succeeds, so an occupied temporary name must not block later writes.
  EXPECT_EQ(fixture::read_file(sd.file), "{\n  \"schema\": 1,\n  \"speed\": \"fast\"\n}\n");
  EXPECT_TRUE(fs::is_symlink(sd.dir.path() / "sd-config.json.tmp"));  // not another writer's to remove
}

TEST(WritesSdChoices, WriteFailureNamesTheFile) {
  SdHome sd;
  // Kept as a string so that the file can be compared with the exact bytes it had before the
  // failure.
  const std::string original = R"({"schema": 1})";
  fixture::write_file(sd.file, original);
  support::FaultyDisk disk;
  // The fault is set after the original has been written, so it meets the write made by the choice
  // and not the test's own setup.
  disk.writes_stop_after(3, ENOSPC);
  EXPECT_EQ(sd.choose({{"speed", "fast"}}), sd.file.string() + ": No space left on device (os error 28)");
  // A write that breaks off part way must not touch the old content, which would otherwise be left
  // truncated.
  EXPECT_EQ(fixture::read_file(sd.file), original);
}

}  // namespace
