// The image screen: through the page harness on small fixtures (dumps and recorded calls), and on a
// store in process for what the screen keeps or makes anew between refreshes.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "image_harness.h"
#include "images/custom_node_packs_section.h"
#include "images/engine_detail.h"
#include "images/image_screen.h"
#include "images/nodes_tab.h"
#include "images/sd_file_pickers.h"
#include "images/use_guide.h"
#include "kit/motion.h"
#include "kit/segmented_picker.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "store/image_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace image_screen_test {

using image_pages_test::fixtureWith;
using image_pages_test::gpu;
using nlohmann::json;

// The same text serves as the input (imageMessage) and as the expected label, so a rewording here
// keeps both sides equal. The pieces join into one string without line breaks.
const char* const warn =
    "⚠︎ ComfyUI（:8188）のキューに実行中・待ちの workflow "
    "があります。終わってから "
    "Eject "
    "してください";
// An "engines" member that names only SD1.5 and gives it only the W7900. The rows that use it show
// that engines left out of the member still run on the R9700. The id has no bus address, while the
// ids in twoGPUs() have one, so the two have to match on the shorter form.
const json sdOnW7900{{"sd15", {{"devices", {"pci:1002:7448"}}}}};
// A GPU list to put in place of a fixture's own: one Metal device with unified memory, on which no
// image engine runs.
const json metalOnly = json::array({{{"backend", "metal"},
                                     {"connection_epoch", "1"},
                                     {"device_id", "metal:0"},
                                     {"memory_kind", "unified"},
                                     {"name", "Apple M4 Max"},
                                     {"support", "supported"}}});
// Shared by two expectations in nodesTab(): with a verdict time the judged date follows directly
// after this text, without a time the label is exactly this text.
const QString footer = QStringLiteral(
    "起動したときに判定します。Python だけのパックは読み込み、CUDA 拡張のパックは読み込みません。");

// Makes missing parent folders first, and opening with WriteOnly empties an existing file, so a
// test can write the same path again with new content. The file is closed, and so flushed, when
// the function returns. A failed QVERIFY returns only from this helper: the failure is recorded,
// but the calling test runs on.
void writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// A daily home with a torch lane whose ComfyUI data folder is "c" and bundle "t".
void writeLane(const QString& home) {
  // Only the config file is written. The "t" and "c" folders it points to come into being later,
  // when a test writes a file below them, so a fresh lane has neither a verdict file nor the
  // package tool.
  writeFile(
      home + "/torch-config.json",
      QByteArray::fromStdString(
          json{{"bundle", (home + "/t").toStdString()}, {"comfy_data", (home + "/c").toStdString()}}.dump()));
}

// One pack for each case the list must tell apart. A needs a check but is loaded, B is fine but
// not loaded: the mark follows "load", not "verdict", so A gets the check mark and B the cross. C
// has a verdict and a note code that the screen has no words for, and both must appear as they
// are.
json verdictPacks() {
  return json::array(
      {{{"name", "A"},
        {"verdict", "check"},
        {"load", true},
        {"reasons", {{{"code", "cuda-source"}, {"detail", "k.cu"}}}}},
       {{"name", "B"}, {"verdict", "ok"}, {"load", false}},
       {{"name", "C"}, {"verdict", "weird"}, {"load", false}, {"notes", {{{"code", "zzz"}}}}}});
}

// The port stays 8188 whatever the address says. A row that passes a different address, such as
// one ending in 8199, thereby shows that the text comes from "url" and not from "port".
json comfyAt(const std::string& url) {
  return {{"installs", json::array()}, {"server", {{"url", url}, {"running", true}, {"port", 8188}}}};
}

// A store on the nodes tab whose runner's daily home is `home`, with a torch lane.
void onNodesTab(TestStore& store, const QString& home) {
  // The lane file and the stored tab are in place before the CLI is set, and callers build their
  // screen only after this returns, so its first content is already the nodes tab. The script path
  // is a placeholder; the home is what these tests use.
  writeLane(home);
  store.settings().setValue("imagePage", "nodes");
  DailyCLI cli;
  cli.python = "/usr/bin/python3";
  cli.script = "/nonexistent/native-hip/pimlax_daily.py";
  cli.home = home.toStdString();
  StoreTestAccess(*store).setCli(cli);
}

// Works on its own copy, so the caller's fixture is unchanged. Indexing creates the "cli" member
// when the fixture has none.
json withHome(json fixture, const QString& home) {
  fixture["cli"]["home"] = home.toStdString();
  return fixture;
}

}  // namespace image_screen_test

using namespace image_screen_test;

// Each check is one harness run: a fixture and arguments go in, an exit code, error text and
// output lines come back. Most cases are rows of screen(); the other two tests need an exact list
// of calls or files that change between runs. As Q_OBJECT stands in a .cpp file, the moc output
// has to be included at the end of it.
class ImageScreenHarnessTest : public QObject {
  Q_OBJECT

 private slots:
  void screen_data();
  void screen();
  void readsWhenShownAndNothingElse();
  void nodesTab();

 private:
  // Used by nodesTab() alone, which needs it empty at the start. Removed from disk together with
  // the test object.
  QTemporaryDir home_;
};

