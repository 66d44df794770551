// The pimlax-probe verbs of the calibration result, the client settings and
// the ComfyUI status, run as a program: what each prints, in the language and
// the locale it is given.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// The probe's one line of output, parsed; `environment` is put before it.
json resultsProbe(const std::vector<std::string>& args, const std::string& environment = "") {
  // Adds no language of its own, so a test that checks Japanese text has to pass "--lang" itself.
  // The runner also expects exit status 0, which means an error reported as JSON must still end
  // with success.
  return probe_runner::line(args, environment);
}

// GoogleTest builds a new fixture for each test, so neither the directory nor the file counter
// carries over from one test to the next.
class ProbeResults : public ::testing::Test {
 protected:
  TempDir dir;
  // Writes the text as it stands, valid JSON or not, under a numbered name, so that several inputs
  // within one test do not overwrite each other.
  std::string file(const std::string& text) {
    return dir.write("in-" + std::to_string(next++) + ".json", text);
  }
  int next = 0;
};

TEST_F(ProbeResults, Calibration) {
  // Compares the whole object: a bare status must bring out each default, and a key that is added
  // or dropped fails the check too.
  EXPECT_EQ(
      resultsProbe({"--lang", "ja", "calibration", file(R"({"status":"calibrated"})")}),
      json::parse(R"({"calibration":{"status":"calibrated","changed":[],"picks":{},"measured":[],"next":[],
                "selected":null,"curve":[],"configuration":null,"supported":true,"canMeasureNow":true,
                "adoptable":true,"reason":null,"message":null,"canAdopt":true}})"));

  // These 400 bytes are no JSON. The payload keeps the last 300 of them, so the first 100 x go and
  // 200 x with 100 y remain.
  const std::string bad = std::string(300, 'x') + std::string(100, 'y');
  const json error = resultsProbe({"calibration", file(bad)});
  EXPECT_EQ(error["error"]["case"], "invalidStatus");
  EXPECT_EQ(error["error"]["payload"], bad.substr(100));

  // The result was made for configuration "d" but "c" is asked for, so a calibrated status still
  // comes out as unavailable, with a message.
  const json other =
      resultsProbe({"--lang", "ja", "calibration", file(R"({"status":"calibrated","configuration":"d"})"),
                    "--configuration", "c"});
  EXPECT_EQ(other["calibration"]["status"], "unavailable");
  EXPECT_EQ(other["calibration"]["message"],
            "推奨を読み込めません（このdaemonは構成ごとのキャリブレーションに未対応です（更新が必要です））。"
            "bundleのpimlaxが測定に未対応の可能性があります。");

  // Of the lines "a", an empty one and "b", just the last one with text is kept; the newline at
  // the end does not count as a further line.
  EXPECT_EQ(resultsProbe({"calibration-unavailable", "a\n\nb\n"})["calibration"]["changed"],
            json::array({"b"}));
}

TEST_F(ProbeResults, CalibrationLineIgnoresTheLocalesDecimalMark) {
  // 1234 is shown as 1.23 s, 12.34 as 12.3, and the two byte counts are exactly 1 and 3 GiB.
  const std::string pick =
      file(R"({"amd_layers":4,"decode_tps":12.34,"mac_bytes":1073741824,"amd_bytes":3221225472,
                                    "objective":"ttft","objective_value":1234})");
  // The assignment in front of the command sets the locale for that one process. A comma in "1,23"
  // would show that the locale had reached the figures.
  EXPECT_EQ(resultsProbe({"--lang", "en", "calibration-line", pick}, "LC_ALL=de_DE.UTF-8")["line"],
            "TTFT 1.23 s・Decode 12.3 tok/s · Mac memory 1.0 GiB · Radeon VRAM 3.0 GiB");
  EXPECT_EQ(resultsProbe({"--lang", "ja", "calibration-line", pick}, "LC_ALL=de_DE.UTF-8")["line"],
            "TTFT 1.23 s・Decode 12.3 tok/s・Mac memory 1.0 GiB・Radeon VRAM 3.0 GiB");
}

