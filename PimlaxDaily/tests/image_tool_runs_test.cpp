/*
 * Checks the command lines and environments prepared for the image tool, the reading of what the
 * tools print, and the lookup of scripts and settings on disk. The parsing tests pass an exit code
 * with its output, or the output alone, and expect either a typed result or a failure, which for
 * the listings carries a message to show. The file tests build small folder trees in a TempDir and
 * change them step by step, so the order of their statements matters. Texts shown to the user are
 * compared while a LanguageScope object is alive.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_runs.h"
#include "image/image_tool.h"
#include "image/remote_comfy.h"
#include "image/torch_lane.h"
#include "l10n/localized.h"
#include "l10n/text_keys.h"
#include "tests/language_scope.h"
#include "tests/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// The language word follows the interface language, and Chinese is passed as "zh-Hans" rather than
// "zh". The builders return only the subcommand; command() puts "--lang" and the word in front.
TEST(ImageTool, LanguageWordAndArguments) {
  EXPECT_EQ(image_tool::languageWord(l10n::UILanguage::en), "en");
  EXPECT_EQ(image_tool::languageWord(l10n::UILanguage::ja), "ja");
  EXPECT_EQ(image_tool::languageWord(l10n::UILanguage::zh), "zh-Hans");
  {
    LanguageScope chinese("zh");
    EXPECT_EQ(image_tool::command(image_tool::status()), (Strings{"--lang", "zh-Hans", "status", "--json"}));
  }
  LanguageScope english("en");
  // An empty name or token variable drops its flag along with the value, so "--name" is missing
  // here and "--auth-env" is missing in the next check.
  EXPECT_EQ(image_tool::command(image_tool::remoteAdd("lan1", "http://h:8188", "", "TOKEN")),
            (Strings{"--lang", "en", "remote", "add", "lan1", "http://h:8188", "--auth-env", "TOKEN"}));
  EXPECT_EQ(image_tool::remoteAdd("a", "u", "N", ""), (Strings{"remote", "add", "a", "u", "--name", "N"}));
  EXPECT_EQ(image_tool::metalAutostart(false), (Strings{"metal", "autostart", "off"}));
  EXPECT_EQ(image_tool::packageArguments(std::nullopt), (Strings{"--recommended", "--json"}));
  // The trailing slash of "/data/" does not end up doubled in the target path. Without a folder,
  // as above, "--target" is left out altogether.
  EXPECT_EQ(image_tool::packageArguments("/data/"),
            (Strings{"--recommended", "--json", "--target", "/data/python-packages"}));
}

TEST(ImageTool, EnvironmentRules) {
  // A PIMLAX_DAILY_HOME already in the application's environment must not leak through: the local
  // environment drops it, and the remote one replaces it with the given folder, or adds it where
  // there was none.
  const Environment app{{"HOME", "/h"}, {"PIMLAX_DAILY_HOME", "/old"}};
  EXPECT_EQ(image_tool::localEnvironment(app), (Environment{{"HOME", "/h"}}));
  EXPECT_EQ(image_tool::remoteEnvironment(app, "/daily"),
            (Environment{{"HOME", "/h"}, {"PIMLAX_DAILY_HOME", "/daily"}}));
  EXPECT_EQ(image_tool::remoteEnvironment({}, "/daily"), (Environment{{"PIMLAX_DAILY_HOME", "/daily"}}));

  // The application's own environment is taken once, at the first run.
  const Environment first = image_tool::localEnvironment();
  EXPECT_FALSE(first.contains("PIMLAX_DAILY_HOME"));
  // Set after the first call, so equality with that first result shows that later changes to the
  // process environment are not picked up. The variable is removed again because other tests share
  // this process.
  setenv("PIMLAX_IMAGE_TOOL_TEST_LATE", "1", 1);
  EXPECT_EQ(image_tool::localEnvironment(), first);
  unsetenv("PIMLAX_IMAGE_TOOL_TEST_LATE");
}

// An exit code and output, with the verdict and message expected from them.
struct ResultRow {
  int code;
  const char* output;
  bool ok;
  const char* message;  // Japanese
};

TEST(ImageCLIResult, ReadsTheLastLine) {
  LanguageScope japanese("ja");
  // The message comes from the last line that is not empty: "log line\ndone\n\n" gives "done".
  // Only "\n" ends a line, so "b\r" keeps its carriage return, and outer spaces stay. With a JSON
  // line, "message" is used even when empty; without that member the line itself is shown. Success
  // needs exit code 0 and no boolean false in "ok", so the string "no" does not count as a
  // failure. Code 3 puts a "not possible now" text in front, and output without any text gives
  // "exit 2".
  const ResultRow rows[] = {
      {0, R"({"ok":false,"message":"x"})", false, "x"},
      {0, "log line\ndone\n\n", true, "done"},
      {0, R"({"message":""})", true, ""},
      {2, "", false, "exit 2"},
      {2, "\n\n", false, "exit 2"},
      {3, R"({"ok":true,"message":"busy"})", false, "今はできません：busy"},
      {0, R"({"ok":true})", true, R"({"ok":true})"},
      {0, R"({"ok":"no","message":"m"})", true, "m"},
      {0, "  spaced  ", true, "  spaced  "},
      {-1, "no reply within 15 s (asked the reader to stop; its exit is not confirmed)", false,
       "no reply within 15 s (asked the reader to stop; its exit is not confirmed)"},
      {1, "a\r\nb\r", false, "b\r"},
  };
  for (const ResultRow& row : rows) {
    const ImageCLIResult reading = imageCLIResult({row.code, row.output});
    EXPECT_EQ(reading, (ImageCLIResult{row.ok, row.message})) << row.code << " " << row.output;
  }
  LanguageScope english("en");
  EXPECT_EQ(imageCLIResult({3, R"({"ok":true,"message":"busy"})"}).message, "Not possible now: busy");
}

// A listing holds either the files or a message, so an empty list of files stays distinct from a
// failure.
TEST(UnregisteredFileParse, ListingOrMessage) {
  using Listing = UnregisteredFile::Listing;
  const std::string noPath = R"({"files":[{"kind":"checkpoint","name":"n"}]})";
  const std::string one = R"({"files":[{"kind":"checkpoint","name":"n","path":"/m/n","bytes":12,"x":1}]})";
  EXPECT_EQ(UnregisteredFile::parse({0, R"({"files":[]})"}),
            (Listing{std::vector<UnregisteredFile>{}, std::nullopt}));
  // Log lines before the JSON are skipped and the unknown member "x" is ignored.
  EXPECT_EQ(UnregisteredFile::parse({0, "log\n" + one}),
            (Listing{std::vector<UnregisteredFile>{{"checkpoint", "n", "/m/n", 12.0}}, std::nullopt}));
  EXPECT_EQ(UnregisteredFile::parse({0, noPath}), (Listing{std::nullopt, noPath}));
  // The JSON must be the last line. With "done" after it, the listing is not searched for further
  // up and "done" becomes the message.
  EXPECT_EQ(UnregisteredFile::parse({0, one + "\ndone"}), (Listing{std::nullopt, "done"}));
  // "bytes" may be null, as the next check shows, but a string in its place rejects the listing,
  // and the JSON line itself becomes the message.
  const std::string stringBytes = R"({"files":[{"kind":"k","name":"n","path":"p","bytes":"12"}]})";
  EXPECT_EQ(UnregisteredFile::parse({0, stringBytes}), (Listing{std::nullopt, stringBytes}));
  EXPECT_EQ(
      UnregisteredFile::parse({0, R"({"files":[{"kind":"k","name":"n","path":"p","bytes":null}]})"}).files,
      (std::vector<UnregisteredFile>{{"k", "n", "p", std::nullopt}}));
  // A nonzero exit code wins over a well-formed listing.
  EXPECT_EQ(UnregisteredFile::parse({2, R"({"files":[]})"}), (Listing{std::nullopt, R"({"files":[]})"}));
}

// One server entry, shared by the replies below and matching the value lan; its null "auth_env"
// reads as an absent value.
const std::string server =
    R"({"id":"lan1","name":"LAN","url":"http://h:8188","auth_env":null,"state":"busy","running":["j1"],"pending":[]})";

TEST(RemoteComfyStatusResponse, ServersOrMessage) {
  using Parsed = RemoteComfyStatusResponse::Parsed;
  const RemoteComfyServer lan{"lan1", "LAN", "http://h:8188", std::nullopt, "busy", {"j1"}, {}, std::nullopt};
  const std::string reply = R"({"servers":[)" + server + "]}";
  // Spread over several lines, so the last line alone is no JSON and the output has to be read as
  // a whole. The final line holds only an ideographic space, which must not get in the way.
  const std::string pretty = "{\n  \"servers\": [\n    " + server + "\n  ]\n}\n\u3000\n";
  // Lacks the required "pending" list.
  const std::string noPending =
      R"({"servers":[{"id":"a","name":"b","url":"c","state":"ready","running":[]}]})";
  const std::string numericError =
      R"({"servers":[{"id":"a","name":"b","url":"c","state":"ready","running":[],"pending":[],"error":5}]})";
  LanguageScope japanese("ja");
  struct Row {
    int code;
    std::string output;
    Parsed expected;
  };
  // Exit code 3 still yields the servers when the reply decodes, whereas code 1 turns the same
  // reply into a message. Output with log lines in front is no JSON as a whole, so there the last
  // line is read. A reply that does not decode is shown as it is, with the "not possible now" text
  // in front for code 3, and empty output gives "exit -1".
  const Row rows[] = {
      {3, reply, {std::vector<RemoteComfyServer>{lan}, std::nullopt}},
      {1, reply, {std::nullopt, reply}},
      {0, pretty, {std::vector<RemoteComfyServer>{lan}, std::nullopt}},
      {0, "starting\nchecking LAN\n" + reply + "\n", {std::vector<RemoteComfyServer>{lan}, std::nullopt}},
      {0, noPending, {std::nullopt, noPending}},
      {0, R"({"servers":[]})", {std::vector<RemoteComfyServer>{}, std::nullopt}},
      {0, numericError, {std::nullopt, numericError}},
      {3, "not now", {std::nullopt, "今はできません：not now"}},
      {-1, "", {std::nullopt, "exit -1"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RemoteComfyStatusResponse::parse({row.code, row.output}), row.expected) << row.output;
}

TEST(RemoteComfyServer, StateLabelsAndHealth) {
  RemoteComfyServer remote;
  // Changes the shared server object, so an isHealthy() check refers to the state set by the
  // label() call before it.
  const auto label = [&](const char* state) {
    remote.state = state;
    return remote.stateLabel();
  };
  {
    LanguageScope japanese("ja");
    EXPECT_EQ(label("busy"), "実行中");
    // A state the program does not know is labelled as an error and counts as unhealthy.
    EXPECT_EQ(label("weird"), "エラー");
    EXPECT_FALSE(remote.isHealthy());
  }
  LanguageScope english("en");
  EXPECT_EQ(label("ready"), "Ready");
  EXPECT_TRUE(remote.isHealthy());
  EXPECT_EQ(label("busy"), "Running");
  // A busy server is healthy: it is working, not failing.
  EXPECT_TRUE(remote.isHealthy());
  EXPECT_EQ(label("timeout"), "Timed out");
  EXPECT_FALSE(remote.isHealthy());
}

TEST(TrimmedWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The ends mix ASCII white space with the ideographic space, the no-break space and the line
  // separator, while the space between x and y stays.
  EXPECT_EQ(trimmedWhiteSpace("\u3000\n\t x y\u00a0\u2028\r\n"), "x y");
  EXPECT_EQ(trimmedWhiteSpace(" \n "), "");
  EXPECT_EQ(trimmedWhiteSpace("a\u200b"), "a\u200b");  // a zero-width space is not white space
}

// Path of the tool relative to a bundle, used both to create the file and to form the expected
// script path.
const std::string toolPath = "native-hip/sdcpp/comfyui/pimlax_image.py";

TEST(ImageToolFiles, ActiveBundleAndImageCLI) {
  const TempDir dir;
  const std::string bundle = dir / "sd";
  dir.write("sd/" + toolPath, "# tool\n");
  // The bundle is written with a trailing slash to show that activeSDBundle returns it unchanged,
  // while imageCLI still joins the script path with a single slash.
  dir.write("home/sd-config.json", R"({"bundle":")" + bundle + R"(/"})");
  const auto active = activeSDBundle(dir / "home");
  EXPECT_EQ(active, bundle + "/");
  EXPECT_EQ(imageCLI(active), (DailyCLI{"/usr/bin/python3", bundle + "/" + toolPath, std::nullopt, false}));
  EXPECT_EQ(imageCLI(bundle)->script, bundle + "/" + toolPath);
  EXPECT_EQ(imageCLI(std::nullopt), std::nullopt);
  EXPECT_EQ(imageCLI(dir / "elsewhere"), std::nullopt);
  EXPECT_EQ(imageCLI(dir.path()), std::nullopt);    // no tool there
  dir.write("folder/" + toolPath + "/inside", "");  // a folder where the script should be
  EXPECT_EQ(imageCLI(dir / "folder"), std::nullopt);

  // Stands in for the readability check: the file exists, but a predicate that says no is enough
  // to give no tool.
  const auto refuse = [](const std::string&) { return false; };
  EXPECT_EQ(imageCLI(bundle, refuse), std::nullopt);
  if (geteuid() != 0) {  // root reads a mode-000 file anyway
    // Must come after the checks that need a readable script, since the mode is not restored in
    // this test.
    chmod((bundle + "/" + toolPath).c_str(), 0);
    EXPECT_EQ(imageCLI(bundle), std::nullopt);
  }

  // A bundle of the wrong type, a root that is no object, an empty file and a missing key all read
  // as no bundle, the same as a missing config file.
  for (const char* config : {R"({"bundle":5})", "[]", "", R"({"other":"x"})"}) {
    dir.write("bad/sd-config.json", config);
    EXPECT_EQ(activeSDBundle(dir / "bad"), std::nullopt) << config;
  }
  EXPECT_EQ(activeSDBundle(dir / "nowhere"), std::nullopt);
}

TEST(ImageToolFiles, RemoteToolBesideTheRuntimeTool) {
  const TempDir dir;
  const std::string runtime = dir / "R";
  dir.write("R/native-hip/pimlax_daily.py", "");
  // The runtime folder is found from this script's path: from R/native-hip/pimlax_daily.py, the
  // tool is expected at R/native-hip/sdcpp/comfyui/pimlax_image.py.
  const DailyCLI daily{"/opt/python3", runtime + "/native-hip/pimlax_daily.py", "/home/daily", false};
  EXPECT_EQ(remoteComfyCLI(daily, dir / "noSD"), std::nullopt);  // no tool beside it yet
  dir.write("R/" + toolPath, "");
  // The runtime's tool runs with the interpreter and home folder of the daily command; only the
  // script path is exchanged.
  EXPECT_EQ(remoteComfyCLI(daily, dir / "noSD"),
            (DailyCLI{"/opt/python3", runtime + "/" + toolPath, "/home/daily", false}));
  EXPECT_EQ(remoteComfyCLI(std::nullopt, dir / "noSD"), std::nullopt);

  dir.write("SD/" + toolPath, "");
  // Once both tools exist, the one in the SD bundle is preferred, and the result equals what
  // imageCLI gives for that bundle.
  EXPECT_EQ(remoteComfyCLI(daily, dir / "SD"), imageCLI(dir / "SD"));
  // Through the seam: the SD bundle's tool unreadable, the runtime's readable.
  const auto onlyRuntime = [&](const std::string& path) { return path.starts_with(runtime); };
  // An unreadable SD tool does not end the search; the runtime's tool is used instead.
  EXPECT_EQ(remoteComfyCLI(daily, dir / "SD", onlyRuntime)->script, runtime + "/" + toolPath);
}

TEST(TorchLaneFiles, LaneScriptAndCustomNodes) {
  const TempDir dir;
  dir.write("a/torch-config.json", R"({"bundle":")" + dir.path() + R"(/T","other":1})");
  const auto lane = TorchLane::load(dir / "a");
  ASSERT_TRUE(lane);
  // A missing "comfy_data" leaves the second member empty, and without that folder there is no
  // status to load. The unknown member "other" does no harm.
  EXPECT_EQ(*lane, (TorchLane{dir / "T", std::nullopt}));
  EXPECT_EQ(CustomNodesStatus::load(dir / "a"), std::nullopt);
  EXPECT_EQ(lane->pipScript(), std::nullopt);
  // A folder of that name is no script.
  std::filesystem::create_directories(dir / "T/native-hip/torch/pimlax_comfy_pip.py");
  EXPECT_EQ(lane->pipScript(), std::nullopt);
  // The folder has to go before a file can be written under the same name.
  std::filesystem::remove(dir / "T/native-hip/torch/pimlax_comfy_pip.py");
  const std::string pip = dir.write("T/native-hip/torch/pimlax_comfy_pip.py", "");
  chmod(pip.c_str(), 0);  // existence is enough
  EXPECT_EQ(lane->pipScript(), pip);

  dir.write("b/torch-config.json", R"({"bundle":5})");
  EXPECT_EQ(TorchLane::load(dir / "b"), std::nullopt);
  EXPECT_EQ(TorchLane::load(dir / "none"), std::nullopt);

  dir.write("c/torch-config.json", R"({"bundle":"/T","comfy_data":")" + dir.path() + R"(/data"})");
  // Loading does not need the bundle folder to exist; the paths are taken from the config as text.
  EXPECT_EQ(TorchLane::load(dir / "c")->comfyData, dir / "data");
  EXPECT_EQ(CustomNodesStatus::load(dir / "c"), std::nullopt);  // no status file yet
  // The status is read from the folder named by "comfy_data", not from the one that holds
  // torch-config.json.
  dir.write(
      "data/custom_nodes_status.json",
      R"({"time":1.5e9,"packs":[{"name":"p","verdict":"check","load":false,"reasons":[{"code":"cuda-import"}]}]})");
  const auto status = CustomNodesStatus::load(dir / "c");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->time, 1.5e9);
  EXPECT_EQ(status->packs, (std::vector<CustomNodesStatus::Pack>{
                               {"p", "check", false, {{{"cuda-import", std::nullopt}}}, std::nullopt}}));
}

TEST(CustomNodesStatusDecode, AsATable) {
  // "packs" is required, while "time" may be absent or null but otherwise has to be a number; true
  // is not one. A pack needs "load" as a real boolean, so 1 fails, and an entry under "reasons"
  // needs its "code". One bad pack rejects the whole text.
  const std::pair<const char*, bool> rows[] = {
      {R"({"packs":[]})", true},
      {R"({"time":null,"packs":[]})", true},
      {R"({})", false},
      {R"({"packs":[{"name":"p","verdict":"ok"}]})", false},
      {R"({"packs":[{"name":"p","verdict":"ok","load":true,"notes":[{"code":"c","detail":"d"}]}]})", true},
      {R"({"packs":[{"name":"p","verdict":"ok","load":1}]})", false},
      {R"({"packs":[{"name":"p","verdict":"ok","load":true,"reasons":[{"detail":"d"}]}]})", false},
      {R"({"time":"now","packs":[]})", false},
      {R"({"time":true,"packs":[]})", false},
  };
  for (const auto& [text, decodes] : rows)
    EXPECT_EQ(CustomNodesStatus::decode(text).has_value(), decodes) << text;
  EXPECT_TRUE(CustomNodesStatus::decode(R"({"packs":[]})")->packs.empty());
}

TEST(CustomNodesStatusTexts, InBothLanguages) {
  {
    LanguageScope japanese("ja");
    // The lookup is case-sensitive, so "OK" is an unknown verdict and comes back as written.
    // Unknown reason codes pass through in the same way and stay visible.
    EXPECT_EQ(CustomNodesStatus::verdictText("OK"), "OK");
    EXPECT_EQ(CustomNodesStatus::verdictText("ok"), "使えます");
    EXPECT_EQ(CustomNodesStatus::reasonText("gpu-lifetime"), "GPU の確保と解放を自分で扱います");
    EXPECT_EQ(CustomNodesStatus::reasonText("new-code"), "new-code");
  }
  LanguageScope english("en");
  EXPECT_EQ(CustomNodesStatus::verdictText("ok"), "Usable");
  EXPECT_EQ(CustomNodesStatus::reasonText("gpu-lifetime"), "Allocates and frees the GPU itself");
  EXPECT_EQ(CustomNodesStatus::verdictText("unsupported"), "Not usable (CUDA only)");
}

TEST(PipResultInit, AsATable) {
  const std::string valid = R"({"status":"ok","installed":[],"present":["torch"],"refused":[{"name":"x"}],)"
                            R"("substituted":[{"name":"a","by":"b"}],"restart_required":false})";
  // The result must be the last line that is not empty: progress before it is skipped, but text
  // after it means no result. "restart_required" may not be left out, a refused entry needs a
  // name, and "message" is optional but must be a string when present.
  const std::pair<std::string, bool> rows[] = {
      {valid, true},
      {"progress\n" + valid + "\n\n", true},
      {valid + "\nInstalling packages...", false},
      {"", false},
      {R"({"status":"ok","installed":[],"present":[],"refused":[],"substituted":[]})", false},
      {R"({"status":"ok","installed":[],"present":[],"refused":[{}],"substituted":[],"restart_required":true})",
       false},
      {R"({"status":"ok","installed":[],"present":[],"refused":[],"substituted":[],"restart_required":true,"message":5})",
       false},
  };
  for (const auto& [output, decodes] : rows)
    EXPECT_EQ(PipResult::parse(output).has_value(), decodes) << output;
  const auto result = PipResult::parse(valid);
  ASSERT_TRUE(result);
  // A refused package may come without an explanation, which then stays absent rather than
  // becoming an empty string.
  EXPECT_EQ(result->refused, (std::vector<PipResult::Refused>{{"x", std::nullopt}}));
  EXPECT_EQ(result->substituted, (std::vector<PipResult::Substituted>{{"a", "b"}}));
}

TEST(PipResultStatusText, InBothLanguages) {
  PipResult result;
  // Reuses one result object; the default argument empties the installed list, so a list given to
  // an earlier call does not carry over.
  const auto text = [&](const char* status, std::vector<std::string> installed = {}) {
    result.status = status;
    result.installed = std::move(installed);
    return result.statusText();
  };
  {
    LanguageScope japanese("ja");
    // The status "ok" has two texts: nothing was installed because nothing was lacking, or, with a
    // name in the list, something was just put in.
    EXPECT_EQ(text("ok"), "必要なものはすべて入っています");
    EXPECT_EQ(text("ok", {"a"}), "入れました");
    EXPECT_EQ(text("bundle-site-missing"), "torch のバンドルが見つかりません");
    // The Japanese text is the lookup key itself, so no translation takes place here.
    EXPECT_EQ(text("uv-missing"), l10n::uvMissingKey);
    EXPECT_EQ(text("other"), "other");
  }
  LanguageScope english("en");
  EXPECT_EQ(text("ok"), "Everything needed is already installed");
  EXPECT_EQ(text("uv-missing"), l10n::localized(l10n::uvMissingKey, l10n::UILanguage::en));
  // The check above would also pass if the lookup merely handed back its key; this one makes sure
  // an English text exists.
  EXPECT_NE(text("uv-missing"), l10n::uvMissingKey);
}

}  // namespace
