// The image engine page, the engine detail and the SD1.5 files and pickers: through the page
// harness on small fixtures (dumps, recorded calls and desktop requests), and on a store in
// process for what the views keep between refreshes.
#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "harness_run.h"
#include "image_harness.h"
#include "images/engine_detail.h"
#include "images/image_engine_page.h"
#include "images/sd_file_pickers.h"
#include "json_metatype.h"
#include "kit/disclosure_group.h"
#include "kit/motion.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "recording_parts.h"
#include "store/image_state.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace image_pages_test {

using nlohmann::json;

Run harness(const json& fixture, const QStringList& args, const QStringList& environment) {
  return harness_run::runFixture(fixture, args, environment);
}

const json runner{{"python", "/usr/bin/python3"},
                  {"script", "/nonexistent/native-hip/pimlax_daily.py"},
                  {"home", "/nonexistent/daily"},
                  {"metalOnly", false}};

// Only the name and the id vary; the other fields are fixed, so two cards in one fixture differ in
// nothing else.
json gpu(const std::string& name, const std::string& id) {
  return {{"backend", "hip"}, {"connection_epoch", "1"}, {"device_id", id}, {"memory_kind", "VRAM"},
          {"name", name},     {"support", "supported"}};
}

// Members replace whole top-level keys and are not merged into them: a caller that passes "gpus"
// loses both default cards, and one that passes "image" must give the complete status object.
json fixtureWith(const json& members) {
  json fixture{{"cli", runner},
               {"gpus", json::array({gpu("R9700", "pci:1002:7551:0000:03:00.0"),
                                     gpu("W7900", "pci:1002:7448:0000:04:00.0")})}};
  for (const auto& [key, value] : members.items()) fixture[key] = value;
  return fixture;
}

// The port field stays 8188 whatever the url says, so a row that needs them to agree has to pass
// an address with that port.
json comfy(bool running, const std::string& url, const json& launcher = nullptr) {
  json value{{"installs", json::array()}, {"server", {{"url", url}, {"running", running}, {"port", 8188}}}};
  // Without a launcher the key is left out instead of being written as null. The rows below rely
  // on this to tell a server that can be started from one that cannot.
  if (!launcher.is_null()) value["server"]["launcher"] = launcher;
  return value;
}

// Four registered files that cover the categories: ck1 and v1 are usable, while ck2 ("Supported"
// with a capital) and x (an empty category) are expected among the unusable ones. That is where
// the count 2 in the rows' group title comes from, so adding a file here changes those titles. A
// null selection is written as null, but a null loaded part is left out.
json sdFiles(const json& selection, const json& loaded = nullptr) {
  json part{{"files",
             {{{"sha256", "c1"}, {"name", "ck1"}, {"kind", "checkpoint"}, {"category", "supported"}},
              {{"sha256", "c2"},
               {"name", "ck2"},
               {"kind", "checkpoint"},
               {"category", "Supported"},
               {"reasons", {"r1", "r2"}}},
              {{"sha256", "v1"},
               {"name", "v1"},
               {"kind", "vae"},
               {"category", "verified"},
               {"category_text", "確認済み"}},
              {{"sha256", "x"}, {"name", "x"}, {"kind", "checkpoint"}, {"category", ""}}}},
            {"selection", selection}};
  if (!loaded.is_null()) part["loaded"] = loaded;
  return part;
}

const json unregisteredOne{{"files",
                            {{{"kind", "checkpoint"},
                              {"name", "new.safetensors"},
                              {"path", "/p/new.safetensors"},
                              {"bytes", 2147483648.0}}}},
                           {"message", nullptr}};

// A single forward scan: the position never goes back, so a text that appears only before the
// previous match counts as missing. Other lines may stand between matches. An empty wanted list
// passes, and why is written only on failure.
bool inOrder(const QStringList& lines, const QStringList& wanted, QString& why) {
  qsizetype at = 0;
  for (const auto& text : wanted) {
    while (at < lines.size() && !lines[at].contains(text)) ++at;
    // Running off the end means this text was not found after the previous match. The whole output
    // goes into the message, because the harness process is gone by the time the failure is read.
    if (at == lines.size()) {
      why = "missing in order: " + text + "\n" + lines.join('\n');
      return false;
    }
    // A matched line is used up. With lines x, y, x the list {x, x} matches the first and third,
    // while {y, y} fails; two pieces of one line must therefore be written as one wanted text.
    ++at;
  }
  return true;
}

}  // namespace image_pages_test

