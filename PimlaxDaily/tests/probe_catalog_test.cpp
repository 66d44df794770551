// The catalogue, reservation and loading verbs of the built pimlax-probe,
// run as a program: one JSON line per reader, under the user's locale.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"
#include "temp_dir.h"

using nlohmann::json;

namespace {

// Standard output of the probe with `args`, in Japanese unless they start
// with another "--lang"; `environment` is "NAME=VALUE ..." put before it.
// Bounded, so that a verb that blocks fails instead of hanging.
std::string probeOutput(const std::vector<std::string>& args, const std::string& environment = "") {
  // `env` with no assignments just runs the rest of the line, so the empty default needs no case
  // of its own.
  return probe_runner::reported(
      probe_runner::run(probe_runner::inJapanese(args), "env " + environment + " timeout 10"));
}

json catalogProbeJson(const std::vector<std::string>& args, const std::string& environment = "") {
  return probe_runner::lineOrText(probeOutput(args, environment));
}

TEST(ProbeCatalog, ReadersPrintOneLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string input;  // written to a file named last among the arguments
    json expected;
  };
  // What a bare GGUF path turns into: the id is the path behind "file:", the title is its last
  // component, and the flags start out as for a model that is not registered.
  const json fileRow{{"id", "file:/m/f.gguf"},
                     {"title", "f.gguf"},
                     {"subtitle", ""},
                     {"registered", false},
                     {"added", false},
                     {"supported", true},
                     {"source", nullptr},
                     {"path", "/m/f.gguf"},
                     {"name", nullptr},
                     {"metal", false},
                     {"configurationOnly", false}};
  // The input below names no source, so "calibration" here is the value a reservation gets by
  // default.
  const json pci0 = {{"id", "r"}, {"deviceIDs", {"pci:0"}}, {"state", "running"}, {"source", "calibration"}};
  const std::string running =
      R"({"calibration_reservations":[{"id":"r","device_ids":["pci:0"],"state":"running"}]})";
  // Model rows are read line by line: the blank, the array and the cut-off object are skipped, and
  // a huge `parts` does not spoil the last line. The denied path belongs to /Volumes/Models;
  // /Volumes/Mod is a prefix of its text but not a parent folder. One bad folder entry, the 5,
  // empties the whole list. A reservation on pci:0 does not refuse a load on pci:1, but does when
  // no devices are named. Without the reservations key the two verbs differ: "unsupported" from
  // `reservations`, "unknown" from `observation`.
  const Case cases[] = {
      {{"model-rows"},
       "   \n[1]\n{\"id\":\n{\"gguf\":\"/m/f.gguf\",\"parts\":1e300}\n",
       {{"rows", {fileRow}}}},
      {{"model-folders", "--denied", "open /Volumes/Models/a.gguf: Operation not permitted"},
       R"([{"name":"mod","path":"/Volumes/Mod"},{"name":"models","path":"/Volumes/Models","exists":true}])",
       {{"folders",
         {{{"name", "mod"},
           {"path", "/Volumes/Mod"},
           {"enabled", false},
           {"preset", false},
           {"exists", false}},
          {{"name", "models"},
           {"path", "/Volumes/Models"},
           {"enabled", false},
           {"preset", false},
           {"exists", true}}}},
        {"denied",
         {{"name", "models"},
          {"path", "/Volumes/Models"},
          {"enabled", false},
          {"preset", false},
          {"exists", true}}}}},
      {{"model-folders"}, R"([{"name":"a","path":"/x"},5])", {{"folders", json::array()}}},
      {{"external-apis"},
       R"([{"name":"lab","address":"h:1","models":["a","b"]}])",
       {{"apis",
         {{{"name", "lab"}, {"address", "h:1"}, {"models", {"a", "b"}}, {"modelIDs", {"lab/a", "lab/b"}}}}}}},
      {{"model-engines"},
       R"({"models":[{"id":"m","engine":"vllm"},{"id":"m"}]})",
       {{"engines", {{"m", {{"available", {"llama"}}, {"saved", "auto"}}}}}}},
      {{"reservations", "--devices", "pci:1"},
       running,
       {{"case", "known"}, {"list", {pci0}}, {"loadRefusal", nullptr}}},
      {{"reservations"},
       running,
       {{"case", "known"},
        {"list", {pci0}},
        {"loadRefusal",
         "このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。"}}},
      {{"reservations"}, "{}", {{"case", "unsupported"}, {"loadRefusal", nullptr}}},
      {{"observation"},
       "{}",
       {{"reservations", {{"case", "unknown"}}}, {"runs", json::array()}, {"returnPending", false}}},
      {{"load-progress"}, R"({"model":"m"})", {{"record", nullptr}}},
  };
  for (const auto& c : cases) {
    // The case is const, so its arguments are copied before the file name is added at the end,
    // where these verbs expect it.
    auto args = c.args;
    args.push_back(dir.write("input.json", c.input));
    EXPECT_EQ(catalogProbeJson(args), c.expected) << c.args[0];
  }
}