// Qt Test pairs this with screen() by the "_data" suffix and runs screen() once for each row.
// "wanted" must be found in the given order, while "unwanted" lists texts that no output line may
// contain.
void ImageScreenHarnessTest::screen_data() {
  QTest::addColumn<json>("fixture");
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QStringList>("wanted");
  QTest::addColumn<QStringList>("unwanted");

  const QStringList dump{"--page", "ImageScreen", "--dump"};
  const json idle{{"phase", "idle"}};
  // Without `use` the "imageUse" key is left out rather than set to an empty value, so those rows
  // also check which choice the guide opens with: the browser.
  auto settings = [](const char* page, const char* use = nullptr) {
    json keys{{"imagePage", page}};
    if (use) keys["imageUse"] = use;
    return keys;
  };

  // With no status at all the screen shows its two waiting texts and opens on the engine tab. The
  // GPU list, the server section and the engine's details must stay away until there is something
  // to show.
  QTest::newRow("nothing read yet") << fixtureWith({}) << dump
                                    << QStringList{R"(text="ComfyUI")",
                                                   R"(text="ComfyUI を確認中…" role="secondary")",
                                                   R"(text="いまの状態")",
                                                   R"(text="画像生成の状態を確認中…")",
                                                   R"(name="imagePage")",
                                                   R"(text="エンジン" checked=true)",
                                                   R"(text="使い方" checked=false)"}
                                    << QStringList{"利用する GPU", "ComfyServerSection", R"(text="SD1.5")"};
  // The messages stay Japanese under "--lang en": they are data from the store and pass through
  // untranslated, unlike the screen's own labels. They also take the place of the waiting text.
  QTest::newRow("the store's messages instead, in English too")
      << fixtureWith({{"comfyMessage", "ComfyUI の状態取得がタイムアウトしました"},
                      {"imageMessage", "画像生成の状態を読めません（image status observation timed out）"}})
      << QStringList{"--page", "ImageScreen", "--lang", "en", "--dump"}
      << QStringList{R"(text="ComfyUI の状態取得がタイムアウトしました")",
                     R"(text="画像生成の状態を読めません（image status observation timed out）")"}
      << QStringList{"ComfyUI を確認中…"};
  // A stored value that matches no tab falls back to the engine tab instead of leaving the picker
  // without a checked segment. With the phase idle, the engine shown there is SD1.5.
  QTest::newRow("a stored tab that names none")
      << fixtureWith(
             {{"settings", settings("weird")}, {"image", idle}, {"comfy", comfyAt("http://127.0.0.1:8188")}})
      << dump
      << QStringList{R"(text="未使用")",
                     R"(text="画像生成")",
                     R"(name="ComfyServerSection")",
                     R"(text="エンジン" checked=true)",
                     R"(text="使い方" checked=false)",
                     R"(text="ノードの導入" checked=false)",
                     R"(text="SD1.5")",
                     R"(text="組み込み・SD1.5 専用")"}
      << QStringList{"ComfyUI を確認中…", "どこから使いますか"};
  // No ComfyUI install: the node section says so and what to do, not an empty panel.
  QTest::newRow("the nodes tab with no ComfyUI install")
      << fixtureWith({{"settings", settings("nodes")}, {"comfy", comfyAt("http://127.0.0.1:8188")}})
      << QStringList{"--page", "ImageScreen", "--lang", "en", "--dump"}
      << QStringList{R"(text="Nodes" checked=true)", R"(name="ComfyNodesSection")",
                     R"x(text="zuNOR node (pimlax_sd)")x",
                     R"x(name="noComfyInstall" text="No ComfyUI install was found. Install ComfyUI (Comfy Desktop, for example): it is listed here, and zuNOR's node can be put into it.")x"}
      << QStringList{};
  // Nobody picked an engine here, so the details follow the phase and show the PyTorch engine's
  // settings.
  QTest::newRow("torch runs") << fixtureWith({{"image", {{"phase", "torch"}}}}) << dump
                              << QStringList{R"(text="PyTorch 使用中")", R"(text="標準ノード（PyTorch）")",
                                             R"(text="どの GPU で動かすか")"}
                              << QStringList{};
  // While a job is not done, its step is shown in the quiet secondary role.
  QTest::newRow("a job's step")
      << fixtureWith({{"image", {{"phase", "sd"}, {"job", {{"done", false}, {"step", "denoise 3/20"}}}}}})
      << dump << QStringList{R"(text="denoise 3/20" role="secondary")"} << QStringList{};
  // A job that is done and not ok shows its message as a warning.
  QTest::newRow("a failed job, then the action")
      << fixtureWith(
             {{"image", {{"phase", "sd"}, {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}}}}})
      << dump << QStringList{R"(text="boom" role="warning")"} << QStringList{};
  // The same failed job plus a running action: only one of the two is shown and the action wins,
  // so "boom" must be gone.
  QTest::newRow("the action replaces the job")
      << fixtureWith(
             {{"image", {{"phase", "sd"}, {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}}}},
              {"imageAction", "Qwen-Image-2.1 に切替"}})
      << dump << QStringList{R"(text="Qwen-Image-2.1 に切替" role="warning")"}
      << QStringList{R"(text="boom")"};
  // A refused switch arrives as imageMessage while a status exists. It has to show beside the
  // phase as a warning and must not replace the engine's details below it.
  QTest::newRow("a refusal from the list shows in the state section")
      << fixtureWith({{"image", {{"phase", "qwen"}}}, {"imageMessage", warn}}) << dump
      << QStringList{R"(text="Qwen-Image 使用中")", QStringLiteral(R"(text="%1" role="warning")").arg(warn),
                     R"(text="Qwen-Image-2.1")"}
      << QStringList{};
  // The engine list stays usable on every tab. Picking a row on the guide tab must mark that row,
  // go back to the engine tab and show the picked engine, so the guide's heading disappears.
  QTest::newRow("pick from the guide")
      << fixtureWith({{"settings", settings("use")}, {"image", idle}})
      << QStringList{"--page", "ImageScreen", "--click", "engine:qwen", "--dump"}
      << QStringList{R"(name="engine:qwen" role="selection")", R"(text="エンジン" checked=true)",
                     R"(text="Qwen-Image-2.1")", R"(text="組み込み・Qwen-Image 専用")"}
      << QStringList{"どこから使いますか"};

  // The device: SD1.5 only on the W7900, the other engines only on the R9700.
  QTest::newRow("idle: the first host")
      << fixtureWith({{"image", {{"phase", "idle"}, {"engines", sdOnW7900}}}}) << dump
      << QStringList{R"(name="gpu" text="Radeon R9700")"} << QStringList{};
  // The R9700 comes first in the list, but the loaded engine runs on the W7900, so the picker
  // opens there. Qwen has no row because the W7900 does not run it in this status.
  QTest::newRow("sd: the active host")
      << fixtureWith({{"image", {{"phase", "sd"}, {"engines", sdOnW7900}}}}) << dump
      << QStringList{R"(name="gpu" text="Radeon W7900")", R"(name="engine:sd")"}
      << QStringList{"engine:qwen"};
  // A choice made by hand wins over the active host. On the R9700 the Qwen row is back.
  QTest::newRow("sd: a chosen host") << fixtureWith({{"image", {{"phase", "sd"}, {"engines", sdOnW7900}}}})
                                     << QStringList{"--page", "ImageScreen", "--choose", "gpu=Radeon R9700",
                                                    "--dump"}
                                     << QStringList{R"(name="gpu" text="Radeon R9700")",
                                                    R"(name="engine:qwen")"}
                                     << QStringList{};

  // The list: without "engines" only the R9700 runs an engine.
  QTest::newRow("the list's rows and footer")
      << fixtureWith({{"image", idle}})
      << QStringList{"--page", "ImageScreen", "--choose", "gpu=Radeon W7900（画像エンジンに未対応）",
                     "--dump"}
      << QStringList{R"(text="利用する GPU")",
                     R"(name="gpu" text="Radeon R9700")",
                     R"(name="ejectEngine" tooltip="この GPU に読み込まれた画像エンジンはありません" enabled=false)",
                     R"(text="GPU に読み込む画像エンジン")",
                     R"(name="engine:sd" role="selection")",
                     R"(symbol="circle" role="secondary")",
                     R"(text="SD1.5")",
                     R"(text="組み込み・SD1.5 専用")",
                     R"(symbol="chevron.right")",
                     R"(name="engine:qwen")",
                     R"(text="組み込み・Qwen-Image 専用")",
                     R"(name="engine:torch")",
                     R"(text="汎用（ComfyUI の標準ノード）")",
                     R"(text="1 つの GPU に読み込めるのは 1 つだけで、LLM とも同じ GPU を使います。選ぶと右に設定が出ます。")"}
      << QStringList{R"(text="読み込み済み")"};
  // The entry's suffix is translated, so the row has to name it by its English label. Choosing a
  // disabled entry must leave the picker on the R9700.
  QTest::newRow("the disabled entry in English")
      << fixtureWith({{"image", idle}})
      << QStringList{"--page", "ImageScreen", "--lang",
                     "en",     "--choose",    "gpu=Radeon W7900 (no image engine)",
                     "--dump"}
      << QStringList{R"(name="gpu" text="Radeon R9700")"} << QStringList{};
  // "--dump" stands before "--click", so the dump shows the button before it is pressed and the
  // CALL line comes last in the expected order. The call carries the phase's engine, "sd". The
  // unwanted text is the same tooltip with enabled=false, which would mean that the button is
  // blocked.
  QTest::newRow("sd loaded: eject") << fixtureWith({{"image", {{"phase", "sd"}}}})
                                    << QStringList{"--page", "ImageScreen", "--dump", "--click",
                                                   "ejectEngine"}
                                    << QStringList{R"(name="ejectEngine" tooltip="SD1.5 を GPU から外す")",
                                                   R"(symbol="largecircle.fill.circle" role="accent")",
                                                   R"(text="読み込み済み" role="ready")",
                                                   R"(CALL ejectEngine=["sd"])"}
                                    << QStringList{R"(tooltip="SD1.5 を GPU から外す" enabled=false)"};
  // Three separate reasons to wait: the status is busy, the store runs a command, or an image
  // action runs. Each is tested alone, so dropping any one of them from the condition fails its
  // own row. The tooltip still names the engine, as it remains loaded.
  for (const auto& [what, members] : std::vector<std::pair<const char*, json>>{
           {"busy", {{"image", {{"phase", "sd"}, {"busy", true}}}}},
           {"a store action", {{"image", {{"phase", "sd"}}}, {"command", "c"}}},
           {"an image action", {{"image", {{"phase", "sd"}}}, {"imageAction", "a"}}}}) {
    QTest::addRow("eject waits: %s", what)
        << fixtureWith(members) << dump
        << QStringList{R"(name="ejectEngine" tooltip="SD1.5 を GPU から外す" enabled=false)"}
        << QStringList{};
  }
  // The GPU list is replaced after the fixture is built, so the Radeon cards that the other rows
  // rely on are gone.
  json macOnly = fixtureWith({{"image", idle}});
  macOnly["gpus"] = metalOnly;
  // With no capable device the list heading and the engine rows give way to a warning. The
  // picker's label is "M4 Max", shortened from the device's name "Apple M4 Max".
  QTest::newRow("only a Mac GPU")
      << macOnly
      << QStringList{"--page", "ImageScreen", "--choose", "gpu=M4 Max（画像エンジンに未対応）", "--dump"}
      << QStringList{R"(name="ejectEngine" tooltip="この GPU に読み込まれた画像エンジンはありません" enabled=false)",
                     R"(text="画像エンジンに対応している GPU がつながっていません" role="warning")"}
      << QStringList{"GPU に読み込む画像エンジン", "engine:sd"};

  // The guide.
  QTest::newRow("guide: browser")
      << fixtureWith({{"settings", settings("use")}}) << dump
      << QStringList{R"(text="使い方" checked=true)",
                     R"(text="どこから使いますか")",
                     R"(name="imageUse")",
                     R"(text="ブラウザ" checked=true)",
                     R"(text="ブラウザの zuNOR ComfyUI で使う")",
                     R"(text="1" role="accent")",
                     R"(text="左で、GPU に読み込むエンジンを選ぶ")",
                     R"(text="2" role="accent")",
                     R"(text="左の zuNOR ComfyUI サーバーを起動して、ブラウザで開く")"}
      << QStringList{R"(text="3")"};
  // With no ComfyUI status to ask, the guide falls back to port 8188 on this machine, so the step
  // is complete even before the server was ever read.
  QTest::newRow("guide: remote without a status")
      << fixtureWith({{"settings", settings("use", "remote")}}) << dump
      << QStringList{R"(text="Comfy Desktop でリモートのインストールを追加し、URL に http://127.0.0.1:8188 を入れる")",
                     R"(text="3" role="accent")", R"(text="そのインストールを開く")"}
      << QStringList{};
  // The address in the status replaces the fallback. The status still says port 8188, so the
  // unwanted text would appear if the guide built the address from the port.
  QTest::newRow("guide: remote with the status's address")
      << fixtureWith({{"settings", settings("use", "remote")}, {"comfy", comfyAt("http://127.0.0.1:8199")}})
      << dump
      << QStringList{R"(text="Comfy Desktop でリモートのインストールを追加し、URL に http://127.0.0.1:8199 を入れる")"}
      << QStringList{"http://127.0.0.1:8188"};
  // The address is put into the translated sentence too, not only into the Japanese one.
  QTest::newRow("guide: remote in English")
      << fixtureWith({{"settings", settings("use", "remote")}})
      << QStringList{"--page", "ImageScreen", "--lang", "en", "--dump"}
      << QStringList{R"(text="In Comfy Desktop, add a remote installation with the URL http://127.0.0.1:8188")"}
      << QStringList{};
  // The segment is clicked by its label. The node guide has four steps, and its title must replace
  // the browser guide's rather than join it.
  QTest::newRow("guide: nodes, picked")
      << fixtureWith({{"settings", settings("use")}})
      << QStringList{"--page", "ImageScreen", "--click", "Comfy Desktop（ノード）", "--dump"}
      << QStringList{R"(text="Comfy Desktop（ノード）" checked=true)",
                     R"(text="Comfy Desktop の中で zuNOR ノードを使う")",
                     R"(text="1")",
                     R"(text="2")",
                     R"(text="3")",
                     R"(text="4")",
                     R"(text="zuNOR Image to Prompt は Radeon を使わず、Mac の GPU（Metal）の LLM（画像→プロンプト）で動きます。確認済みの Comfy Desktop は ComfyUI v0.37.4 系です。")"}
      << QStringList{"ブラウザの zuNOR ComfyUI で使う"};
}

// The exit code is checked first and reported with the harness's errors, so a run that broke does
// not look like a missing label.
void ImageScreenHarnessTest::screen() {
  QFETCH(json, fixture);
  QFETCH(QStringList, args);
  QFETCH(QStringList, wanted);
  QFETCH(QStringList, unwanted);
  const auto run = image_pages_test::harness(fixture, args);
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  QString why;
  // QVERIFY2 evaluates its message only after the condition, so `why` is already filled by
  // inOrder() when it is printed.
  QVERIFY2(image_pages_test::inOrder(run.lines, wanted, why), qPrintable(why));
  for (const auto& text : unwanted) {
    // A plain substring test on each line: an unwanted "engine:qwen" fails on any line that
    // mentions it, whatever the attribute.
    for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }
}

// Showing the screen starts its reads, and going to the guide and back must not start more. There
// is no "--dump", as only the recorded calls matter.
void ImageScreenHarnessTest::readsWhenShownAndNothingElse() {
  const auto run =
      image_pages_test::harness(fixtureWith({{"image", {{"phase", "sd"}}}}),
                                {"--page", "ImageScreen", "--click", "使い方", "--click", "エンジン"});
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  // Compared as a whole list, so an extra read, a repeated one or another order fails as well as a
  // missing one.
  const QStringList expected{"CALL loadComfy=[[],30]", "CALL loadImage=[30]", "CALL loadUnregistered=[120]"};
  QCOMPARE(run.lines.filter(QStringLiteral("CALL ")), expected);
}

// The runs share one home that grows step by step: empty, then a lane with verdicts, then an empty
// verdict list with the package tool. Each run relies on the files left by the ones before, so the
// steps cannot be reordered.
void ImageScreenHarnessTest::nodesTab() {
  QVERIFY(home_.isValid());
  const QString home = home_.path();
  const QStringList dump{"--page", "ImageScreen", "--dump"};
  const json nodes{{"imagePage", "nodes"}};
  const QString verdicts = home + "/c/custom_nodes_status.json";
  // Fixes the time zone and the date format for the run. The verdict time 1700000000 is 14
  // November 2023, 22:13:20 UTC, which the German short format writes as "14.11.23 22:13". With
  // the machine's own settings the expected text would differ from place to place.
  const QStringList utcGerman{"TZ=UTC", "LC_ALL=de_DE.UTF-8"};

  // No torch lane: neither section, and no ComfyUI status: no installer, only what is missing.
  auto run = image_pages_test::harness(withHome(fixtureWith({{"settings", nodes}}), home), dump);
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  const QStringList nodeLines = run.lines.filter("カスタムノード");
  // Exactly one line may speak of custom nodes, and the next check makes sure it is the notice
  // that there is no information yet, not the heading of an empty section.
  QCOMPARE(nodeLines.size(), 1);
  QVERIFY2(nodeLines.first().contains("ノードの情報はまだありません"), qPrintable(nodeLines.first()));
  QVERIFY(run.lines.filter("推奨パッケージ").isEmpty());
  QVERIFY(run.lines.filter("ComfyNodesSection").isEmpty());
  // Proves that the nodes tab was really open; otherwise the absences checked above would hold for
  // the wrong reason.
  QVERIFY(!run.lines.filter(R"(text="ノードの導入" checked=true)").isEmpty());

  writeLane(home);
  writeFile(verdicts,
            QByteArray::fromStdString(json{{"time", 1700000000}, {"packs", verdictPacks()}}.dump()));
  // The package result has nothing installed and one package already present, hence the title that
  // everything needed is there and a count of 1. The lane exists but its bundle has no package
  // tool yet, so the button is disabled with a note that says why.
  run = image_pages_test::harness(withHome(fixtureWith({{"settings", nodes},
                                                        {"comfy", comfyAt("http://127.0.0.1:8188")},
                                                        {"packageResult",
                                                         {{"status", "ok"},
                                                          {"installed", json::array()},
                                                          {"present", {"a"}},
                                                          {"refused", json::array()},
                                                          {"substituted", json::array()},
                                                          {"restart_required", false}}}}),
                                           home),
                                  dump, utcGerman);
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  QString why;
  QVERIFY2(image_pages_test::inOrder(
               run.lines,
               {R"(name="ComfyNodesSection")", R"(text="zuNOR の ComfyUI のカスタムノード")",
                R"(symbol="checkmark.circle" role="ready")", R"(text="A")",
                R"(text="要確認（custom_nodes_allow.txt に書くと読み込みます）")",
                R"(text="CUDA のソースを含みます（k.cu）" role="secondary")",
                R"(symbol="xmark.circle" role="secondary")", R"(text="B")", R"(text="使えます")",
                R"(text="C")", R"(text="weird")", R"(text="zzz")",
                QStringLiteral(R"(text="%1判定 14.11.23 22:13")").arg(footer), R"(text="推奨パッケージ")",
                R"(text="今の torch バンドルには未収録です（次の torch バンドルから使えます）。")",
                R"(text="推奨パッケージを入れる" enabled=false)", R"(text="必要なものはすべて入っています")",
                R"(text="1 個")", R"(text="すでにあるもの")"},
               why),
           qPrintable(why));

  // Without a time, with no packs; the package tool there, an installation running.
  writeFile(verdicts, QByteArray::fromStdString(json{{"packs", json::array()}}.dump()));
  // The file is empty: its presence is enough for the note about the missing tool to go away.
  writeFile(home + "/t/native-hip/torch/pimlax_comfy_pip.py", "");
  // The button is disabled here because an installation is running, not because the tool is
  // missing. This fixture has no ComfyUI status, so the node installer must stay away although the
  // lane's sections are shown.
  run = image_pages_test::harness(
      withHome(fixtureWith({{"settings", nodes}, {"installingPackages", true}}), home), dump);
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  QVERIFY2(
      image_pages_test::inOrder(run.lines,
                                {R"(text="まだありません")", QStringLiteral(R"(text="%1")").arg(footer),
                                 R"(text="入れています…")", R"(text="推奨パッケージを入れる" enabled=false)"},
                                why),
      qPrintable(why));
  QVERIFY(run.lines.filter("未収録").isEmpty());
  QVERIFY(run.lines.filter("ComfyNodesSection").isEmpty());

  // The same files with no installation running: the button now takes the click and makes its
  // call, so neither earlier reason for blocking it remains.
  run = image_pages_test::harness(withHome(fixtureWith({{"settings", nodes}}), home),
                                  {"--page", "ImageScreen", "--click", "推奨パッケージを入れる"});
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  QVERIFY2(run.lines.contains("CALL installRecommendedPackages=[]"), qPrintable(run.lines.join('\n')));
}

ZUNOR_QT_TEST(ImageScreenHarnessTest);

// ---- On a store in process (never shown, so it starts no reads).

namespace image_screen_test {

// Goes through the real decoder, so the tests use the same JSON form as the harness fixtures. JSON
// that does not decode gives a default status instead of an error, and a mistake in it shows only
// as a later check that fails.
ImageStatus imageStatusOf(const json& value) {
  auto decoded = ImageStatus::decode(value.dump());
  return decoded.ok() ? decoded.value() : ImageStatus{};
}

// The order matters: the tests below address the R9700 as entry 0 and the W7900 as entry 1.
std::vector<GPUDevice> twoGPUs() {
  auto decoded = GPUDevice::decodeList(
      json::array({gpu("R9700", "pci:1002:7551:0000:03:00.0"), gpu("W7900", "pci:1002:7448:0000:04:00.0")}));
  return decoded.ok() ? decoded.value() : std::vector<GPUDevice>{};
}

// Finds a child by type and, if given, by object name; a null name matches every child of the
// type. The result is null both for no match and for several, so a non-null pointer also proves
// that the widget exists just once.
template <class T>
T* only(QWidget* top, const QString& name = {}) {
  const auto found = top->findChildren<T*>(name);
  return found.size() == 1 ? found.front() : nullptr;
}

}  // namespace image_screen_test

// Builds the screen directly on a test store, so a test can hold on to a widget and see whether it
// survives a change, which a text dump cannot tell. The pattern is to change the store through
// StoreTestAccess, call settle(), then check.
class ImageScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test and each data row. The expectations below are Japanese
  // texts, so the language is set here and does not depend on the machine or on an earlier test.
  void init() {
    kit::setMotionEnabled(false);
    l10n::publishLanguagePreferences({std::string("ja"), {std::string("ja")}});
  }
  void tabContentMadeAnewOnlyOnItsTriggers_data();
  void tabContentMadeAnewOnlyOnItsTriggers();
  void pickShowsTheEngineAndStoresTheTab();
  void pickersKeepTheirLocalChoice();
  void gpuEntriesAndTheEngineList();
  void verdictFileWrittenLaterShowsAtTheNextChange();
  void packageErrorIsMonospaced();
  void ctrlTabStepsTheTabs();
};