TEST_F(ProbeResults, CalibrationPicks) {
  // Without a context curve the top-level recommendations answer, even though a context is named.
  const std::string flat = file(R"({"status":"calibrated","recommendations":{"fastest":{"amd_layers":5}}})");
  EXPECT_EQ(resultsProbe({"calibration-picks", flat, "--context", "4096", "--metric",
                          "ttft"})["picks"]["fastest"]["amdLayers"],
            5);
  const std::string curved = file(R"({"status":"calibrated","context_curve":[
      {"context":4096,"recommendations":{"ttft":{"balanced":{"amd_layers":7}}}},
      {"context":16384,"recommendations":{"ttft":{"balanced":{"amd_layers":9}}}}]})");
  // A curve holds picks per context, so without a context there is nothing to choose and the picks
  // are empty.
  EXPECT_EQ(resultsProbe({"calibration-picks", curved, "--metric", "ttft"})["picks"], json::object());
  EXPECT_EQ(resultsProbe({"calibration-picks", curved, "--context", "4096", "--metric",
                          "ttft"})["picks"]["balanced"]["amdLayers"],
            7);
  // 8192 lies between the two measured contexts. It takes neither neighbour: a context must match
  // exactly.
  EXPECT_EQ(resultsProbe({"calibration-picks", curved, "--context", "8192", "--metric", "ttft"})["picks"],
            json::object());
}

TEST_F(ProbeResults, Clients) {
  // The port is read out of the base URL, and the fields the input lacks get defaults.
  EXPECT_EQ(
      resultsProbe({"clients", file(R"({"base_url":"http://127.0.0.1:9000/v1"})")}),
      json::parse(R"({"clients":{"baseURL":"http://127.0.0.1:9000/v1","note":"","opencode":"{}","env":"",
                "model":"zunor","port":9000,"snippets":[]}})"));
  // JSON that parses but is not an object gives null clients instead of an error.
  EXPECT_EQ(resultsProbe({"clients", file(R"([1])")}), json::parse(R"({"clients":null})"));

  // The YAML has an indented number to replace and a "maxTokens:" without a value to fill in; the
  // model's limit has a context but no output.
  const std::string output = file(R"({"base_url":"x","env":{"A":"x y; rm -rf ~"},
      "dsh":{"yaml":"    contextWindow: 32768\nmaxTokens:"},
      "opencode":{"provider":{"pimlax":{"models":{"zunor":{"name":"a/b","limit":{"context":1}}}}}}})");
  const json got = resultsProbe({"--lang", "ja", "clients", output, "--recommend", "65536,8192"});
  // The value has spaces and a semicolon, so it must be quoted for the shell to take it as one
  // word.
  EXPECT_EQ(got["clients"]["env"], "export A='x y; rm -rf ~'");
  // Stops the test here when the list is empty, since the next line reads its first element.
  ASSERT_EQ(got["connectionSnippets"].size(), 1u);
  EXPECT_EQ(got["connectionSnippets"][0]["text"], "    contextWindow: 65536\nmaxTokens: 8192");
  const std::string opencode = got["opencodeConfiguration"];
  EXPECT_EQ(json::parse(opencode)["provider"]["pimlax"]["models"]["zunor"],
            json::parse(R"({"name":"a/b","limit":{"context":65536,"output":8192}})"));
  // Searched in the raw text because parsing would hide a slash written as "\/".
  EXPECT_NE(opencode.find("\"a/b\""), std::string::npos);
}

TEST_F(ProbeResults, Comfy) {
  const json status = resultsProbe(
      {"comfy", file(R"({"installs":[],"server":{"url":"http://127.0.0.1:8188","port":8188}})")});
  EXPECT_EQ(status["comfy"]["minVersion"], "0.35.0");
  EXPECT_EQ(status["comfy"]["takeoverEverywhere"], true);
  EXPECT_EQ(status["comfy"]["serverRunning"], false);
  // 1e300 fits no integer, and this one unreadable port makes the whole status null.
  EXPECT_EQ(resultsProbe({"comfy", file(R"({"installs":[],"server":{"url":"u","port":1e300}})")}),
            json::parse(R"({"comfy":null})"));

  // Versions compare number by number: 4 is below 35 and 100 above it, where a comparison as text
  // would say the opposite. The fourth has a part too long for 64 bits and still counts as newer;
  // the last has no version and is unsupported.
  const std::string installs = file(R"({"server":{"url":"u","port":1},"installs":[
      {"name":"a","custom_nodes":"c","node":"n","version":"0.35.0"},
      {"name":"b","custom_nodes":"c","node":"n","version":"0.4.1"},
      {"name":"c","custom_nodes":"c","node":"n","version":"0.100.0"},
      {"name":"d","custom_nodes":"c","node":"n","version":"0.99999999999999999999999.0"},
      {"name":"e","custom_nodes":"c","node":"n"}]})");
  EXPECT_EQ(resultsProbe({"comfy", installs, "--supported", "0.35.0"})["supported"],
            json::parse("[true,false,true,true,false]"));
}

}  // namespace
