/*
 * Checks how facts about the machine become a verdict, and how a verdict becomes the lane object
 * that is reported. A verdict is a state word with a list of problem and action pairs; the
 * decision table feeds JSON through the classifier and compares the printed result. The projection
 * tests build the input by hand, classify it and pass both on, since the lane needs the facts as
 * well as the verdict. The last tests run the service binary in its classify mode and expect the
 * same mapping from standard input to standard output.
 */
#include "observe/status.h"

#include "base/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// Held as a std::string so that expected actions can be built with +. The R in front of raw string
// literals in this file is the language's own prefix and has nothing to do with this constant.
const std::string R(status::RECOVERY_PROCEDURE);

// A healthy machine with no lane in use; cases add to it.
ordered_json base(const std::string& extra) {
  auto v = ordered_json::parse(R"({"dext": {"ok": true}, "gpu": {"registry_id": "0x1"}, "markers": {}})");
  const auto add = ordered_json::parse(extra);
  // Keys are replaced whole, not merged: a case that gives its own dext loses the default "ok":
  // true and must state each field it needs.
  for (auto it = add.begin(); it != add.end(); ++it) v[it.key()] = it.value();
  return v;
}

ordered_json verdict(const char* state, std::vector<std::pair<std::string, std::string>> problems) {
  ordered_json p = ordered_json::array();
  // Because p is an array, two strings in braces are appended as a two-element array. On a JSON
  // object the same call would insert a key and a value.
  for (auto& [a, b] : problems) p.push_back({a, b});
  return ordered_json::array({state, p});
}

}  // namespace

// Other tests here build their expectations from the constant itself and would follow an edit
// without failing. The fixed count, in characters and not bytes, makes a change of length show up.
TEST(StatusClassify, RecoveryProcedureIsTheFixedText) {
  EXPECT_EQ(text::char_count(status::RECOVERY_PROCEDURE), 393u);
}