// The change names are plain strings that the test compares one by one. A name without a matching
// `if` there would change nothing, and a row that expects no new content would then pass without
// testing anything.
void ImageScreenTest::tabContentMadeAnewOnlyOnItsTriggers_data() {
  QTest::addColumn<QString>("page");
  QTest::addColumn<QString>("change");
  QTest::addColumn<bool>("anew");
  // With SD1.5 shown, none of these may rebuild the engine tab: a rebuild would throw away what
  // the user has chosen in it but not yet applied.
  const QStringList quiet{"message", "job", "gpus", "pick the shown engine", "choose a GPU"};
  for (const auto& change : quiet)
    QTest::addRow("engine, %s", qPrintable(change)) << "engine" << change << false;
  // From sd to torch the engine shown changes, and with it the content.
  QTest::newRow("engine, another phase shows another engine") << "engine"
                                                              << "torch runs" << true;
  QTest::newRow("engine, the status goes") << "engine"
                                           << "no status" << true;
  QTest::newRow("engine, pick another engine") << "engine"
                                               << "pick qwen" << true;
  QTest::newRow("engine, another tab") << "engine"
                                       << "tab use" << true;
  // The guide and the nodes tab do not depend on the phase, so the same change leaves them alone.
  QTest::newRow("use, another phase") << "use"
                                      << "torch runs" << false;
  QTest::newRow("use, a message") << "use"
                                  << "message" << false;
  QTest::newRow("use, the status goes") << "use"
                                        << "no status" << false;
  QTest::newRow("nodes, another phase") << "nodes"
                                        << "torch runs" << false;
  // The same pick is quiet on the engine tab. From the guide it switches tabs, so the content is
  // new.
  QTest::newRow("use, a pick") << "use"
                               << "pick the shown engine" << true;
}

