// The status record read from `status --json`: what fails, the phase, title
// and stop decision, every field, and the stand-in runtime's real output.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "runtime/run_cli.h"
#include "status/daily_status.h"
#include "status_record.h"
#include "temp_dir.h"

using nlohmann::json;

namespace {

using status_test::read;

// A record that cannot be read fails with a message that tells what was wrong, compared here in
// full. The faults fall into three groups: output that is not an object with a text under health,
// a loaded configuration whose model is not the status's own, and faults inside the loaded
// configuration, named by their path.
TEST(DailyStatus, UnreadableOutputFailsWithItsTail) {
  LanguageScope ja("ja");
  // Long output is cut to its last 300 characters: of these 1000, the 700 letters a must vanish
  // and the 300 letters b remain.
  const std::string junk = std::string(700, 'a') + std::string(300, 'b');
  struct Case {
    std::string input;
    std::string description;
  };
  const Case cases[] = {
      {"", "zuNOR の状態を読めません："},
      {junk, "zuNOR の状態を読めません：" + std::string(300, 'b')},
      {R"({"health":1})", R"(zuNOR の状態を読めません：{"health":1})"},
      {"[]", "zuNOR の状態を読めません：[]"},
      {R"({"model":"m"})", R"(zuNOR の状態を読めません：{"model":"m"})"},
      {R"({"health":"healthy","loaded_configuration":{"name":"c","model":"m","gpus":[]}})",
       "zuNOR の状態を読めません：loaded configuration model differs"},
      {R"({"health":"healthy","model":"n","loaded_configuration":{"name":"c","model":"m","gpus":[]}})",
       "zuNOR の状態を読めません：loaded configuration model differs"},
      // The loaded configuration's own faults pass up as they are, in English.
      {R"({"health":"healthy","model":"m","loaded_configuration":{"id":5,"name":"c","model":"m","gpus":[]}})",
       "loaded_configuration.id: not a text"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":null,"model":"m","gpus":[]}})",
       "loaded_configuration.name: null"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":"c","model":"m"}})",
       "loaded_configuration.gpus: missing"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":"c","model":"m",
           "gpus":[{"device_id":"pci:1","backend":"hip"}]}})",
       "loaded_configuration.gpus[0].name: missing"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":"c","model":"m","gpus":[],
           "context_tokens":8192.5}})",
       "loaded_configuration.context_tokens: not an integer"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":"c","model":"m","gpus":[],
           "context_tokens":true}})",
       "loaded_configuration.context_tokens: not an integer"},
      {R"({"health":"healthy","model":"m","loaded_configuration":{"name":"c","model":"m","gpus":[],
           "gpu_placement":{"version":1,"total_layers":4}}})",
       "loaded_configuration.gpu_placement.devices: missing"},
  };
  for (const auto& c : cases) {
    const auto status = DailyStatus::make(c.input);
    ASSERT_FALSE(status.ok()) << c.input;
    EXPECT_EQ(status.error().description(), c.description) << c.input;
  }
}