// Without problems the word comes from the operation, the owner and the active session: nothing in
// use is "stopped", a running stop wins over a ready owner, and a serve operation turns a missing
// broker into "loading" where it would otherwise need recovery. Markers without an active session
// mean a foreign owner if the broker answers, and recovery if it does not.
TEST(StatusClassify, DecisionTable) {
  // Expected whenever the owner is ready but api_up is not exactly true; both a missing value and
  // the number 1 count as down.
  const std::pair<std::string, std::string> api_down{"API listener not answering",
                                                     "pimlax stop, then pimlax serve"};
  // With an active owner_pid of 7, every marker must hold the integer 7. A marker without a pid,
  // with null or with 7.0 conflicts, even next to one that matches. An owner_pid of 0 or 7.0 turns
  // the check off, so a marker with pid 9 is then accepted.
  const std::pair<std::string, std::string> conflict{
      "GPU markers name a different owner than this session (marker conflict)", R};
  // A fragment without outer braces, so that cases can join it with more keys. Its registry_id
  // equals the one in the default gpu, which keeps the identity check from firing in cases about
  // something else.
  const std::string active = R"("active": {"registry_id": "0x1", "owner_pid": 7})";
  const std::string marker7 = R"("markers": {"/tmp/m": {"pid": 7}})";
  struct Case {
    std::string name;
    // Keys left out are part of the case: a missing owner means the broker did not answer, and a
    // missing operation means nothing is running to excuse that.
    ordered_json input;
    // Actions are compared word for word. An owner state that is not a string, such as 3, is
    // reported as "owner None", while an unfamiliar string is quoted as it stands.
    ordered_json expected;
  } cases[] = {
      {"idle machine", base("{}"), verdict("stopped", {})},
      {"dext error text", base(R"({"dext": {"ok": false, "error": "boom"}})"),
       verdict("RECOVERY REQUIRED", {{"selected GPU facts unavailable: boom",
                                      "operator: restore the approved DEXT; pimlax changes no DEXT state"}})},
      {"two invalid markers give one problem",
       base(
           R"({"markers": {"/a": {"invalid": true, "compatibility_guard": true}, "/b": {"invalid": true, "compatibility_guard": true}}, "owner": {}})"),
       verdict("RECOVERY REQUIRED",
               {{"invalid or legacy GPU ownership marker blocks selected-device control", R}})},
      {"identity changed",
       base(R"({"active": {"registry_id": "0x2"}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("RECOVERY REQUIRED", {{"physical GPU identity changed under the live session", R}})},
      {"frozen owner", base(R"({"owner": {"state": "frozen"}})"),
       verdict("RECOVERY REQUIRED", {{"owner frozen (fail-closed latch after a GPU/transport failure)", R}})},
      {"markers without broker", base(R"({"markers": {"/m": {"pid": 3}}})"),
       verdict("RECOVERY REQUIRED",
               {{"GPU markers held by an owner whose broker is unreachable or gone", R}})},
      {"active without broker", base("{" + active + "}"),
       verdict("RECOVERY REQUIRED",
               {{"active session broker unreachable", "inspect the session broker log; " + R}})},
      {"an operation excuses a missing broker", base("{" + active + R"(, "operation": "serve"})"),
       verdict("loading", {})},
      {"one marker of several lacks a pid",
       base("{" + active +
            R"(, "markers": {"/a": {"pid": 7}, "/b": {}}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("RECOVERY REQUIRED", {conflict})},
      {"float marker pid conflicts",
       base("{" + active +
            R"(, "markers": {"/a": {"pid": 7.0}}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("RECOVERY REQUIRED", {conflict})},
      {"guard marker has a null pid and conflicts",
       base(
           "{" + active +
           R"(, "markers": {"/g": {"pid": null, "compatibility_guard": true}}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("RECOVERY REQUIRED", {conflict})},
      {"owner_pid 0 skips the conflict check",
       base(
           R"({"active": {"registry_id": "0x1", "owner_pid": 0}, "markers": {"/a": {"pid": 9}}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("healthy", {})},
      {"float owner_pid skips the conflict check",
       base(
           R"({"active": {"registry_id": "0x1", "owner_pid": 7.0}, "markers": {"/a": {"pid": 9}}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("healthy", {})},
      {"matching marker",
       base("{" + active + ", " + marker7 + R"(, "owner": {"state": "busy"}, "api_up": true})"),
       verdict("healthy", {})},
      {"dext generation changed",
       base(
           R"({"dext": {"ok": true, "registry_id": "0x9"}, "active": {"registry_id": "0x1", "driver_registry_id": "0x8"}, "owner": {"state": "ready"}, "api_up": true})"),
       verdict("RECOVERY REQUIRED", {{"GPU/DEXT generation changed under the live session", R}})},
      {"last error", base(R"({"last_error": "crashed"})"), verdict("RECOVERY REQUIRED", {{"crashed", R}})},
      {"empty last error is no problem", base(R"({"last_error": ""})"), verdict("stopped", {})},
      {"stop wins over a ready owner",
       base("{" + active + R"(, "owner": {"state": "ready"}, "operation": "stop"})"),
       verdict("stopping", {})},
      {"torch-run is busy", base(R"({"operation": "torch-run", "owner": {"state": "ready"}})"),
       verdict("busy", {})},
      {"other operation while unloading", base(R"({"operation": "serve", "owner": {"state": "unloading"}})"),
       verdict("stopping", {})},
      {"foreign session", base(R"({"markers": {"/m": {"pid": 3}}, "owner": {"state": "ready"}})"),
       verdict("busy", {{"GPU owned by a session not started by pimlax", "use that session's procedure"}})},
      {"only guards", base(R"({"markers": {"/g": {"compatibility_guard": true}}, "owner": {}})"),
       verdict("busy", {{"per-device GPU ownership guard blocks legacy launch",
                         "wait for the owning device session's checked release; do not remove the guard"}})},
      {"owner loading", base("{" + active + R"(, "owner": {"state": "loading"}})"), verdict("loading", {})},
      {"owner unload-exiting", base("{" + active + R"(, "owner": {"state": "unload-exiting"}})"),
       verdict("stopping", {})},
      {"api down", base("{" + active + R"(, "owner": {"state": "ready"}})"), verdict("degraded", {api_down})},
      {"api_up must be exactly true", base("{" + active + R"(, "owner": {"state": "ready"}, "api_up": 1})"),
       verdict("degraded", {api_down})},
      {"owner without state", base("{" + active + R"(, "owner": {"state": 3}})"),
       verdict("degraded", {{"owner None", "wait for the load to finish or inspect the broker log"}})},
      {"owner with another state", base("{" + active + R"(, "owner": {"state": "odd"}})"),
       verdict("degraded", {{"owner odd", "wait for the load to finish or inspect the broker log"}})},
  };
  // Comparing printed text makes the order of the problems and the exact wording count.
  for (const auto& c : cases) EXPECT_EQ(status::classify_json(c.input).dump(), c.expected.dump()) << c.name;
}

// Arrays are classified element by element at every depth and keep their shape. The number 5 has
// no fields to read, so it gets the same verdict as an empty object, with the DEXT problem before
// the GPU one.
TEST(StatusClassify, JsonModeMapsNestedArraysAndReadsMissingAsNull) {
  auto out = status::classify_json(ordered_json::parse("[{}, [{}], 5]"));
  auto empty = verdict("RECOVERY REQUIRED",
                       {{"DEXT not activated or not the expected version/CDHash",
                         "operator: restore the approved DEXT; pimlax changes no DEXT state"},
                        {"eGPU not present on PCI (enclosure power, cable or link loss)",
                         "operator: check enclosure power/Thunderbolt; if an owner was live, " + R}});
  EXPECT_EQ(out.dump(), ordered_json::array({empty, ordered_json::array({empty}), empty}).dump());
}

TEST(StatusProject, StoppedMachine) {
  auto in = base("{}");
  const ordered_json null;
  // Filled by position: dext, gpu, markers, active, owner, last error, operation, api_up. The JSON
  // members share one type, so swapping two of them would still compile.
  status::Input input{in["dext"], in["gpu"], in["markers"], null, null, null, null, false};
  auto lane = status::project("e1-2", 4, status::classify(input), input, "boot-1", null);
  // The JSON type keeps insertion order, so this text fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(
      lane.dump(),
      R"({"epoch":"e1-2","revision":4,"state":"stopped","busy":false,"active":null,"operation_id":null,)"
      R"("identity":{"boot":"boot-1","dext":{"ok":true},"candidate_pins":null,"bundle":null},)"
      R"("release":null,"recovery":null,"serving_api":"unavailable"})");
}

TEST(StatusProject, ActiveLaneWordsAndRecoveryObject) {
  const ordered_json null;
  // Tag, model and url reappear in the lane's active object, the tag and model under the names id
  // and model_id. The pins go to the identity part instead.
  auto active = ordered_json::parse(
      R"({"tag": "t1", "model": "m", "url": "http://x", "pins": [1], "bundle": "/b", "registry_id": "0x1"})");
  auto dext = ordered_json::parse(R"({"ok": true})");
  auto gpu = ordered_json::parse(R"({"registry_id": "0x1"})");
  auto markers = ordered_json::object();
  auto owner = ordered_json::parse(R"({"state": "ready"})");
  ordered_json operation = "serve";
  // Only the object under "unload" ends up as the lane's release; with null in this place the
  // release is null.
  auto unloaded = ordered_json::parse(R"({"unload": {"why": "user"}})");

  // A serve operation is running, so the lane is "loading" and busy although the owner already
  // says ready.
  status::Input busy{dext, gpu, markers, active, owner, null, operation, false};
  auto lane = status::project("e", 1, status::classify(busy), busy, "b", unloaded);
  EXPECT_EQ(lane["state"], "loading");
  EXPECT_EQ(lane["serving_api"], "loading");
  EXPECT_EQ(lane["busy"], true);
  EXPECT_EQ(lane["operation_id"], "daily-serve");
  EXPECT_EQ(lane["active"].dump(), R"({"id":"t1","lane":"llm","model_id":"m","url":"http://x"})");
  EXPECT_EQ(lane["identity"]["candidate_pins"].dump(), "[1]");
  EXPECT_EQ(lane["release"].dump(), R"({"why":"user"})");

  // The same facts without the operation classify as degraded. The lane then splits that verdict:
  // its state stays "ready", and serving_api carries "degraded".
  status::Input degraded{dext, gpu, markers, active, owner, null, null, false};
  lane = status::project("e", 1, status::classify(degraded), degraded, "b", null);
  EXPECT_EQ(lane["state"], "ready");
  EXPECT_EQ(lane["serving_api"], "degraded");

  // The reason is cut by characters, never inside one.
  std::string long_error(4095, 'a');
  // Each added character takes two bytes, giving 4097 characters in 4099 bytes. The expected
  // reason keeps 4096 characters, the letters and one accented character, which is 4097 bytes. A
  // cut at 4096 bytes would leave half a character.
  long_error += "\xC3\xA9\xC3\xA9";
  ordered_json last_error = long_error;
  // The API is marked as up here, yet the lane must report it as unavailable, because the need for
  // recovery outweighs it.
  status::Input broken{dext, gpu, markers, active, owner, last_error, null, true};
  // From here to the end of the test this local hides the helper function of the same name.
  auto verdict = status::classify(broken);
  lane = status::project("e", 1, verdict, broken, "b", null);
  EXPECT_EQ(lane["state"], "recovery-required");
  EXPECT_EQ(lane["serving_api"], "unavailable");
  const auto& recovery = lane["recovery"];
  EXPECT_EQ(recovery["reason"].get<std::string>(), std::string(4095, 'a') + "\xC3\xA9");
  EXPECT_EQ(recovery["owner_retained"], true);
  EXPECT_EQ(recovery["automatic_recovery"], false);
  // The evidence id is the tag of the active session, and it is null when there is none, as the
  // next test shows.
  EXPECT_EQ(recovery["evidence_id"], "t1");
  EXPECT_EQ(recovery["operator_action"], R);
  std::vector<std::string> keys;
  for (auto& [k, v] : recovery.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"reason", "owner_retained", "automatic_recovery", "evidence_id",
                                            "operator_action"}));
}

TEST(StatusProject, RecoveryWithoutProblemsOrOwner) {
  const ordered_json null;
  // Built by hand because there is no first problem to take a reason from. The reason must then be
  // an empty string, and the action falls back to the fixed procedure.
  status::Classification verdict{"RECOVERY REQUIRED", {}};
  auto dext = ordered_json::object();
  status::Input in{dext, null, null, null, null, null, null, false};
  auto lane = status::project("e", 0, verdict, in, "b", null);
  EXPECT_EQ(lane["recovery"]["reason"], "");
  EXPECT_TRUE(lane["recovery"]["owner_retained"].is_null());
  EXPECT_TRUE(lane["recovery"]["evidence_id"].is_null());
  EXPECT_EQ(lane["recovery"]["operator_action"], R);
  // The lane is busy by verdict alone, with no operation and no active session, so its state is
  // given as "unknown" and not guessed.
  status::Classification other{"busy", {}};
  lane = status::project("e", 0, other, in, "b", null);
  EXPECT_EQ(lane["state"], "unknown");
  EXPECT_EQ(lane["busy"], true);
}

// ---- the classify mode of the binary ----

#include "support/service_process.h"

TEST(StatusClassifyMode, PrintsOneCompactLinePerInput) {
  // Variables that would stop every other mode are never read here.
  auto run = support::run_service(
      {"classify"}, {{"ZUNOR_ROOT", "/a"}, {"PIMLAX_ROOT", "/b"}, {"PIMLAX_REGISTRY_ID", "x"}}, "[{}, [{}]]");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  auto empty = verdict("RECOVERY REQUIRED",
                       {{"DEXT not activated or not the expected version/CDHash",
                         "operator: restore the approved DEXT; pimlax changes no DEXT state"},
                        {"eGPU not present on PCI (enclosure power, cable or link loss)",
                         "operator: check enclosure power/Thunderbolt; if an owner was live, " + R}});
  // The nested array goes out as a single line of compact JSON, closed by one newline.
  EXPECT_EQ(run.out, ordered_json::array({empty, ordered_json::array({empty})}).dump() + "\n");
}

TEST(StatusClassifyMode, InputThatIsNotJsonFailsWithTheParserMessage) {
  // Empty input, an unclosed object and a trailing comma each break the parser in a different
  // place.
  for (const char* input : {"", "{", "[1,]"}) {
    // The stray "--home" has no value, yet the error expected below is about the JSON, so the
    // input is what fails and not the argument.
    auto run = support::run_service({"classify", "--home"}, {}, input);
    EXPECT_EQ(run.exit_code, 2) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_TRUE(run.err.starts_with("invalid classification JSON: ")) << run.err;
    // Longer than the prefix and newline together, which proves that the parser's own message
    // stands between them without fixing its wording.
    EXPECT_GT(run.err.size(), std::string("invalid classification JSON: \n").size()) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
  }
}