void ImageScreenTest::tabContentMadeAnewOnlyOnItsTriggers() {
  QFETCH(QString, page);
  QFETCH(QString, change);
  QFETCH(bool, anew);
  TestStore store;
  store.settings().setValue("imagePage", page);
  StoreTestAccess(*store).setGpus(twoGPUs());
  // Every row starts with SD1.5 loaded, which makes "sd" the shown engine that the picks below
  // refer to.
  StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "sd"}}));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  // QPointer becomes null when its widget is deleted. A raw pointer could compare equal if the new
  // content were allocated at the old address.
  QPointer<QWidget> before = screen.tabContent();
  QVERIFY(before);
  if (change == "message") StoreTestAccess(*store).setImageMessage("m");
  if (change == "job")
    StoreTestAccess(*store).setImage(
        imageStatusOf({{"phase", "sd"}, {"job", {{"done", false}, {"step", "s"}}}}));
  // Keeps the R9700 and drops the W7900, so the list changes while the shown engine still has its
  // host.
  if (change == "gpus") StoreTestAccess(*store).setGpus({twoGPUs().front()});
  if (change == "torch runs") StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "torch"}}));
  if (change == "no status") StoreTestAccess(*store).setImage(std::nullopt);
  if (change == "pick the shown engine") screen.pick("sd");
  if (change == "pick qwen") screen.pick("qwen");
  // Emits the signal a user's choice gives; setCurrentIndex() would not emit it.
  if (change == "choose a GPU") only<QComboBox>(&screen, "gpu")->activated(1);
  if (change == "tab use") only<kit::SegmentedPicker>(&screen, "imagePage")->segment(1)->click();
  store.settle();
  // Made anew means either that the old widget is already deleted or that it is still alive but no
  // longer the content.
  QCOMPARE(before.isNull() || before != screen.tabContent(), anew);
}