// The counterpart of the failures above: null stands for absent in the optional keys, and unknown
// keys such as extra are ignored. context_tokens may be written 8192.0, since its value is whole,
// while 8192.5 and true are refused there.
TEST(DailyStatus, LoadedConfigurationDecodesWithItsOptionalKeys) {
  const DailyStatus s = read(R"({"health":"healthy","model":"m","loaded_configuration":{
      "id":null,"name":"c","model":"m","extra":[1],"context_tokens":8192.0,
      "gpus":[{"device_id":"pci:1002:7551:3","backend":"hip","name":"R9700"}],
      "gpu_placement":{"version":1,"total_layers":4,
        "devices":[{"device_id":"pci:1002:7551:3","backend":"hip","connection_epoch":"e","layers":4}]}}})");
  DailyStatus::LoadedConfiguration expected;
  expected.name = "c";
  expected.model = "m";
  expected.context_tokens = 8192;
  expected.gpus = {{"pci:1002:7551:3", "hip", "R9700"}};
  expected.gpu_placement = GPUPlacementRequest(4, {{"pci:1002:7551:3", "hip", "e", 4}});
  EXPECT_EQ(s.loadedConfiguration, expected);

  const DailyStatus bare = read(
      R"({"health":"healthy","model":"m","loaded_configuration":{"id":"u","name":"c","model":"m","gpus":[],
                "context_tokens":null,"gpu_placement":null}})");
  // The lines below dereference the optional, so its absence has to end the test here.
  ASSERT_TRUE(bare.loadedConfiguration);
  EXPECT_EQ(bare.loadedConfiguration->id, "u");
  EXPECT_EQ(bare.loadedConfiguration->context_tokens, std::nullopt);
  EXPECT_EQ(bare.loadedConfiguration->gpu_placement, std::nullopt);

  // Not an object: no configuration, and nothing to compare the model with.
  EXPECT_EQ(read(R"({"health":"healthy","loaded_configuration":[1]})").loadedConfiguration, std::nullopt);
}

// Stopping is offered when the owner is ready, nothing is pending and the phase is healthy or
// degraded. A busy owner, a pending unload or a busy phase turns it off. The title is the phase's
// word, joined in some phases by the model and, while loading, by the stage and the elapsed
// seconds.
TEST(DailyStatus, PhaseTitleAndStop) {
  LanguageScope ja("ja");
  struct Case {
    const char* input;
    DailyPhase phase;
    std::string title;
    bool canStop;
  };
  // A degraded health with a loading owner reads as loading, and its title takes the model from
  // load, here x. The stage llama is shown by its Japanese name, with 0 seconds as the record
  // gives no time. A stopped home's title leaves the model out, and last_unload, even as an empty
  // object, marks a warm start as possible. Health words are matched by case: "Healthy" is unknown
  // and shown as it came.
  const Case cases[] = {
      {R"({"health":"healthy"})", DailyPhase::healthy, "Ready", false},
      {R"({"health":"healthy","model":"m","owner":{"state":"busy"}})", DailyPhase::healthy,
       "Ready \u2014 m（推論中）", false},
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"}})", DailyPhase::healthy, "Ready \u2014 m",
       true},
      {R"({"health":"healthy","owner":{"state":"ready","pending":"unload"}})", DailyPhase::healthy, "Ready",
       false},
      {R"({"health":"loading"})", DailyPhase::loading, "Loading\u2026", false},
      {R"({"health":"degraded","owner":{"state":"loading"},"load":{"stage":"llama","model":"x"}})",
       DailyPhase::loading, "Loading\u2026 \u2014 x（モデル読み込み・0秒）", false},
      {R"({"health":"degraded","model":"m","owner":{"state":"ready"}})", DailyPhase::degraded,
       "Degraded \u2014 m", true},
      {R"({"health":"degraded","owner":{"state":"ready","pending":"p"}})", DailyPhase::degraded, "Degraded",
       false},
      {R"({"health":"stopping","model":"m"})", DailyPhase::stopping, "Stopping\u2026 \u2014 m", false},
      {R"({"health":"stopped"})", DailyPhase::stopped, "Stopped", false},
      {R"({"health":"stopped","model":"m","last_unload":{}})", DailyPhase::stopped, "Stopped（warm start可）",
       false},
      {R"({"health":"busy","owner":{"state":"ready"}})", DailyPhase::busy, "GPU in use by another session",
       false},
      {R"({"health":"RECOVERY REQUIRED"})", DailyPhase::recovery, "RECOVERY REQUIRED", false},
      {R"({"health":"recovery-required"})", DailyPhase::recovery, "RECOVERY REQUIRED", false},
      {R"({"health":"Healthy"})", DailyPhase::unknown, "Healthy", false},
      {R"({"health":"weird"})", DailyPhase::unknown, "weird", false},
  };
  for (const auto& c : cases) {
    const DailyStatus s = read(c.input);
    EXPECT_EQ(s.phase(), c.phase) << c.input;
    EXPECT_EQ(s.title(), c.title) << c.input;
    EXPECT_EQ(s.canStop(), c.canStop) << c.input;
  }

  // The Japanese scope is still alive here; the later one takes over for the rest of the test.
  LanguageScope en("en");
  EXPECT_EQ(read(R"({"health":"stopped","last_unload":{}})").title(), "Stopped (warm start possible)");
}