using namespace image_pages_test;

// Data-driven: Qt Test calls pages once for each row that pages_data adds, and each call starts
// its own harness process, so rows share no state and may be reordered.
class ImagePagesHarnessTest : public QObject {
  Q_OBJECT

 private slots:
  void pages_data();
  void pages();
};

// Each row streams its values in the order of the columns: fixture, args, wanted, unwanted. Wanted
// texts must appear in the order listed; unwanted ones may appear nowhere in the output. Most
// pieces keep the closing quote of an attribute, so that a longer label does not match by
// accident.
void ImagePagesHarnessTest::pages_data() {
  QTest::addColumn<json>("fixture");
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QStringList>("wanted");
  QTest::addColumn<QStringList>("unwanted");

  const json idle{{"phase", "idle"}};
  const json withComfy = comfy(true, "http://127.0.0.1:8188");
  const QStringList dump{"--dump"};

  // No "image" member at all, which is different from an idle status: the page has to say it is
  // still checking and must not offer the SD1.5 files yet.
  QTest::newRow("no status") << fixtureWith({}) << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
                             << QStringList{R"(text="状態を確認中…")", R"(text="画像生成の状態を確認中…")"}
                             << QStringList{R"(text="SD1.5 のファイル")"};
  QTest::newRow("the LLM holds the Radeon")
      << fixtureWith({{"image", {{"phase", "llm"}, {"model", "q3"}}}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(text="未使用（Radeon は LLM 使用中（q3））")"} << QStringList{};
  QTest::newRow("switching") << fixtureWith({{"image", {{"phase", "switching"}}}})
                             << QStringList{"--page", "ImageEnginePage:qwen", "--dump"}
                             << QStringList{R"(text="切替中" role="secondary")"} << QStringList{};
  // While busy, the stop button is still expected to be shown, but disabled.
  QTest::newRow("sd running and busy")
      << fixtureWith({{"image", {{"phase", "sd"}, {"busy", true}}}, {"comfy", withComfy}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(text="使用中" role="ready")", R"(name="eject" text="停止" enabled=false)"}
      << QStringList{};
  // The phase is idle while metal_llm is loading, so the row passes only if the i2p page takes its
  // state from metal_llm and not from the phase.
  QTest::newRow("Mac model loading")
      << fixtureWith({{"image", {{"phase", "idle"}, {"metal_llm", {{"up", false}, {"loading", true}}}}}})
      << QStringList{"--page", "ImageEnginePage:i2p", "--dump"} << QStringList{R"(text="読み込み中…")"}
      << QStringList{};
  // The wanted eject piece ends before any enabled attribute, so it would match a disabled button
  // too; the last unwanted text rules that out. Together they say that a busy status blocks Load
  // but leaves Eject usable. The failed job and the running ComfyUI belong to other pages and must
  // not show here.
  QTest::newRow("Mac model up, busy status, English")
      << fixtureWith({{"image",
                       {{"phase", "idle"},
                        {"busy", true},
                        {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}},
                        {"metal_llm", {{"up", true}}}}},
                      {"comfy", withComfy}})
      << QStringList{"--page", "ImageEnginePage:i2p", "--lang", "en", "--dump"}
      << QStringList{R"(name="eject" text="Eject")", R"(name="load" text="Load" enabled=false)"}
      << QStringList{R"(text="ComfyUI")", R"(text="boom")", R"(name="eject" text="Eject" enabled=false)"};
  QTest::newRow("Mac model record") << fixtureWith(
                                           {{"image", {{"phase", "idle"}, {"metal_llm", {{"up", false}}}}}})
                                    << QStringList{"--page", "ImageEnginePage:i2p", "--dump"}
                                    << QStringList{R"(text="—")", R"(text="ファイル")", R"(text="オフ")",
                                                   R"(text="自動起動")",
                                                   R"(text="自動起動は 設定 › ComfyUI で変更できます。")"}
                                    << QStringList{R"(text="ほかのエンジン")"};
  QTest::newRow("refused on an error")
      << fixtureWith({{"image", {{"phase", "error"}}}})
      << QStringList{"--page", "ImageEnginePage:qwen", "--dump"}
      << QStringList{R"(name="load" text="Radeon で使う" enabled=false)",
                     R"(text="Radeon が異常のため起動できません" role="warning")"}
      << QStringList{};
  // The arguments hold a click and no dump, so the output to match is the recorded calls. The two
  // status loads come first and the engine call last. The fixture has no "comfy" member, and
  // loadComfy is among the calls; the next row has one and forbids that call.
  QTest::newRow("load") << fixtureWith({{"image", idle}})
                        << QStringList{"--page", "ImageEnginePage:qwen", "--click", "Radeon で使う"}
                        << QStringList{R"(CALL loadComfy=[[],30])", R"(CALL loadImage=[30])",
                                       R"(CALL loadEngine=["qwen"])"}
                        << QStringList{};
  QTest::newRow("stop") << fixtureWith({{"image", {{"phase", "qwen"}}}, {"comfy", withComfy}})
                        << QStringList{"--page", "ImageEnginePage:qwen", "--click", "停止"}
                        << QStringList{R"(CALL loadImage=[30])", R"(CALL ejectEngine=["qwen"])"}
                        << QStringList{"loadComfy"};
  // The page lists the engines other than its own, hence no other:qwen. Clicking an entry is a
  // change of selection and shows up as a TRACE line, not as a CALL.
  QTest::newRow("other engines") << fixtureWith({{"image", {{"phase", "torch"}}}})
                                 << QStringList{"--page", "ImageEnginePage:qwen", "--dump", "--click",
                                                "other:torch"}
                                 << QStringList{R"(name="other:sd")",
                                                R"(text="SD1.5")",
                                                R"(name="other:torch")",
                                                R"(text="標準ノード（PyTorch）")",
                                                R"(text="使用中" role="ready")",
                                                R"(TRACE selection="◆image:torch")"}
                                 << QStringList{R"(name="other:qwen")"};
  // Both an action and a message are set, and one line has to choose: the running action wins and
  // the message stays hidden.
  QTest::newRow("detail line: action over message")
      << fixtureWith({{"image", idle}, {"imageAction", "a"}, {"imageMessage", "⚠︎ m"}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"} << QStringList{R"(text="a" role="secondary")"}
      << QStringList{R"(text="⚠︎ m")"};
  // The same message without an action is shown, and its leading sign gives it the warning role. A
  // plain "done" gets the secondary role in a later row.
  QTest::newRow("detail line: a warning message")
      << fixtureWith({{"image", idle}, {"imageMessage", "⚠︎ m"}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(text="⚠︎ m" role="warning")"} << QStringList{};
  // Neither action nor message is set, so the text comes from the job that is done but not ok.
  QTest::newRow("detail line: a failed job")
      << fixtureWith(
             {{"image", {{"phase", "idle"}, {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}}}}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"} << QStringList{R"(text="boom" role="warning")"}
      << QStringList{};
  // A stopped server with an absolute path to a program as launcher: the button starts it instead
  // of opening the address, so the open label must be absent.
  QTest::newRow("start ComfyUI")
      << fixtureWith({{"image", idle}, {"comfy", comfy(false, "http://127.0.0.1:8188", "/bin/true")}})
      << QStringList{"--page", "ImageEnginePage:sd", "--click", "ComfyUI を起動"}
      << QStringList{"START /bin/true"} << QStringList{"ComfyUI を開く"};
  // A file that is no program, and a program named by a relative path: shown, never started.
  for (const char* path : {PIMLAX_PAGES_FIXTURES "/images.json", "bin/true"}) {
    QTest::addRow("a launcher that cannot start: %s", path)
        << fixtureWith({{"image", idle}, {"comfy", comfy(false, "http://127.0.0.1:8188", path)}})
        << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
        << QStringList{R"(text="ComfyUI を起動" enabled=false)"} << QStringList{"START"};
  }
  QTest::newRow("open ComfyUI")
      << fixtureWith({{"image", idle}, {"comfy", withComfy}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump", "--click", "ComfyUI を開く（:8188）"}
      << QStringList{R"(text="ワークフローが別のエンジンを必要とするときは、ComfyUI 側に切り替えボタンが出ます。")",
                     "OPEN http://127.0.0.1:8188"}
      << QStringList{};
  // Stopped and with nothing to start it: the open button stays visible but disabled, in contrast
  // to the start button of the rows with a launcher.
  QTest::newRow("stopped without launcher")
      << fixtureWith({{"image", idle}, {"comfy", comfy(false, "http://127.0.0.1:8188")}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(text="ComfyUI を開く（:8188）" enabled=false)"} << QStringList{};
  // The server counts as running, yet its address is not a web address, so no open button may
  // appear in any state.
  QTest::newRow("a file address") << fixtureWith(
                                         {{"image", idle}, {"comfy", comfy(true, "file:///etc/passwd")}})
                                  << QStringList{"--page", "ImageEnginePage:sd", "--dump"} << QStringList{}
                                  << QStringList{"ComfyUI を開く"};
  // There is no "comfy" member here; the address comes from comfy_url in the image status, and its
  // port 8190 appears in the label.
  QTest::newRow("torch link")
      << fixtureWith({{"image", {{"phase", "torch"}, {"comfy_url", "http://127.0.0.1:8190"}}}})
      << QStringList{"--page", "ImageEnginePage:torch", "--click", "ComfyUI を開く（:8190）"}
      << QStringList{"OPEN http://127.0.0.1:8190"} << QStringList{};
  QTest::newRow("torch link in the detail")
      << fixtureWith(
             {{"image", {{"phase", "torch"}, {"torch", {{"available", true}, {"url", "http://box/comfy"}}}}}})
      << QStringList{"--page", "engine-detail:torch", "--dump"}
      << QStringList{R"(text="どの GPU で動かすか")", R"(text="eGPU で確認済みの量子化形式")",
                     R"(text="int8_tensorwise, fp8_scaled, float8_e4m3fn, nvfp4, convrot_w4a4, asym_w4a8_int8")",
                     R"(text="svdquant は使えません。")", R"(text="ComfyUI を開く（http://box/comfy）")"}
      << QStringList{};
  // The address alone is not enough: with the phase idle instead of torch, the link has to stay
  // away.
  QTest::newRow("no torch link while idle")
      << fixtureWith({{"image", {{"phase", "idle"}, {"comfy_url", "http://127.0.0.1:8190"}}}})
      << QStringList{"--page", "engine-detail:torch", "--dump"} << QStringList{}
      << QStringList{"ComfyUI を開く"};
  // The two unwanted titles belong to the details of sd and torch, so the row also checks that the
  // engines' sections do not mix.
  QTest::newRow("detail of qwen")
      << fixtureWith({{"image", idle}}) << QStringList{"--page", "engine-detail:qwen", "--dump"}
      << QStringList{R"(text="組み込み・Qwen-Image 専用")",
                     R"(text="Radeon R9700（このエンジンが対応している GPU はこれだけです）")",
                     R"(text="GPU に読み込む" tooltip="動いている LLM や別のエンジンは止めて入れ替えます")"}
      << QStringList{"SD1.5 で使うファイル", "どの GPU で動かすか"};
  QTest::newRow("detail of qwen loaded and busy")
      << fixtureWith({{"image", {{"phase", "qwen"}, {"busy", true}}}})
      << QStringList{"--page", "engine-detail:qwen", "--dump"}
      << QStringList{R"(text="読み込み済み" role="ready")", R"(text="GPU から外す" enabled=false)"}
      << QStringList{};
  // The first piece matches the button whether it is enabled or not; what this row pins down is
  // the reason shown after it.
  QTest::newRow("detail refused") << fixtureWith({{"image", {{"phase", "error"}}}})
                                  << QStringList{"--page", "engine-detail:qwen", "--dump"}
                                  << QStringList{R"(text="GPU に読み込む")",
                                                 R"(text="Radeon が異常のため起動できません" role="warning")"}
                                  << QStringList{};
  // Nothing is wanted, so the row rests on the exit code and on the two absent texts.
  QTest::newRow("detail of the Mac model is empty")
      << fixtureWith({{"image", idle}}) << QStringList{"--page", "engine-detail:i2p", "--dump"}
      << QStringList{} << QStringList{"GPU に読み込む", "動かす GPU"};
  // Three dumps in one run, read in order. The first shows the saved choice, ck1 with the built-in
  // VAE, and the file groups. The second, after the choice, shows v1 and the save button. The
  // click then records chooseSD with false, for no restart. The call is only recorded and the
  // status still says null, so the third dump shows the built-in VAE again. The device ids lack
  // the bus address and still have to find the names of both cards.
  QTest::newRow("SD1.5 choose and save")
      << fixtureWith({{"image",
                       {{"phase", "idle"},
                        {"engines", {{"sd15", {{"devices", {"pci:1002:7551", "pci:1002:7448"}}}}}},
                        {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}})}}},
                      {"unregistered", unregisteredOne}})
      << QStringList{"--page", "engine-detail:sd", "--dump", "--choose", "vae=v1",
                     "--dump", "--click",          "保存",   "--dump"}
      << QStringList{R"(text="Radeon R9700、Radeon W7900")",
                     R"(text="SD1.5 で使うファイル")",
                     R"(name="checkpoint" text="ck1")",
                     R"(name="vae" text="checkpoint 内蔵")",
                     R"(text="SD1.5 のファイル")",
                     R"(text="supported")",
                     R"(text="ck1（checkpoint）")",
                     R"(text="確認済み")",
                     R"(text="v1（vae）")",
                     R"(text="未登録のファイル（1）")",
                     R"(text="使えない登録済みファイル（2）")",
                     R"(name="vae" text="v1")",
                     R"(text="保存")",
                     R"(CALL chooseSD=[{"model":"c1","vae":"v1"},false])",
                     R"(name="vae" text="checkpoint 内蔵")"}
      << QStringList{};
  // The reverse of the row above: v1 is saved and the built-in VAE is chosen. The key has to be
  // sent with null; leaving it out would not say that the VAE was cleared.
  QTest::newRow("SD1.5 built-in VAE sends null")
      << fixtureWith(
             {{"image", {{"phase", "idle"}, {"sd_files", sdFiles({{"model", "c1"}, {"vae", "v1"}})}}}})
      << QStringList{"--page", "engine-detail:sd", "--choose", "vae=checkpoint 内蔵", "--click", "保存"}
      << QStringList{R"(CALL chooseSD=[{"model":"c1","vae":null},false])"} << QStringList{};
  // The groups start collapsed, so both are clicked open before the dump that looks for their
  // entries. In the raw string "\n" is a backslash and an n: the harness prints the line break
  // between the two reasons escaped, which keeps the tooltip on one output line.
  QTest::newRow("SD1.5 files: groups opened and register")
      << fixtureWith(
             {{"image", {{"phase", "idle"}, {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}})}}},
              {"unregistered", unregisteredOne},
              {"imageMessage", "⚠︎ x"}})
      << QStringList{"--page",
                     "engine-detail:sd",
                     "--click",
                     "未登録のファイル（1）",
                     "--click",
                     "使えない登録済みファイル（2）",
                     "--dump",
                     "--click",
                     "register:/p/new.safetensors"}
      << QStringList{R"(tooltip="/p/new.safetensors")",
                     R"(text="new.safetensors")",
                     R"(text="checkpoint · 2.0 GiB")",
                     R"(name="register:/p/new.safetensors" text="検査して登録")",
                     R"(tooltip="r1\nr2")",
                     R"(text="ck2（checkpoint）")",
                     R"(text="x（checkpoint）")",
                     R"(text="⚠︎ x" role="warning")",
                     R"(CALL registerSD=["checkpoint","/p/new.safetensors"])"}
      << QStringList{};
  // The "command" member stands for a store that is already at work; the register button is then
  // shown but disabled.
  QTest::newRow("SD1.5 files: register waits for the store")
      << fixtureWith(
             {{"image", {{"phase", "idle"}, {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}})}}},
              {"unregistered", unregisteredOne},
              {"command", "c"}})
      << QStringList{"--page", "engine-detail:sd", "--click", "未登録のファイル（1）", "--dump"}
      << QStringList{R"(text="検査して登録" enabled=false)"} << QStringList{};
  // With an empty list and a message, the message takes the place of the group. The selection is
  // null as well, so the page must also cope with no saved choice.
  QTest::newRow("SD1.5 files: a message instead of files")
      << fixtureWith({{"image", {{"phase", "idle"}, {"sd_files", sdFiles(nullptr)}}},
                      {"unregistered", {{"files", json::array()}, {"message", "m"}}},
                      {"imageMessage", "done"}})
      << QStringList{"--page", "engine-detail:sd", "--dump"}
      << QStringList{R"(text="未登録ファイル：m")", R"(text="done" role="secondary")"} << QStringList{};
  QTest::newRow("no SD1.5 part") << fixtureWith({{"image", idle}})
                                 << QStringList{"--page", "engine-detail:sd", "--dump"}
                                 << QStringList{R"(text="SD1.5")"}
                                 << QStringList{"SD1.5 で使うファイル", "SD1.5 のファイル"};
  // The saved choice has no VAE while the loaded one has v1, and this difference brings up the
  // restart button. Its click sends the saved pair with true, for a restart. The speed choice goes
  // out at once as a call of its own, with nothing but the speed and false. The loaded names A and
  // B are shown joined as "A · B".
  QTest::newRow("SD1.5 running")
      << fixtureWith({{"image",
                       {{"phase", "sd"},
                        {"sd_files",
                         sdFiles({{"model", "c1"}, {"vae", nullptr}},
                                 {{"model", "c1"}, {"vae", "v1"}, {"model_name", "A"}, {"vae_name", "B"}})},
                        {"speed", {{"available", {"quality", "fast"}}}}}}})
      << QStringList{"--page",
                     "ImageEnginePage:sd",
                     "--dump",
                     "--click",
                     "選んだファイルで SD1.5 を再起動",
                     "--choose",
                     "speed=高速（実験的）"}
      << QStringList{R"(text="A · B")",
                     R"(text="読み込み中")",
                     R"(text="選んだファイルで SD1.5 を再起動")",
                     R"(name="speed" text="品質")",
                     R"(CALL chooseSD=[{"model":"c1","vae":null},true])",
                     R"(CALL chooseSD=[{"speed":"fast"},false])"}
      << QStringList{};
  // The loaded VAE differs again, so the restart button is there, but the unfinished job and the
  // action keep it disabled. The checkpoint picker must stay usable, which the unwanted text with
  // enabled=false checks. With a single speed available there is nothing to choose, so no speed
  // picker may appear.
  QTest::newRow("SD1.5 running a job")
      << fixtureWith(
             {{"image",
               {{"phase", "sd"},
                {"job", {{"done", false}}},
                {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}}, {{"model", "c1"}, {"vae", "v1"}})},
                {"speed", {{"available", {"quality"}}}}}},
              {"imageAction", "a"}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(name="checkpoint" text="ck1")",
                     R"(text="選んだファイルで SD1.5 を再起動" enabled=false)"}
      << QStringList{R"(name="checkpoint" text="ck1" enabled=false)", R"(name="speed")"};
  // Two speeds are available, so the picker exists, but the action in progress disables it.
  QTest::newRow("speed disabled during an image action")
      << fixtureWith({{"image",
                       {{"phase", "idle"},
                        {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}})},
                        {"speed", {{"available", {"quality", "fast"}}}}}},
                      {"imageAction", "a"}})
      << QStringList{"--page", "ImageEnginePage:sd", "--dump"}
      << QStringList{R"(name="speed" text="品質" enabled=false)"} << QStringList{};
}

