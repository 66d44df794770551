/*
 * Checks the data that the image screen's functions build for display: which engine and GPU are
 * shown, the status lines, the usage guide, the engine list, the node packs and the package
 * results. Most tests walk a table of cases, feed JSON through the real decoders and compare the
 * returned structures field by field, so no window is drawn. For the engine list, the decoded
 * status goes through resolveImageScreen first, and its device and hosts are passed on to
 * engineList. Expected texts depend on the current language, so a test that compares translated
 * text sets a LanguageScope before it calls the page functions. The last test works on real files
 * in temporary directories, and its steps build on each other in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "image_status_json.h"
#include "language_scope.h"
#include "pages/engine_list.h"
#include "pages/image_screen.h"
#include "pages/nodes_tab.h"
#include "temp_dir.h"

namespace image_screen_pages_test {

using nlohmann::json;
using pages::ColourRole;

ImageStatus imageStatus(const json& value) { return imageStatusOf(value); }

// Fills the name, id and backend that the cases vary. The connection epoch is the same for every
// device, so no result here can depend on it.
GPUDevice gpu(const std::string& name, const std::string& id, const std::string& backend = "hip") {
  GPUDevice device;
  device.name = name;
  device.device_id = id;
  device.backend = backend;
  device.connection_epoch = "1";
  return device;
}

// The engine tables in the JSON name a device by the front part of such an id: "pci:1002:7448"
// matches w7900, whose id goes on with ":0000:04:00.0". Changing the first three fields here
// breaks that match in the tables below.
const std::string r9700 = "pci:1002:7551:0000:03:00.0";
const std::string w7900 = "pci:1002:7448:0000:04:00.0";
const std::vector<GPUDevice> twoGPUs{gpu("R9700", r9700), gpu("W7900", w7900)};
// SD1.5 only on the W7900; the other engines have no entry, so only the R9700 runs them.
const json sdOnW7900{{"sd15", {{"devices", {"pci:1002:7448"}}}}};

// Turns a missing device into the word "none", so that the tables can hold plain strings and a
// failed comparison prints something readable.
std::string idOf(const std::optional<GPUDevice>& device) { return device ? device->device_id : "none"; }

// Pins the order of choice for the device: the chosen GPU if it is a host, then the host on which
// the phase's engine runs, then the first host, then none. The shown engine is the pick, else the
// engine named by the phase, else "sd". With phase "sd" and gpuID r9700, active stays w7900 while
// device becomes r9700.
TEST(ImageScreenResolution, ShownEngineHostsAndDevice) {
  struct Case {
    const char* what;
    std::optional<std::string> phase;  // none: no image status
    std::optional<std::string> picked;
    std::optional<std::string> gpuID;
    std::vector<GPUDevice> gpus;
    std::string shown;
    std::vector<std::string> hosts;
    std::string active;
    std::string device;
  };
  // A list without any host: the only device has the metal backend. The case that uses it also
  // chooses "metal:0", which shows that a choice cannot bring in a GPU that is no host.
  const std::vector<GPUDevice> metalOnly{gpu("Apple M4 Max", "metal:0", "metal")};
  const std::vector<Case> cases{
      {"idle: the first host", "idle", {}, {}, twoGPUs, "sd", {r9700, w7900}, "none", r9700},
      {"sd runs on the W7900: the active host", "sd", {}, {}, twoGPUs, "sd", {r9700, w7900}, w7900, w7900},
      {"a chosen host wins over the active one",
       "sd",
       {},
       r9700,
       twoGPUs,
       "sd",
       {r9700, w7900},
       w7900,
       r9700},
      {"a chosen GPU that is no host: the active host",
       "sd",
       {},
       "pci:1002:0000",
       twoGPUs,
       "sd",
       {r9700, w7900},
       w7900,
       w7900},
      {"a chosen GPU that is no host, nothing active: the first",
       "idle",
       {},
       "pci:1002:0000",
       twoGPUs,
       "sd",
       {r9700, w7900},
       "none",
       r9700},
      {"torch runs by the fallback on the R9700",
       "torch",
       {},
       {},
       twoGPUs,
       "torch",
       {r9700, w7900},
       r9700,
       r9700},
      {"a phase that names no engine shows sd", "llm", {}, {}, twoGPUs, "sd", {r9700, w7900}, "none", r9700},
      {"a pick wins over the phase", "torch", "qwen", {}, twoGPUs, "qwen", {r9700, w7900}, r9700, r9700},
      {"no hosts: no device, whatever was chosen", "sd", {}, "metal:0", metalOnly, "sd", {}, "none", "none"},
      {"no image status: sd and nothing else", {}, {}, r9700, twoGPUs, "sd", {}, "none", "none"},
      {"a pick without an image status", {}, "torch", {}, twoGPUs, "torch", {}, "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the condition because resolveImageScreen takes a pointer to it; it has to
    // live until the results are compared. It stays empty, and null is passed, when a case has no
    // phase.
    std::optional<ImageStatus> status;
    // Each status carries the same engine table, under which both GPUs are hosts: w7900 for sd and
    // r9700 for the rest. That is why the phase "sd" makes w7900 active and "torch" makes r9700
    // active.
    if (c.phase) status = imageStatus({{"phase", *c.phase}, {"engines", sdOnW7900}});
    const auto got = pages::resolveImageScreen(c.picked, c.gpuID, status ? &*status : nullptr, c.gpus);
    EXPECT_EQ(got.shown, c.shown);
    std::vector<std::string> hosts;
    // The hosts are compared as a list of ids, so their order counts too: it must follow the order
    // of the GPU list, since the first host is the default device.
    for (const auto& host : got.hosts) hosts.push_back(host.device_id);
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(idOf(got.active), c.active);
    EXPECT_EQ(idOf(got.device), c.device);
  }
}

// One stored string is read in two ways. imageTab and useMode fall back to the first option for an
// unknown value, while segmentOf returns -1 so that no segment is marked. "browser" is a mode but
// no tab, so it gives the engine tab with segment -1 and the browser mode with segment 0.
TEST(ImageScreenTabs, StoredValuesThatNameNoOptionCheckNothingAndShowTheFirst) {
  using pages::ImageTab;
  using pages::UseMode;
  struct Case {
    std::string stored;
    ImageTab tab;
    int tabSegment;
    UseMode mode;
    int modeSegment;
  };
  // "nodes" is the one value in both lists, at index 2 in each. "Use" gives -1 because the
  // comparison respects case, and the empty string is handled like any other unknown value.
  const std::vector<Case> cases{
      {"engine", ImageTab::engine, 0, UseMode::browser, -1},
      {"use", ImageTab::use, 1, UseMode::browser, -1},
      {"nodes", ImageTab::nodes, 2, UseMode::nodes, 2},
      {"browser", ImageTab::engine, -1, UseMode::browser, 0},
      {"remote", ImageTab::engine, -1, UseMode::remote, 1},
      {"weird", ImageTab::engine, -1, UseMode::browser, -1},
      {"", ImageTab::engine, -1, UseMode::browser, -1},
      {"Use", ImageTab::engine, -1, UseMode::browser, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(pages::imageTab(c.stored), c.tab);
    EXPECT_EQ(pages::segmentOf(pages::imageTabValues(), c.stored), c.tabSegment);
    EXPECT_EQ(pages::useMode(c.stored), c.mode);
    EXPECT_EQ(pages::segmentOf(pages::useModeValues(), c.stored), c.modeSegment);
  }
  LanguageScope en("en");
  // The segment indexes checked above run from 0 to 2 in both lists, so there must be three labels
  // for each; a missing label would leave an option without text.
  EXPECT_EQ(pages::imageTabLabels().size(), 3u);
  EXPECT_EQ(pages::useModeLabels().size(), 3u);
}

TEST(ImageScreenLeftColumn, ComfyUIWaitingLine) {
  LanguageScope ja("ja");
  EXPECT_EQ(pages::comfyWaiting(std::nullopt, std::nullopt), "ComfyUI を確認中…");
  // The store's message has no row of the text table: shown as it came in every language.
  {
    LanguageScope en("en");
    EXPECT_EQ(pages::comfyWaiting(std::nullopt, "ComfyUI の状態取得がタイムアウトしました"),
              "ComfyUI の状態取得がタイムアウトしました");
  }
  // Once a status exists, even a default one, there is nothing to wait for, so a message that is
  // still set must not bring the line back.
  EXPECT_EQ(pages::comfyWaiting(ComfyStatus{}, "変更しました"), std::nullopt);
}

// The expected values go by position: waiting text, title, caption, message. Without a status just
// the first is filled, by the message if there is one. With a status, the caption is the action,
// else the running job's step or the failed job's message.
TEST(ImageScreenLeftColumn, NowSectionCaptionAndMessage) {
  LanguageScope ja("ja");
  // The text begins with the warning sign followed by the selector U+FE0E. The pair is what turns
  // a line orange; the last case has the sign without the selector and stays secondary.
  const std::string warn =
      "\u26A0\uFE0E ComfyUI（:8188）のキューに実行中・待ちの workflow があります。終わってから Eject "
      "してください";
  // Three job states: still running with a step, ended badly with a message, ended well. A failed
  // job colours the caption orange whatever its text is, while a good one leaves the colour to the
  // text itself.
  const json running{{"phase", "sd"}, {"job", {{"done", false}, {"step", "denoise 3/20"}}}};
  const json failed{{"phase", "sd"}, {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}}};
  const json succeeded{{"phase", "sd"}, {"job", {{"done", true}, {"ok", true}}}};
  struct Case {
    const char* what;
    std::optional<json> status;
    std::optional<std::string> action;
    std::optional<std::string> message;
    pages::NowSection expected;
  };
  using pages::TextLine;
  const std::vector<Case> cases{
      {"no status, no message", {}, {}, {}, {"画像生成の状態を確認中…", "", {}, {}}},
      {"no status: the message instead",
       {},
       {},
       "画像生成の状態を読めません（image status observation timed out）",
       {"画像生成の状態を読めません（image status observation timed out）", "", {}, {}}},
      {"idle: a title only", json{{"phase", "idle"}}, {}, {}, {{}, "未使用", {}, {}}},
      {"a running job's step",
       running,
       {},
       {},
       {{}, "SD1.5 使用中", TextLine{"denoise 3/20", ColourRole::secondary}, {}}},
      {"a failed job's message",
       failed,
       {},
       {},
       {{}, "SD1.5 使用中", TextLine{"boom", ColourRole::warning}, {}}},
      {"the action replaces the step",
       running,
       "Qwen-Image-2.1 に切替",
       {},
       {{}, "SD1.5 使用中", TextLine{"Qwen-Image-2.1 に切替", ColourRole::secondary}, {}}},
      {"a failed job turns any caption orange",
       failed,
       "Qwen-Image-2.1 に切替",
       {},
       {{}, "SD1.5 使用中", TextLine{"Qwen-Image-2.1 に切替", ColourRole::warning}, {}}},
      {"a warning caption is orange after a good job",
       succeeded,
       warn,
       {},
       {{}, "SD1.5 使用中", TextLine{warn, ColourRole::warning}, {}}},
      {"a refusal shows under the caption",
       json{{"phase", "qwen"}},
       {},
       warn,
       {{}, "Qwen-Image 使用中", {}, TextLine{warn, ColourRole::warning}}},
      {"a result is secondary",
       running,
       {},
       "停止：完了",
       {{},
        "SD1.5 使用中",
        TextLine{"denoise 3/20", ColourRole::secondary},
        TextLine{"停止：完了", ColourRole::secondary}}},
      {"a message equal to the caption shows once",
       running,
       "停止",
       "停止",
       {{}, "SD1.5 使用中", TextLine{"停止", ColourRole::secondary}, {}}},
      {"the sign without its selector is no warning",
       json{{"phase", "idle"}},
       {},
       "\u26A0 x",
       {{}, "未使用", {}, TextLine{"\u26A0 x", ColourRole::secondary}}},
  };
  // Note the case where action and message are both "停止": the caption keeps the text and the
  // message is dropped, so the same words don't appear twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ImageStatus> status;
    if (c.status) status = imageStatus(*c.status);
    EXPECT_EQ(pages::nowSection(status ? &*status : nullptr, c.action, c.message), c.expected);
  }
}

TEST(ImageUseGuide, ModesInThreeLanguages) {
  ComfyStatus moved;
  moved.serverURL = "http://127.0.0.1:8199";
  struct Case {
    std::string language;
    std::string stored;
    std::optional<ComfyStatus> comfy;
    std::string title;
    std::size_t steps;
    std::size_t checkedStep;  // 1-based
    std::string step;
    bool note;
  };
  // An empty title or step means that the case doesn't check it. The stored values "" and "weird"
  // both lead to the browser guide with two steps, in line with the fallback of useMode.
  const std::vector<Case> cases{
      {"ja", "", {}, "ブラウザの zuNOR ComfyUI で使う", 2, 1, "左で、GPU に読み込むエンジンを選ぶ", false},
      {"ja",
       "weird",
       {},
       "ブラウザの zuNOR ComfyUI で使う",
       2,
       2,
       "左の zuNOR ComfyUI サーバーを起動して、ブラウザで開く",
       false},
      {"ja",
       "remote",
       {},
       "Comfy Desktop から zuNOR ComfyUI につなぐ",
       3,
       2,
       "Comfy Desktop でリモートのインストールを追加し、URL に http://127.0.0.1:8188 を入れる",
       false},
      {"ja", "remote", moved, "Comfy Desktop から zuNOR ComfyUI につなぐ", 3, 2,
       "Comfy Desktop でリモートのインストールを追加し、URL に http://127.0.0.1:8199 を入れる", false},
      {"en",
       "remote",
       {},
       "Connect Comfy Desktop to zuNOR's ComfyUI",
       3,
       2,
       "In Comfy Desktop, add a remote installation with the URL http://127.0.0.1:8188",
       false},
      {"zh", "remote", moved, "", 3, 2, "在 Comfy Desktop 中添加远程安装，URL 填 http://127.0.0.1:8199",
       false},
      {"ja",
       "nodes",
       {},
       "Comfy Desktop の中で zuNOR ノードを使う",
       4,
       4,
       "ノードに合ったエンジンを、左で GPU に読み込む（ComfyUI の zuNOR パネルにも切り替えボタンが出ます）",
       true},
      {"en", "nodes", {}, "", 4, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.stored);
    // Made anew for each case, and before useGuide runs, because the texts are looked up while the
    // guide is built.
    LanguageScope scope(c.language);
    const pages::UseGuide guide = pages::useGuide(c.stored, c.comfy);
    if (!c.title.empty()) {
      EXPECT_EQ(guide.title, c.title);
    }
    // Has to stop the test rather than just record a failure, since the next check indexes the
    // steps with checkedStep - 1.
    ASSERT_EQ(guide.steps.size(), c.steps);
    if (!c.step.empty()) {
      EXPECT_EQ(guide.steps[c.checkedStep - 1], c.step);
    }
    EXPECT_EQ(guide.note.has_value(), c.note);
    EXPECT_FALSE(guide.introduction.empty());
    // Every text in another language is its translation, not the Japanese key.
    if (c.language != "ja") {
      EXPECT_NE(guide.header, "どこから使いますか");
      // The search for "左" is limited to English because Chinese uses the same character, so a
      // correct Chinese step may contain it.
      if (c.language == "en") {
        for (const auto& step : guide.steps) {
          EXPECT_EQ(step.find("左"), std::string::npos) << step;
        }
      }
    }
  }
  LanguageScope ja("ja");
  EXPECT_EQ(pages::useGuide("nodes", std::nullopt).note,
            "zuNOR Image to Prompt は Radeon を使わず、Mac の GPU（Metal）の "
            "LLM（画像→プロンプト）で動きます。確認済みの "
            "Comfy Desktop は ComfyUI v0.37.4 系です。");
  // "use" is a tab value and names no mode, yet the guide still has its header: the value falls
  // back to the browser mode.
  EXPECT_EQ(pages::useGuide("use", std::nullopt).header, "どこから使いますか");
}

// The store's answers: running by the phase, titles as the store gives them.
pages::EngineListFacts listFacts(const ImageStatus& status, std::optional<std::string> action = {},
                                 std::optional<std::string> command = {}) {
  // Builds the answers that engineList asks of the store. The ids used here are "sd", "qwen" and
  // "torch", while the engine tables in the status JSON use the keys "sd15", "qwen-image" and
  // "torch-comfyui"; mixing them up makes an engine look as if it had no entry.
  pages::EngineListFacts facts;
  facts.imageAction = std::move(action);
  facts.command = std::move(command);
  // The phase is copied into the lambda, so the facts stay usable without the status object. An
  // engine counts as running when its id equals the phase, whatever device it is on.
  facts.engineRunning = [phase = status.phase](const std::string& id) { return phase == id; };
  facts.engineTitle = [](const std::string& id) {
    if (id == "sd") return std::string("SD1.5");
    if (id == "qwen") return std::string("Qwen-Image-2.1");
    // Any id other than the two above gets this title, so a new engine id needs its own line
    // before its title can be tested.
    return std::string("標準ノード（PyTorch）");
  };
  return facts;
}

pages::EngineList listFor(const json& statusJSON, const std::vector<GPUDevice>& gpus,
                          const std::string& shown, std::optional<std::string> action = {},
                          std::optional<std::string> command = {}) {
  const ImageStatus status = imageStatus(statusJSON);
  // No pick and no chosen GPU are passed, so the device is the active host, or else the first one.
  // The shown engine comes from the caller instead of from this result, which lets a case show one
  // engine while another runs.
  const auto resolved = pages::resolveImageScreen(std::nullopt, std::nullopt, &status, gpus);
  return pages::engineList(status, resolved.device, resolved.hosts, gpus, shown,
                           listFacts(status, std::move(action), std::move(command)));
}

// The status has no engine table here, and then r9700 hosts all three engines and w7900 none. The
// unsupported GPU stays in the picker, with a suffix and closed, instead of being left out.
TEST(EngineListPage, PickerEntriesRowsAndFooter) {
  LanguageScope ja("ja");
  const auto list = listFor({{"phase", "idle"}}, twoGPUs, "sd");
  using Entry = pages::EngineList::GPUEntry;
  EXPECT_EQ(list.gpuHeader, "利用する GPU");
  EXPECT_EQ(list.entries, (std::vector<Entry>{{r9700, "Radeon R9700", true},
                                              {w7900, "Radeon W7900（画像エンジンに未対応）", false}}));
  // An index into the entries, not into the hosts; -1 stands for no device, as the test below
  // shows.
  EXPECT_EQ(list.current, 0);
  EXPECT_EQ(list.noHost, std::nullopt);
  ASSERT_TRUE(list.engines);
  EXPECT_EQ(list.enginesHeader, "GPU に読み込む画像エンジン");
  using Row = pages::EngineList::Row;
  // The two flags at the end of a row are loaded and shown, in that order. Phase "idle" leaves
  // each loaded flag false, and "sd" is the row whose settings are shown.
  EXPECT_EQ(
      list.rows,
      (std::vector<Row>{{"sd", "SD1.5", "組み込み・SD1.5 専用", false, true},
                        {"qwen", "Qwen-Image-2.1", "組み込み・Qwen-Image 専用", false, false},
                        {"torch", "標準ノード（PyTorch）", "汎用（ComfyUI の標準ノード）", false, false}}));
  EXPECT_EQ(list.enginesFooter,
            "1 つの GPU に読み込めるのは 1 つだけで、LLM とも同じ GPU を使います。選ぶと右に設定が出ます。");
  EXPECT_EQ(list.loaded, std::nullopt);
  EXPECT_FALSE(list.ejectEnabled);
  EXPECT_EQ(list.ejectTooltip, "この GPU に読み込まれた画像エンジンはありません");

  LanguageScope en("en");
  EXPECT_EQ(listFor({{"phase", "idle"}}, twoGPUs, "sd").entries[1].text, "Radeon W7900 (no image engine)");
}

// Eject is enabled when an engine is loaded on the device and nothing is going on: the status is
// not busy, and there is neither an image action nor a store command. In those blocked cases the
// tooltip still names the engine; the other text is for a device with nothing loaded.
TEST(EngineListPage, LoadedEngineAndEject) {
  LanguageScope ja("ja");
  const std::vector<GPUDevice> metalOnly{gpu("Apple M4 Max", "metal:0", "metal")};
  // Allows qwen on w7900 alone. The case that uses it lists just r9700, so the phase says "qwen"
  // but the device has no such row, and nothing may be offered for ejecting.
  const json qwenOnW7900{{"qwen-image", {{"devices", {"pci:1002:7448"}}}}};
  struct Case {
    const char* what;
    json status;
    std::vector<GPUDevice> gpus;
    std::string shown;
    std::optional<std::string> action;
    std::optional<std::string> command;
    std::optional<std::string> loaded;
    bool enabled;
    std::string tooltip;
    std::vector<std::string> rows;
  };
  const std::string none = "この GPU に読み込まれた画像エンジンはありません";
  const std::string ejectSD = "SD1.5 を GPU から外す";
  const std::vector<std::string> all{"sd", "qwen", "torch"};
  const std::vector<Case> cases{
      {"sd loaded", {{"phase", "sd"}}, twoGPUs, "qwen", {}, {}, "sd", true, ejectSD, all},
      {"busy", {{"phase", "sd"}, {"busy", true}}, twoGPUs, "sd", {}, {}, "sd", false, ejectSD, all},
      {"a store action", {{"phase", "sd"}}, twoGPUs, "sd", {}, "Load", "sd", false, ejectSD, all},
      {"an image action", {{"phase", "sd"}}, twoGPUs, "sd", "停止", {}, "sd", false, ejectSD, all},
      {"torch loaded",
       {{"phase", "torch"}},
       twoGPUs,
       "sd",
       {},
       {},
       "torch",
       true,
       "標準ノード（PyTorch） を GPU から外す",
       all},
      {"qwen runs elsewhere: no row is loaded",
       {{"phase", "qwen"}, {"engines", qwenOnW7900}},
       {gpu("R9700", r9700)},
       "sd",
       {},
       {},
       {},
       false,
       none,
       {"sd", "torch"}},
      {"only a Mac GPU: no device, no rows", {{"phase", "sd"}}, metalOnly, "sd", {}, {}, {}, false, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = listFor(c.status, c.gpus, c.shown, c.action, c.command);
    EXPECT_EQ(list.loaded, c.loaded);
    EXPECT_EQ(list.ejectEnabled, c.enabled);
    EXPECT_EQ(list.ejectTooltip, c.tooltip);
    std::vector<std::string> rows;
    for (const auto& row : list.rows) {
      rows.push_back(row.id);
      // An empty optional is unequal to every id, so with nothing loaded this expects false for
      // each row.
      EXPECT_EQ(row.loaded, c.loaded == row.id) << row.id;
      EXPECT_EQ(row.shown, row.id == c.shown) << row.id;
    }
    EXPECT_EQ(rows, c.rows);
  }

  // No host: every entry suffixed and closed, the orange line, no second section.
  const auto lonely = listFor({{"phase", "idle"}}, metalOnly, "sd");
  // Guards the indexing below. The entry's text also shows that "Apple" is dropped from the device
  // name, whereas "R9700" gets "Radeon" in front.
  ASSERT_EQ(lonely.entries.size(), 1u);
  EXPECT_EQ(lonely.entries[0].text, "M4 Max（画像エンジンに未対応）");
  EXPECT_FALSE(lonely.entries[0].supported);
  EXPECT_EQ(lonely.current, -1);
  EXPECT_EQ(lonely.noHost, "画像エンジンに対応している GPU がつながっていません");
  EXPECT_FALSE(lonely.engines);

  // A device on which no engine runs: the section with no rows.
  const ImageStatus nothing = imageStatus({{"phase", "sd"},
                                           {"engines",
                                            {{"sd15", {{"devices", json::array()}}},
                                             {"qwen-image", {{"devices", json::array()}}},
                                             {"torch-comfyui", {{"devices", json::array()}}}}}});
  // Calls engineList directly because listFor cannot build this mix of a device and no hosts:
  // resolveImageScreen gives no device when there is no host. The phase is "sd", yet nothing
  // counts as loaded, because there is no row for it.
  const auto empty = pages::engineList(nothing, twoGPUs[0], {}, twoGPUs, "sd", listFacts(nothing));
  EXPECT_TRUE(empty.engines);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.loaded, std::nullopt);
  EXPECT_FALSE(empty.ejectEnabled);
}

// Goes through text so that the real decoder is tested too. If decoding fails, the failure is
// recorded with the JSON, and an empty status is returned so that the caller can go on without
// reading an empty optional.
CustomNodesStatus verdicts(const json& value) {
  auto decoded = CustomNodesStatus::decode(value.dump());
  EXPECT_TRUE(decoded.has_value()) << value.dump();
  return decoded.value_or(CustomNodesStatus{});
}

TEST(CustomNodePacks, BlocksIconsAndLines) {
  LanguageScope ja("ja");
  // A and D have the same verdict and differ in load: a loaded pack gets the tick, and an unloaded
  // "check" pack the question mark. The line below the name follows the verdict alone, so B says
  // it is usable although it was not loaded. Mind the braces: the outer pair around a reason makes
  // the array, and without it nlohmann would build an object.
  const json packs =
      json::array({{{"name", "A"},
                    {"verdict", "check"},
                    {"load", true},
                    {"reasons", {{{"code", "cuda-source"}, {"detail", "k.cu"}}}}},
                   {{"name", "B"}, {"verdict", "ok"}, {"load", false}},
                   {{"name", "C"}, {"verdict", "weird"}, {"load", false}, {"notes", {{{"code", "zzz"}}}}},
                   {{"name", "D"},
                    {"verdict", "check"},
                    {"load", false},
                    {"reasons", {{{"code", "zzz"}, {"detail", "d"}}, {{"code", "zzz"}, {"detail", "d"}}}},
                    {"notes", {{{"code", "cuda-source"}}}}},
                   {{"name", "E"}, {"verdict", "unsupported"}, {"load", false}}});
  // The date text comes from the caller and is put into the footer as given. The calls in the
  // language loop below pass no time in the JSON and still show "D8".
  const auto section = pages::packsSection(verdicts({{"time", 1700000000}, {"packs", packs}}), "D8");
  EXPECT_EQ(section.header, "zuNOR の ComfyUI のカスタムノード");
  using pages::PackBlock;
  const std::vector<PackBlock> expected{
      {"A",
       "checkmark.circle",
       ColourRole::ready,
       "要確認（custom_nodes_allow.txt に書くと読み込みます）",
       {"CUDA のソースを含みます（k.cu）"}},
      {"B", "xmark.circle", ColourRole::secondary, "使えます", {}},
      {"C", "xmark.circle", ColourRole::secondary, "weird", {"zzz"}},
      // Equal reasons both show; notes come after the reasons.
      {"D",
       "questionmark.circle",
       ColourRole::warning,
       "要確認（custom_nodes_allow.txt に書くと読み込みます）",
       {"zzz（d）", "zzz（d）", "CUDA のソースを含みます"}},
      {"E", "xmark.circle", ColourRole::secondary, "使えません（CUDA 専用）", {}},
  };
  EXPECT_EQ(section.packs, expected);
  EXPECT_EQ(section.empty, std::nullopt);
  const std::string footer =
      "起動したときに判定します。Python だけのパックは読み込み、CUDA 拡張のパックは読み込みません。";
  // The date runs on after "。" in Japanese and Chinese; English puts a space after its full stop.
  EXPECT_EQ(section.footer, footer + "判定 D8");

  // Without a date the footer ends after its fixed text, and an empty list is answered with a line
  // of its own rather than with a bare header.
  const auto none = pages::packsSection(verdicts({{"packs", json::array()}}), std::nullopt);
  EXPECT_TRUE(none.packs.empty());
  EXPECT_EQ(none.empty, "まだありません");
  EXPECT_EQ(none.footer, footer);
  for (const auto& [language, dated] :
       {std::pair{"en", "packs with CUDA extensions do not. Judged D8."}, std::pair{"zh", "判定于 D8"}}) {
    LanguageScope shown(language);
    const std::string text = pages::packsSection(verdicts({{"packs", packs}}), "D8").footer;
    EXPECT_TRUE(text.ends_with(dated)) << text;
    EXPECT_EQ(text.find("。 "), std::string::npos) << text;
  }
}

// Seconds are rounded down, not towards zero: 1700000000.9 gives 1700000000 and -1.5 gives -2.
// NaN, infinity and values such as 1e300 give no result, because C++ leaves the conversion of a
// double that doesn't fit the integer type undefined.
TEST(CustomNodePacks, VerdictTimesThatMakeADate) {
  EXPECT_EQ(pages::verdictSeconds(1700000000.0), 1700000000);
  EXPECT_EQ(pages::verdictSeconds(1700000000.9), 1700000000);
  EXPECT_EQ(pages::verdictSeconds(-1.5), -2);
  EXPECT_EQ(pages::verdictSeconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(pages::verdictSeconds(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(pages::verdictSeconds(1e300), std::nullopt);
  EXPECT_EQ(pages::verdictSeconds(-1e300), std::nullopt);
}

// The package tool's whole answer: every list present, as the tool writes it.
std::optional<PipResult> pip(const json& members) {
  // The defaults describe a run that succeeded and changed nothing, so a case states just the
  // members in which it differs.
  json line{{"status", "ok"},           {"installed", json::array()},   {"present", json::array()},
            {"refused", json::array()}, {"substituted", json::array()}, {"restart_required", false}};
  // A given member replaces the default as a whole; lists are not merged. {"status":"strange"}
  // therefore keeps all four lists empty.
  for (const auto& [key, value] : members.items()) line[key] = value;
  return PipResult::parse(line.dump());
}

TEST(RecommendedPackages, ActionRowFollowsTheStoresOwnCheck) {
  LanguageScope ja("ja");
  struct Case {
    bool pip;
    bool installing;
    bool missing;
    bool progress;
    bool enabled;
  };
  // The button needs the package tool and no running install, so one row of the four enables it.
  // The line about the missing tool and the progress line each follow their own flag, and both
  // show in the last row.
  for (const auto& c : std::vector<Case>{{true, false, false, false, true},
                                         {false, false, true, false, false},
                                         {true, true, false, true, false},
                                         {false, true, true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.pip) + std::to_string(c.installing));
    const auto section = pages::packagesSection(c.pip, c.installing, std::nullopt, std::nullopt);
    EXPECT_EQ(section.missing.has_value(), c.missing);
    EXPECT_EQ(section.installing.has_value(), c.progress);
    EXPECT_EQ(section.buttonEnabled, c.enabled);
    EXPECT_EQ(section.button, "推奨パッケージを入れる");
  }
  const auto missing = pages::packagesSection(false, false, pip(json::object()), std::nullopt);
  EXPECT_EQ(missing.missing, "今の torch バンドルには未収録です（次の torch バンドルから使えます）。");
  EXPECT_TRUE(missing.result.has_value()) << "an earlier result still shows";
  EXPECT_EQ(pages::packagesSection(true, true, std::nullopt, std::nullopt).installing, "入れています…");
}

TEST(RecommendedPackages, ResultRows) {
  LanguageScope ja("ja");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* output;
    std::string status;
    bool ok;
    Rows rows;
    std::optional<std::string> restart;
    std::optional<std::string> message;
  };
  // With status "ok" the headline depends on the installed list: filled means installed, empty
  // means that everything needed is there, even if packages were refused. An empty list gives no
  // row, and present packages are counted ("2 個") rather than named. A refusal reason without a
  // translation is shown as it came, and one without a reason leaves the bare name. The message
  // shows for a failure and when it isn't empty, so "fine" is dropped.
  const std::vector<Case> cases{
      {R"({"installed":[],"present":["a","b"]})",
       "必要なものはすべて入っています",
       true,
       {{"すでにあるもの", "2 個"}},
       {},
       {}},
      {R"({"installed":["a","b"],"message":"fine"})", "入れました", true, {{"入れたもの", "a, b"}}, {}, {}},
      {R"({"refused":[{"name":"x","reason":"cuda-only"},{"name":"y","reason":"other"},{"name":"z"}]})",
       "必要なものはすべて入っています",
       true,
       {{"入れなかったもの", "x（CUDA 専用）, y（other）, z"}},
       {},
       {}},
      {R"({"installed":["n"],"substituted":[{"name":"p","by":"q"},{"name":"r","by":"s"}],"restart_required":true})",
       "入れました",
       true,
       {{"入れたもの", "n"}, {"置き換え", "p → q, r → s"}},
       "ComfyUI を次に起動したときから使えます。",
       {}},
      {R"({"status":"install-failed","message":"boom"})",
       "インストールに失敗しました",
       false,
       {},
       {},
       "boom"},
      {R"({"status":"install-failed","message":""})", "インストールに失敗しました", false, {}, {}, {}},
      {R"({"status":"strange"})", "strange", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto result = pip(json::parse(c.output));
    // Stops the test here if the answer can't be parsed; the section would otherwise have no
    // result, and the checks below read it.
    ASSERT_TRUE(result.has_value());
    const auto section = pages::packagesSection(true, false, result, std::nullopt);
    ASSERT_TRUE(section.result.has_value());
    EXPECT_EQ(section.result->status, c.status);
    EXPECT_EQ(section.result->ok, c.ok);
    EXPECT_EQ(section.result->rows, c.rows);
    EXPECT_EQ(section.result->restart, c.restart);
    EXPECT_EQ(section.result->message, c.message);
    EXPECT_EQ(section.error, std::nullopt);
  }
  // The error is separate from the parsed result: it is shown unchanged, and no result is made up
  // to go with it.
  const auto failed = pages::packagesSection(true, false, std::nullopt, "tail");
  EXPECT_EQ(failed.error, "tail");
  EXPECT_EQ(failed.result, std::nullopt);
}

TEST(NodesTabFiles, ReadsAgainOnlyWhenAFileOrTheHomeChanged) {
  TempDir home;
  TempDir other;
  pages::NodesTabFiles files;
  // Nothing can be read in an empty home, so the first refresh reports no change. The return value
  // tells the caller whether there is something new to show.
  EXPECT_FALSE(files.refresh(home.path()));
  EXPECT_EQ(files.lane(), std::nullopt);
  EXPECT_EQ(files.packs(), std::nullopt);

  const std::string bundle = home / "t";
  const std::string data = home / "c";
  // The config file leads to all the rest: "comfy_data" is where the verdict file is looked for,
  // and "bundle" is where the package tool is. Both point into the same temporary home, and
  // neither file exists yet.
  home.write("torch-config.json", json{{"bundle", bundle}, {"comfy_data", data}}.dump());
  EXPECT_TRUE(files.refresh(home.path()));
  ASSERT_TRUE(files.lane().has_value());
  EXPECT_EQ(files.lane()->comfyData, data);
  EXPECT_EQ(files.packs(), std::nullopt);
  EXPECT_FALSE(files.pipScript());

  // A quiet home is not read again.
  const int reads = files.reads();
  EXPECT_FALSE(files.refresh(home.path()));
  EXPECT_FALSE(files.refresh(home.path()));
  EXPECT_EQ(files.reads(), reads);

  // A verdict file written later shows at the next refresh.
  home.write("c/custom_nodes_status.json", json{{"packs", json::array()}}.dump());
  EXPECT_TRUE(files.refresh(home.path()));
  ASSERT_TRUE(files.packs().has_value());
  EXPECT_TRUE(files.packs()->packs.empty());
  // A change from one valid file to another has to be noticed as well, not just its first
  // appearance.
  home.write("c/custom_nodes_status.json",
             json{{"time", 1}, {"packs", {{{"name", "A"}, {"verdict", "ok"}, {"load", true}}}}}.dump());
  EXPECT_TRUE(files.refresh(home.path()));
  ASSERT_TRUE(files.packs().has_value());
  EXPECT_EQ(files.packs()->packs.size(), 1u);

  // The package tool is asked for each time, without reading the files.
  const int before = files.reads();
  home.write("t/native-hip/torch/pimlax_comfy_pip.py", "");
  EXPECT_TRUE(files.refresh(home.path()));
  EXPECT_TRUE(files.pipScript());
  EXPECT_EQ(files.reads(), before);

  // Another home, then none.
  EXPECT_TRUE(files.refresh(other.path()));
  EXPECT_EQ(files.lane(), std::nullopt);
  EXPECT_FALSE(files.pipScript());
  EXPECT_TRUE(files.refresh(home.path()));
  EXPECT_TRUE(files.packs().has_value());
  EXPECT_TRUE(files.refresh(std::nullopt));
  EXPECT_EQ(files.lane(), std::nullopt);
  EXPECT_EQ(files.packs(), std::nullopt);

  // A verdict file that stops decoding takes the section away.
  EXPECT_TRUE(files.refresh(home.path()));
  home.write("c/custom_nodes_status.json", "{not json");
  EXPECT_TRUE(files.refresh(home.path()));
  EXPECT_EQ(files.packs(), std::nullopt);
  // A lane that loses its config file goes.
  std::filesystem::remove(home / "torch-config.json");
  EXPECT_TRUE(files.refresh(home.path()));
  EXPECT_EQ(files.lane(), std::nullopt);
}

}  // namespace image_screen_pages_test