// The expected record is a default one with health set, so a reader that filled in a guess for a
// missing key fails here.
TEST(DailyStatus, HealthAloneLeavesEveryFieldEmpty) {
  const DailyStatus s = read(R"({"health":"healthy"})");
  DailyStatus expected;
  expected.health = "healthy";
  EXPECT_EQ(s, expected);
}

// The wording is settled when the record is read, as problems is a plain field, so each input is
// read anew under either language.
TEST(DailyStatus, ProblemsAreExplainedInTheLanguageShown) {
  struct Case {
    const char* problems;
    std::vector<std::string> ja, en;
  };
  // One element that is not text empties the whole list, and so does a bare text in place of the
  // array. Known sentences are translated whole. The one about GPU facts is matched by its
  // beginning, including the space after the colon: "unavailable: x" keeps x as the detail,
  // "unavailable:x" stays as it is. In unknown text each pimlax becomes zuNOR, so "pimlax/pimlax"
  // gives "zuNOR/zuNOR".
  const Case cases[] = {
      {R"(["API listener not answering",5])", {}, {}},
      {R"("API listener not answering")", {}, {}},
      {R"(["API listener not answering","pimlax broke","selected GPU facts unavailable: x"])",
       {"API が応答しません", "zuNOR broke", "選んだ GPU の情報を読めません：x"},
       {"The API does not answer", "zuNOR broke", "Cannot read the chosen GPU: x"}},
      {R"(["GPU owned by a session not started by pimlax","pimlax/pimlax"])",
       {"zuNOR 以外から起動したセッションが GPU を使っています", "zuNOR/zuNOR"},
       {"A session not started by zuNOR is using the GPU", "zuNOR/zuNOR"}},
      {R"(["selected GPU facts unavailable:x"])",
       {"selected GPU facts unavailable:x"},
       {"selected GPU facts unavailable:x"}},
  };
  for (const auto& c : cases) {
    const std::string input = std::string(R"({"health":"healthy","problems":)") + c.problems + "}";
    {
      LanguageScope ja("ja");
      EXPECT_EQ(read(input).problems, c.ja) << c.problems;
    }
    LanguageScope en("en");
    EXPECT_EQ(read(input).problems, c.en) << c.problems;
  }
}