TEST(ProbeCatalog, LabelsInTheLanguageAsked) {
  // An unknown mode still gets a label, whereas the call below with no mode at all gives null for
  // it.
  EXPECT_EQ(catalogProbeJson({"speculative-label", "foo"}),
            (json{{"modeLabel", "不明"}, {"draftDevice", nullptr}, {"draftDeviceLabel", nullptr}}));
  EXPECT_EQ(catalogProbeJson({"speculative-label"}),
            (json{{"modeLabel", nullptr}, {"draftDevice", nullptr}, {"draftDeviceLabel", nullptr}}));
  // Device names match by exact case: "AMD" is no draft device, "amd" is.
  EXPECT_EQ(catalogProbeJson({"speculative-label", "AMD"})["draftDevice"], nullptr);
  // The same word is read both as a mode and as a draft device, so one label says Unknown while
  // the other names the eGPU.
  EXPECT_EQ(catalogProbeJson({"--lang", "en", "speculative-label", "amd"}),
            (json{{"modeLabel", "Unknown"}, {"draftDevice", "amd"}, {"draftDeviceLabel", "AMD (eGPU)"}}));
}

TEST(ProbeCatalog, RefusalTextsInTheLanguageAsked) {
  TempDir dir;
  // Reservation "r" has no source and so counts as calibration; "d" names an external diagnostic.
  // They hold different GPUs, which lets `--devices` pick one or both.
  const std::string status = dir.write("status.json", R"({"calibration_reservations":[
      {"id":"r","device_ids":["pci:0"],"state":"running"},
      {"id":"d","device_ids":["pci:1"],"state":"reserved","source":"external_diagnostic"}]})");
  struct Case {
    const char* devices;
    const char *ja, *en;
  };
  // When both reservations apply, the diagnostic's text is the one given, although it comes second
  // in the list.
  const Case cases[] = {
      {"pci:0", "このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。",
       "This GPU is being calibrated. An LLM cannot be Loaded until its normal return is confirmed."},
      {"pci:0,pci:1",
       "このGPUは外部診断のため予約されています。Managerの返却確認が終わるまでLLMをLoadできません。",
       "This GPU is reserved for an external diagnostic. An LLM cannot be Loaded until Manager confirms its "
       "return."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        catalogProbeJson({"--lang", "ja", "reservations", "--devices", c.devices, status})["loadRefusal"],
        c.ja);
    EXPECT_EQ(
        catalogProbeJson({"--lang", "en", "reservations", "--devices", c.devices, status})["loadRefusal"],
        c.en);
  }
}

TEST(ProbeCatalog, LoadProgressFiguresUnderADecimalCommaLocale) {
  TempDir dir;
  // The byte counts are 2 and 8 times 2^30, hence "2.0/8.0 GiB" and a fraction of 2/8 = 0.25.
  const std::string load = dir.write(
      "load.json",
      R"({"stage":"llama","amd_done":2147483648,"amd_total":8589934592,"elapsed_s":12.4,"expected_s":30})");
  // German writes 2,0 for 2.0. Neither the label nor the numbers in the JSON may follow that: a
  // comma inside a number would break the line for its reader.
  for (const std::string environment : {"LC_ALL=C.UTF-8", "LC_ALL=de_DE.UTF-8"}) {
    const json got = catalogProbeJson({"--lang", "en", "load-progress", load}, environment);
    EXPECT_EQ(got["label"], "Model load · Radeon 2.0/8.0 GiB · 12 s (last 30 s)") << environment;
    EXPECT_EQ(got["fraction"], 0.25) << environment;
    // The label rounds 12.4 s to 12 s; the record keeps the value as it was given.
    EXPECT_EQ(got["record"]["elapsed"], 12.4) << environment;
  }
}

TEST(ProbeCatalog, LoadRequestPrintsOnlyACurrentRequest) {
  // At time 1000 with a maximum age of 120, the request made at 881 is 119 seconds old and still
  // current.
  const std::vector<std::string> at1000{"--now", "1000", "--max-age", "120"};
  const auto pending = [&](const std::string& home) {
    std::vector<std::string> args{"load-request", home};
    args.insert(args.end(), at1000.begin(), at1000.end());
    // The text is returned unparsed because the refusals below are checked as empty output, which
    // is not JSON.
    return probeOutput(args);
  };
  const std::string request = R"({"schema":1,"id":"r","configuration":"c","requested_at":881,"client_id":5})";
  TempDir home;
  home.write("load-request.json", request);
  // A client_id that is a number does not refuse the request; the client is just reported as null.
  EXPECT_EQ(json::parse(pending(home.path())), (json{{"id", "r"}, {"name", "c"}, {"client", nullptr}}));
  // Trailing spaces leave the JSON well formed, so the size alone is what makes this request be
  // ignored.
  home.write("load-request.json", request + std::string(64 * 1024, ' '));
  EXPECT_EQ(pending(home.path()), "") << "past 64 KiB";

  TempDir fifo;
  // A plain open of a FIFO for reading waits until someone opens it for writing, so a probe that
  // did this would sit here until its time limit. The assertion makes sure that the FIFO exists,
  // since the empty answer alone would not show it.
  ASSERT_EQ(mkfifo((fifo / "load-request.json").c_str(), 0600), 0);
  EXPECT_EQ(pending(fifo.path()), "") << "returns at once with no writer attached";
}

}  // namespace