void ImagePagesHarnessTest::pages() {
  QFETCH(json, fixture);
  QFETCH(QStringList, args);
  QFETCH(QStringList, wanted);
  QFETCH(QStringList, unwanted);
  const Run run = harness(fixture, args);
  // Checked before the texts, so that a crash or a hang is reported with the harness's own errors
  // and not as a missing line.
  QVERIFY2(run.code == 0, qPrintable(run.errors));
  QString why;
  QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why));
  for (const auto& text : unwanted) {
    // Looks at the output of the whole run, all dumps and calls together. A text that is right in
    // one dump and wrong in another cannot be listed as unwanted.
    for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }
}

ZUNOR_QT_TEST(ImagePagesHarnessTest);

// ---- On a store in process.

class ImagePickersTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before each test function. The tests find buttons and compare picker texts
  // by their Japanese labels, so the language is set here and does not depend on the machine.
  void init() {
    kit::setMotionEnabled(false);
    l10n::publishLanguagePreferences({std::string("ja"), {std::string("ja")}});
  }
  void localChoiceOutlivesRefreshesAndClearsOnSend();
  void groupsKeepTheirStateUntilTheListingReloads();
  void pageUpdatesInPlace();
};

namespace image_pages_test {

// Goes through JSON text and the decoder, so the tests feed the store what a real status would
// give. A status that fails to decode becomes a default one without any message: a mistake in a
// test's JSON then shows up later, as a widget that is missing or disabled.
ImageStatus decodedStatus(const json& value) {
  auto decoded = ImageStatus::decode(value.dump());
  return decoded.ok() ? decoded.value() : ImageStatus{};
}

// A store whose actions are written down, not carried out: what the pages ask, through `parts`, and
// what the store then does of itself.
struct RecordingImageStore {
  // The order of these members matters. They are built from top to bottom, as settings needs the
  // path from dir and the store keeps a pointer to settings, and destroyed from bottom to top.
  // calls comes first, so it is still there if a hook fires while the store is being destroyed.
  std::vector<std::string> calls;
  QTemporaryDir dir;
  QSettings settings{dir.filePath("defaults.ini"), QSettings::IniFormat};
  std::unique_ptr<store::DailyModel> store;
  std::unique_ptr<store::RecordingParts> parts;
  // Both hooks write into the one list, so calls keeps the true order between what the pages ask
  // through parts and what the store does itself. They capture this, so the object must stay where
  // it was built.
  RecordingImageStore() {
    store::DailyModel::Dependencies deps;
    deps.settings = &settings;
    deps.tickIntervalMs = 0;
    deps.environment = Environment{};
    deps.watchHome = false;
    deps.actionHook = [this](const std::string& name, const json& arguments) { record(name, arguments); };
    store = std::make_unique<store::DailyModel>(std::move(deps), false);
    parts = std::make_unique<store::RecordingParts>(
        *store, [this](const std::string& name, const json& arguments) { record(name, arguments); });
  }
  // An entry reads like chooseSD=[{"model":"c1","vae":"v1"},true]. The JSON library sorts object
  // keys when it writes them, so the expected strings need model before vae whatever order the
  // page used.
  void record(const std::string& name, const json& arguments) {
    calls.push_back(name + "=" + arguments.dump());
  }
  // Lets the store deliver its pending change and then runs the event loop once more for what that
  // delivery posted. Call it after setting state and before looking at widgets. The limit of 20
  // turns keeps a store that never settles from hanging the test; the checks after it fail
  // instead.
  void settle() {
    for (int turn = 0; turn < 20 && store->changePending(); ++turn) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
};

}  // namespace image_pages_test

void ImagePickersTest::localChoiceOutlivesRefreshesAndClearsOnSend() {
  RecordingImageStore s;
  // Saved and loaded files are the same at first, so only the local choice of v1 below can bring
  // up the restart button.
  json status{
      {"phase", "sd"},
      {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}}, {{"model", "c1"}, {"vae", nullptr}})}};
  StoreTestAccess(*s.store).setImage(decodedStatus(status));
  s.settle();
  RecordingPorts ports;
  images::EngineDetail detail(*s.parts, ports, QStringLiteral("sd"));
  // Not placed yet: it waits for its host instead of opening as a window of its own.
  QVERIFY(!detail.isVisible());
  // This pointer is used until the end of the test, so the refreshes must update the picker in
  // place; a rebuilt one would not be the widget checked here.
  auto* vae = detail.findChild<QComboBox*>(QStringLiteral("vae"));
  QVERIFY(vae);
  QCOMPARE(vae->currentText(), QStringLiteral("checkpoint 内蔵"));
  detail.show();
  vae->setCurrentIndex(1);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so it is
  // sent by hand. Index 0 is the built-in VAE and index 1 is v1.
  emit vae->activated(1);
  QCOMPARE(vae->currentText(), QStringLiteral("v1"));
  // The list stays open during the refreshes: refilling or replacing the picker under the user's
  // hand would close it.
  vae->showPopup();
  QVERIFY(vae->view()->isVisible());
  for (int i = 0; i < 10; ++i) {
    // Each refresh brings a changed status: another job step, another message.
    status["job"] = {{"done", true}, {"step", "s" + std::to_string(i)}};
    StoreTestAccess(*s.store).setImage(decodedStatus(status));
    StoreTestAccess(*s.store).setImageMessage("m" + std::to_string(i));
    s.settle();
    // The status still says that no VAE is saved, so v1 can only come from the choice kept in the
    // view.
    QCOMPARE(vae->currentText(), QStringLiteral("v1"));
    QVERIFY(vae->view()->isVisible());
  }
  vae->hidePopup();
  auto buttons = detail.findChildren<QPushButton*>();
  QPushButton* restart = nullptr;
  for (auto* button : buttons) {
    // Asks whether the button is shown within the detail, so a hidden one with the same label is
    // passed over.
    if (button->text() == QStringLiteral("選んだファイルで SD1.5 を再起動") && button->isVisibleTo(&detail))
      restart = button;
  }
  QVERIFY(restart);
  QVERIFY(restart->isEnabled());
  restart->click();
  QCOMPARE(s.calls.back(), std::string(R"(chooseSD=[{"model":"c1","vae":"v1"},true])"));
  // The store did nothing with it: the pickers follow the status again.
  QCOMPARE(vae->currentText(), QStringLiteral("checkpoint 内蔵"));
  // With the local choice gone, the saved files equal the loaded ones again and there is nothing
  // to restart for.
  QVERIFY(!restart->isVisibleTo(&detail));
}