// None of these oddities makes the reading fail: a value that cannot be used leaves its field
// empty or false and the rest of the record stands. Fields differ in how strict they are, which is
// what the cases pin down.
TEST(DailyStatus, FieldsReadLeniently) {
  struct Case {
    const char* input;
    void (*check)(const DailyStatus&);
  };
  // A pid must be a whole number above zero that fits: true, 0, 12.5 and 1e300 give nothing, while
  // 4242.0 gives 4242. amd_layers is looser: the fraction is dropped towards zero, so 30.9 gives
  // 30 and -2.5 gives -2, and true counts as 1. 1e300 is beyond an integer and gives nothing.
  const Case cases[] = {
      {R"({"health":"x","selection_rebind_allowed":null})",
       [](const DailyStatus& s) {
         // The key's presence and its value are kept apart: null was observed, yet allows nothing.
         // In the next cases 1.0 counts as true, but the text "true" does not.
         EXPECT_TRUE(s.hasSelectionRebindObservation);
         EXPECT_FALSE(s.selectionRebindAllowed);
       }},
      {R"({"health":"x","selection_rebind_allowed":1.0})",
       [](const DailyStatus& s) { EXPECT_TRUE(s.selectionRebindAllowed); }},
      {R"({"health":"x","selection_rebind_allowed":"true"})",
       [](const DailyStatus& s) {
         EXPECT_TRUE(s.hasSelectionRebindObservation);
         EXPECT_FALSE(s.selectionRebindAllowed);
       }},
      {R"({"health":"x","owner":{"pid":true}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, std::nullopt); }},
      {R"({"health":"x","owner":{"pid":0}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, std::nullopt); }},
      {R"({"health":"x","owner":{"pid":12.5}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, std::nullopt); }},
      {R"({"health":"x","owner":{"pid":1e300}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, std::nullopt); }},
      {R"({"health":"x","owner":{"pid":4242}})", [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, 4242); }},
      {R"({"health":"x","owner":{"pid":4242.0}})", [](const DailyStatus& s) { EXPECT_EQ(s.ownerPID, 4242); }},
      {R"({"health":"x","placement":{"amd_layers":30.9}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.amdLayers, 30); }},
      {R"({"health":"x","placement":{"amd_layers":-2.5}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.amdLayers, -2); }},
      {R"({"health":"x","placement":{"amd_layers":true}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.amdLayers, 1); }},
      {R"({"health":"x","placement":{"amd_layers":1e300}})",
       [](const DailyStatus& s) { EXPECT_EQ(s.amdLayers, std::nullopt); }},
      {R"({"health":"x","amd_vram":{"model_bytes":5,"total_bytes":9}})",
       [](const DailyStatus& s) {
         // Used memory is the sum of model_bytes and kv_bytes. With kv_bytes missing the sum is
         // unknown, not 5, while the total is still taken. In the next case true counts as 1, so 5
         // + 1 gives 6.
         EXPECT_EQ(s.vramUsed, std::nullopt);
         EXPECT_EQ(s.vramTotal, 9.0);
         EXPECT_EQ(s.vramKV, std::nullopt);
       }},
      {R"({"health":"x","amd_vram":{"model_bytes":5,"kv_bytes":true}})",
       [](const DailyStatus& s) {
         EXPECT_EQ(s.vramUsed, 6.0);
         EXPECT_EQ(s.vramKV, 1.0);
       }},
      {R"({"health":"x","pending_releases":[{"node":"a"},{"unconfirmed":"u"},{"node":"c","unconfirmed":"late"}]})",
       [](const DailyStatus& s) {
         // The entry without a node is dropped and the others keep their order. The next case is
         // harsher: one element that is not an object empties the list.
         EXPECT_EQ(s.pendingReleases,
                   (std::vector<DailyStatus::PendingRelease>{{"a", std::nullopt}, {"c", "late"}}));
       }},
      {R"({"health":"x","pending_releases":[{"node":"a"},"b"]})",
       [](const DailyStatus& s) { EXPECT_TRUE(s.pendingReleases.empty()); }},
      {R"({"health":"x","execution_mode":"metal-only","metal":{"state":"running","model":"m","api":"a"},
           "egpu":{"pci":"0000:03:00.0"},"session":{"last":{"decode_tps":41.5}},"last_unload":{"model":"u"}})",
       [](const DailyStatus& s) {
         EXPECT_TRUE(s.metalOnly);
         EXPECT_EQ(s.metalState, "running");
         EXPECT_EQ(s.metalModel, "m");
         EXPECT_EQ(s.metalAPI, "a");
         EXPECT_EQ(s.egpuPCI, "0000:03:00.0");
         EXPECT_EQ(s.decodeTPS, 41.5);
         EXPECT_EQ(s.lastUnloadModel, "u");
         EXPECT_TRUE(s.warmStart);
       }},
      {R"({"health":"x","execution_mode":"Metal-only","metal":"running","last_unload":null})",
       [](const DailyStatus& s) {
         // The mode is matched by case, metal has to be an object before its state is read, and a
         // null last_unload is no warm start although an empty object is one.
         EXPECT_FALSE(s.metalOnly);
         EXPECT_EQ(s.metalState, std::nullopt);
         EXPECT_FALSE(s.warmStart);
       }},
      {R"({"health":"x","calibration_reservations":[]})",
       [](const DailyStatus& s) {
         EXPECT_EQ(s.calibrationReservations, CalibrationReservations::known({}));
       }},
      {R"({"health":"x","load":{"stage":"llama"},"owner":{"speculative_mode":"glm_mtp","state":"s"}})",
       [](const DailyStatus& s) {
         // Ends this check before the optional is dereferenced below.
         ASSERT_TRUE(s.load);
         EXPECT_EQ(s.load->stage, "llama");
         EXPECT_EQ(s.speculativeMode, "glm_mtp");
         EXPECT_EQ(s.ownerState, "s");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    c.check(read(c.input));
  }
}

// A recommendation needs a healthy home, an owner that is ready or busy, a model name, no
// operation under way and a context limit that fits an integer. Each case that expects nothing
// breaks one of these and meets the others.
TEST(DailyStatus, AgentSettingsOnlyForAServingHealthyHome) {
  struct Case {
    const char* input;
    std::optional<AgentSettingsRecommendation> expected;
  };
  // The context limit passes through, with 131072.9 cut to 131072. The recommended output is 4096
  // although max_tokens says 8192.
  const AgentSettingsRecommendation m{"m", 131072, 4096};
  const Case cases[] = {
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"},
           "limits":{"context_tokens":131072,"max_tokens":8192}})",
       m},
      {R"({"health":"healthy","model":"m","owner":{"state":"busy"},
           "limits":{"context_tokens":131072.9,"max_tokens":8192}})",
       m},
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"},"operation":"serve",
           "limits":{"context_tokens":131072,"max_tokens":8192}})",
       std::nullopt},
      {R"({"health":"degraded","model":"m","owner":{"state":"ready"},
           "limits":{"context_tokens":131072,"max_tokens":8192}})",
       std::nullopt},
      {R"({"health":"healthy","model":"m","owner":{"state":"loading"},
           "limits":{"context_tokens":131072,"max_tokens":8192}})",
       std::nullopt},
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"},
           "limits":{"context_tokens":1e300,"max_tokens":8192}})",
       std::nullopt},
      {R"({"health":"healthy","owner":{"state":"ready"},"limits":{"context_tokens":131072,"max_tokens":8192}})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input).agentSettings, c.expected) << c.input;
  EXPECT_EQ(m.copyText(), "Context window: 131072\nMax output tokens: 4096");
}