// Starts on the nodes tab, so the pick has to do three things: select the engine, switch the tab
// and store that tab.
void ImageScreenTest::pickShowsTheEngineAndStoresTheTab() {
  TestStore store;
  store.settings().setValue("imagePage", "nodes");
  StoreTestAccess(*store).setGpus(twoGPUs());
  StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "idle"}}));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  QVERIFY(qobject_cast<images::NodesTab*>(screen.tabContent()));
  auto* qwen = only<QPushButton>(&screen, "engine:qwen");
  QVERIFY(qwen);
  qwen->click();
  store.settle();
  QCOMPARE(store.settings().value("imagePage").toString(), QStringLiteral("engine"));
  auto* detail = qobject_cast<images::EngineDetail*>(screen.tabContent());
  QVERIFY(detail);
  QCOMPARE(detail->id(), QStringLiteral("qwen"));
  QCOMPARE(qwen->property("role").toString(), QStringLiteral("selection"));
  // The role must leave the row that is not picked, so only one row looks selected.
  QCOMPARE(only<QPushButton>(&screen, "engine:sd")->property("role").toString(), QString());
  QCOMPARE(only<kit::SegmentedPicker>(&screen, "imagePage")->current(), 0);
  // The row already shown picks again: the engine stays, nothing is made anew.
  QPointer<QWidget> shown = screen.tabContent();
  qwen->click();
  store.settle();
  QCOMPARE(screen.tabContent(), shown.data());
  QCOMPARE(screen.picked(), std::optional<std::string>("qwen"));
}