void ImagePickersTest::groupsKeepTheirStateUntilTheListingReloads() {
  RecordingImageStore s;
  StoreTestAccess(*s.store).setImage(
      decodedStatus({{"phase", "idle"}, {"sd_files", sdFiles({{"model", "c1"}, {"vae", nullptr}})}}));
  // Builds an equal listing at each call, so that the reload further down brings back the same
  // file and only the reload itself can explain a collapsed group.
  const auto listing = [] {
    store::DailyModel::UnregisteredFiles files;
    files.files =
        std::vector<UnregisteredFile>{{"checkpoint", "new.safetensors", "/p/new.safetensors", std::nullopt}};
    return files;
  };
  StoreTestAccess(*s.store).setUnregistered(listing());
  s.settle();
  RecordingPorts ports;
  images::EngineDetail detail(*s.parts, ports, QStringLiteral("sd"));
  detail.show();
  // Looks the group up anew each time. The unregistered group is removed and made again during the
  // test, so a pointer kept from before would be left dangling.
  auto group = [&](const char* name) { return detail.findChild<kit::DisclosureGroup*>(QLatin1String(name)); };
  QVERIFY(group("unregistered") && group("unusable"));
  QVERIFY(!group("unregistered")->isExpanded());
  QVERIFY(!group("unusable")->isExpanded());
  group("unregistered")->header()->click();
  group("unusable")->header()->click();
  for (int i = 0; i < 3; ++i) {
    // A changed message refreshes the view but touches neither listing, so both groups have to
    // stay as the user left them.
    StoreTestAccess(*s.store).setImageMessage("m" + std::to_string(i));
    s.settle();
    QVERIFY(group("unregistered")->isExpanded());
    QVERIFY(group("unusable")->isExpanded());
  }
  // The listing reloads: the group goes, and comes back collapsed; the other stays open.
  StoreTestAccess(*s.store).setUnregistered({});
  s.settle();
  // findChild also returns hidden widgets, so null means that the group is no longer part of the
  // detail, not just out of sight.
  QVERIFY(!group("unregistered"));
  StoreTestAccess(*s.store).setUnregistered(listing());
  s.settle();
  QVERIFY(!group("unregistered")->isExpanded());
  QVERIFY(group("unusable")->isExpanded());
}

// The page is built before the store has a status and then follows it through one button pointer:
// disabled without a status, enabled when idle, disabled again during an action. Replacing the
// button on a refresh would break the test, as it would for anyone holding focus on it.
void ImagePickersTest::pageUpdatesInPlace() {
  RecordingImageStore s;
  RecordingPorts ports;
  images::ImageEnginePage page(*s.parts, ports, QStringLiteral("qwen"));
  auto* load = page.findChild<QPushButton*>(QStringLiteral("load"));
  QVERIFY(load);
  QVERIFY(!load->isEnabled());
  StoreTestAccess(*s.store).setImage(decodedStatus({{"phase", "idle"}}));
  s.settle();
  QVERIFY(load->isEnabled());
  StoreTestAccess(*s.store).setImageAction(std::string("a"));
  s.settle();
  QVERIFY(!load->isEnabled());
}

ZUNOR_QT_TEST(ImagePickersTest);

#include "image_pages_test.moc"