// The service's operation in flight, from its doctor's answer, told where the tool's status does not
// show it yet; the tool's own word holds wherever it shows anything else.
TEST(DailyStatus, TheServicesOperationInFlightShowsWhereTheToolDoesNot) {
  LanguageScope ja("ja");
  // Takes the place of the clock, so the elapsed time is exact: the serve begun at 988 has run for
  // 12 seconds.
  const double now = 1000;
  struct Case {
    const char* tool;
    const char* doctor;
    DailyPhase phase;
    std::string title;
    std::optional<std::string> operation;
  };
  const std::string serve = R"({"in_flight":{"op":"serve","lane":"llm","model":"m","at":988}})";
  // With no model of its own, this operation leaves the title to the tool's model m.
  const std::string stop = R"({"in_flight":{"op":"stop","lane":"llm","model":null,"at":999}})";
  // The service's operation is taken over where it changes the picture: a serve over a stopped
  // home, a stop over a healthy or degraded one. A stop over a stopped home or a serve over a
  // healthy one adds nothing, a tool already loading keeps its own model x and stage, and RECOVERY
  // REQUIRED is not hidden. An entry on the torch lane, or one without an op, is ignored.
  const Case cases[] = {
      {R"({"health":"stopped"})", serve.c_str(), DailyPhase::loading, "Loading\u2026 \u2014 m（12秒）",
       "serve"},
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"}})", stop.c_str(), DailyPhase::stopping,
       "Stopping\u2026 \u2014 m", "stop"},
      {R"({"health":"degraded","model":"m","owner":{"state":"ready"}})", stop.c_str(), DailyPhase::stopping,
       "Stopping\u2026 \u2014 m", "stop"},
      // The tool's own words hold.
      {R"({"health":"stopped"})", stop.c_str(), DailyPhase::stopped, "Stopped", std::nullopt},
      {R"({"health":"healthy","model":"m","owner":{"state":"ready"}})", serve.c_str(), DailyPhase::healthy,
       "Ready \u2014 m", std::nullopt},
      {R"({"health":"loading","operation":"serve","load":{"stage":"llama","model":"x"}})", serve.c_str(),
       DailyPhase::loading, "Loading\u2026 \u2014 x（モデル読み込み・0秒）", "serve"},
      {R"({"health":"RECOVERY REQUIRED"})", serve.c_str(), DailyPhase::recovery, "RECOVERY REQUIRED",
       std::nullopt},
      // Nothing in flight on the language model's lane.
      {R"({"health":"stopped"})", R"({"in_flight":null})", DailyPhase::stopped, "Stopped", std::nullopt},
      {R"({"health":"stopped"})", R"({"in_flight":{"op":"serve","lane":"torch","model":"m"}})",
       DailyPhase::stopped, "Stopped", std::nullopt},
      {R"({"health":"stopped"})", R"({"in_flight":{"lane":"llm"}})", DailyPhase::stopped, "Stopped",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.doctor);
    const auto inFlight = ServiceOperation::fromDoctor(json::parse(c.doctor), now);
    auto made = DailyStatus::make(c.tool, inFlight);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->phase(), c.phase);
    EXPECT_EQ(made->title(), c.title);
    EXPECT_EQ(made->operation, c.operation);
  }
}