// The status says c1 is selected while the user has picked c2 without applying it. Job progress
// arrives with the same file list again and again, and must not put the picker back to c1.
void ImageScreenTest::pickersKeepTheirLocalChoice() {
  TestStore store;
  StoreTestAccess(*store).setGpus(twoGPUs());
  const json files{{"files",
                    {{{"sha256", "c1"}, {"name", "ck1"}, {"kind", "checkpoint"}, {"category", "supported"}},
                     {{"sha256", "c2"}, {"name", "ck2"}, {"kind", "checkpoint"}, {"category", "verified"}}}},
                   {"selection", {{"model", "c1"}}}};
  StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "idle"}, {"sd_files", files}}));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  auto* pickers = only<images::SDFilePickers>(&screen);
  QVERIFY(pickers);
  auto* checkpoint = only<QComboBox>(pickers, "checkpoint");
  QVERIFY(checkpoint);
  const int second = checkpoint->findText("ck2");
  QVERIFY(second >= 0);
  // Both calls are needed to act like a user: setCurrentIndex() moves the entry but does not emit
  // activated(), and emitting activated() does not move the entry.
  checkpoint->setCurrentIndex(second);
  checkpoint->activated(second);
  QCOMPARE(pickers->choice().checkpoint, std::optional<std::string>("c2"));
  // Each round has a different step and message, so both are real changes and not repeats of the
  // same status.
  for (const char* step : {"a", "b"}) {
    StoreTestAccess(*store).setImage(
        imageStatusOf({{"phase", "idle"}, {"sd_files", files}, {"job", {{"done", false}, {"step", step}}}}));
    StoreTestAccess(*store).setImageMessage(std::string(step));
    store.settle();
  }
  // Checked before `pickers` is used again: if the widget had been replaced, the old pointer would
  // be dangling, and a failed QCOMPARE leaves the test here.
  QCOMPARE(only<images::SDFilePickers>(&screen), pickers);
  QCOMPARE(pickers->choice().checkpoint, std::optional<std::string>("c2"));
}