// The stand-in runtime's own answers, for a home that serves and one that
// has stopped, read as the application reads them.
TEST(DailyStatus, ReadsTheStandInRuntimesOutput) {
  // Goes the whole way, from a process started by runCLI to the parsed record, on a home that
  // make-home lays out for model m1.
  TempDir dir;
  const std::string home = dir / "home";
  // -B keeps Python from writing bytecode files beside the runtime's sources. The quotes let the
  // runtime's and the home's paths contain spaces.
  const std::string makeHome = std::string(PIMLAX_PYTHON) + " -B '" + PIMLAX_STANDIN_RUNTIME +
                               "/make-home' '" + home + "' --model m1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(makeHome.c_str()), 0);
  const DailyCLI cli{PIMLAX_PYTHON, std::string(PIMLAX_STANDIN_RUNTIME) + "/native-hip/pimlax_daily.py", home,
                     false};
  const Environment environment{{"PIMLAX_DAILY_HOME", home}, {"PIMLAX_STANDIN_LOG", dir / "standin.log"}};
  const auto run = [&](const std::vector<std::string>& args) { return runCLI(cli, args, environment, 30.0); };

  ASSERT_EQ(run({"serve", "m1"}).code, 0);
  // Both answers are collected, and the home is told to stop, before either is checked: a failed
  // ASSERT returns at once and would otherwise skip the stop.
  const CommandResult served = run({"status", "--json"});
  run({"stop"});
  const CommandResult stopped = run({"status", "--json"});

  ASSERT_EQ(served.code, 0) << served.output;
  const DailyStatus s = read(served.output);
  EXPECT_EQ(s.phase(), DailyPhase::healthy);
  EXPECT_EQ(s.model, "m1");
  EXPECT_EQ(s.ownerState, "ready");
  // The pid differs from run to run, so its presence is all that can be checked.
  EXPECT_TRUE(s.ownerPID);
  EXPECT_TRUE(s.api);
  EXPECT_TRUE(s.canStop());

  ASSERT_EQ(stopped.code, 0) << stopped.output;
  const DailyStatus t = read(stopped.output);
  EXPECT_EQ(t.phase(), DailyPhase::stopped);
  // This and the model below come from the last_unload entry that the stop left in the status.
  EXPECT_TRUE(t.warmStart);
  EXPECT_EQ(t.lastUnloadModel, "m1");
  EXPECT_FALSE(t.canStop());
}

}  // namespace