void ImageScreenTest::gpuEntriesAndTheEngineList() {
  TestStore store;
  StoreTestAccess(*store).setGpus(twoGPUs());
  // Qwen gets only the W7900, and the engines not named stay on the R9700, so both cards run
  // something and both entries are enabled.
  StoreTestAccess(*store).setImage(
      imageStatusOf({{"phase", "qwen"}, {"engines", {{"qwen-image", {{"devices", {"pci:1002:7448"}}}}}}}));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  auto* combo = only<QComboBox>(&screen, "gpu");
  QVERIFY(combo);
  QCOMPARE(combo->accessibleName(), QStringLiteral("GPU"));
  QCOMPARE(combo->count(), 2);
  // Single entries can be disabled only through the model's items, so the test needs the standard
  // item model behind the combo box.
  auto* model = qobject_cast<QStandardItemModel*>(combo->model());
  QVERIFY(model);
  // Both run an engine: qwen on the W7900, the others on the R9700; qwen's host is the active one.
  QCOMPARE(combo->currentIndex(), 1);
  QVERIFY(model->item(0)->isEnabled() && model->item(1)->isEnabled());
  QCOMPARE(combo->itemData(0).toString(), QStringLiteral("pci:1002:7551:0000:03:00.0"));
  // On the R9700 qwen has no row: nothing is marked loaded and eject waits.
  combo->activated(0);
  store.settle();
  QCOMPARE(screen.gpuID(), std::optional<std::string>("pci:1002:7551:0000:03:00.0"));
  // The phase is still qwen, but the list shows only what the chosen card can run.
  QVERIFY(!only<QPushButton>(&screen, "engine:qwen"));
  QVERIFY(only<QPushButton>(&screen, "engine:sd"));
  auto* eject = only<QToolButton>(&screen, "ejectEngine");
  QVERIFY(!eject->isEnabled());
  QCOMPARE(eject->toolTip(), QStringLiteral("この GPU に読み込まれた画像エンジンはありません"));

  // A device on which no engine runs: the section's header and footer without rows.
  StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "idle"},
                                                  {"engines",
                                                   {{"sd15", {{"devices", {"pci:1002:7448"}}}},
                                                    {"qwen-image", {{"devices", json::array()}}},
                                                    {"torch-comfyui", {{"devices", json::array()}}}}}}));
  store.settle();
  // The R9700 was chosen by hand above, but now no engine runs on it, so the choice gives way to
  // the W7900. The same combo box and items are read as before the change, so they must be updated
  // in place.
  QCOMPARE(combo->currentIndex(), 1);
  QVERIFY(!model->item(0)->isEnabled());
  QCOMPARE(model->item(0)->text(), QStringLiteral("Radeon R9700（画像エンジンに未対応）"));
  // The disabled entry also carries its own text colour, so it looks different from the enabled
  // ones.
  QVERIFY(model->item(0)->data(Qt::ForegroundRole).isValid());
  QVERIFY(only<QPushButton>(&screen, "engine:sd"));
}

void ImageScreenTest::verdictFileWrittenLaterShowsAtTheNextChange() {
  // Declared first, so it is destroyed last: the folder outlives the store and the screen that use
  // its path.
  QTemporaryDir home;
  TestStore store;
  onNodesTab(store, home.path());
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  auto* nodes = qobject_cast<images::NodesTab*>(screen.tabContent());
  QVERIFY(nodes);
  QVERIFY(!only<images::CustomNodePacksSection>(&screen));
  // The read counter separates "looked and found nothing new" from "read again". A store change
  // with no change on disk must not add a read.
  const int reads = nodes->files().reads();
  StoreTestAccess(*store).setImageMessage("x");
  store.settle();
  QCOMPARE(nodes->files().reads(), reads);
  writeFile(home.path() + "/c/custom_nodes_status.json",
            QByteArray::fromStdString(json{{"packs", verdictPacks()}}.dump()));
  // Writing the file tells the screen nothing. The next store change makes it look again, and the
  // message differs from "x" so that this is a change.
  StoreTestAccess(*store).setImageMessage("y");
  store.settle();
  QVERIFY(only<images::CustomNodePacksSection>(&screen));
  // The section is added inside the existing tab; the tab itself is not rebuilt.
  QCOMPARE(screen.tabContent(), nodes);
}

void ImageScreenTest::packageErrorIsMonospaced() {
  QTemporaryDir home;
  TestStore store;
  onNodesTab(store, home.path());
  StoreTestAccess(*store).setPackageError(std::string("tail"));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  QLabel* error = nullptr;
  // The label has no name to search for, so it is found by its exact text.
  for (auto* label : screen.findChildren<QLabel*>())
    if (label->text() == "tail") error = label;
  QVERIFY(error);
  // What the label asks for: which face a machine's fonts then resolve it to is theirs.
  QVERIFY(error->font().fixedPitch());
  // Checks the request, fixed pitch with a monospace hint, rather than the font family.
  QCOMPARE(error->font().styleHint(), QFont::Monospace);
  QCOMPARE(error->property("role").toString(), QStringLiteral("error"));
  QVERIFY(error->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// The tab picker takes the tab widgets' keys, with the focus anywhere in the window.
void ImageScreenTest::ctrlTabStepsTheTabs() {
  TestStore store;
  store.settings().setValue("imagePage", "engine");
  StoreTestAccess(*store).setGpus(twoGPUs());
  StoreTestAccess(*store).setImage(imageStatusOf({{"phase", "idle"}}));
  store.settle();
  RecordingPorts ports;
  images::ImageScreen screen(store->imageModel(), ports);
  // The keys work at window level, so this test has to show its screen and wait until the window
  // is active before it sends any.
  screen.show();
  QApplication::setActiveWindow(&screen);
  QVERIFY(QTest::qWaitForWindowActive(&screen));
  auto* picker = only<kit::SegmentedPicker>(&screen, "imagePage");
  QVERIFY(picker);
  // Each step starts where the last one ended: 0 to 1, 1 to 2, then around the end to 0, and
  // backwards around the start to 2. Ctrl+Shift+Tab arrives as Key_Backtab with Shift still set,
  // so it is a key of its own here.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int tab;
    const char* stored;
  } steps[] = {
      {Qt::Key_Tab, Qt::ControlModifier, 1, "use"},
      {Qt::Key_Tab, Qt::ControlModifier, 2, "nodes"},
      {Qt::Key_Tab, Qt::ControlModifier, 0, "engine"},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 2, "nodes"},
  };
  for (const auto& step : steps) {
    // Sent to the screen and not to the picker, as the picker must react without having the focus.
    QTest::keyClick(&screen, step.key, step.modifiers);
    store.settle();
    QCOMPARE(picker->current(), step.tab);
    QCOMPARE(store.settings().value("imagePage").toString(), QString::fromLatin1(step.stored));
  }
  // The content has to follow the keys as well, not only the picker and the stored value.
  QVERIFY(qobject_cast<images::NodesTab*>(screen.tabContent()));
}

ZUNOR_QT_TEST(ImageScreenTest);

#include "image_screen_test.moc"
