// The node form, the node section, the ComfyUI pane with its remote servers and the two ComfyUI
// sections: through the page harness on small fixtures (dumps, recorded calls and desktop
// requests), and in process for what the views keep between store changes.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "image_harness.h"
#include "json_metatype.h"
#include "qt_test_registry.h"
#include "settings/comfy_nodes_section.h"
#include "settings/comfy_server_section.h"
#include "settings/node_pane.h"
#include "settings/node_section.h"
#include "store/image_model.h"
#include "store/settings_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace settings_nodes_test {

using nlohmann::json;

// The four base members are written first, then each member of `extra` is set over them, so
// `extra` can add a `cache` or replace `state`. A null member is stored as null here, unlike in
// `comfyWith`.
json node(const std::string& name, const std::string& address, const json& extra = json::object()) {
  json value{{"name", name}, {"address", address}, {"state", "ok"}, {"gpus", 1}};
  for (const auto& [key, member] : extra.items()) value[key] = member;
  return value;
}

// The port is 8188 whatever `url` says, and the port rows below compare typed ports with this
// number. A null `launcher` leaves the key out, so a status without a launcher differs from one
// with an empty path.
json server(bool running, const std::string& url, const json& launcher = nullptr) {
  json value{{"url", url}, {"running", running}, {"port", 8188}};
  if (!launcher.is_null()) value["launcher"] = launcher;
  return value;
}

// The folder is made from the name, "/c/" + name, and the section names its buttons by that
// folder: install "desk" is clicked as `install:/c/desk`. Change the prefix and those rows no
// longer find their buttons.
json install(const std::string& name, const std::string& state, const json& version, bool dedicated = false) {
  json value{{"name", name}, {"custom_nodes", "/c/" + name}, {"node", state}, {"dedicated", dedicated}};
  // Without a version the key is missing, which is the case the "no version" row shows as "ComfyUI
  // ?".
  if (!version.is_null()) value["version"] = version;
  return value;
}

// Builds a ComfyUI status with a running server and an SD bundle, then applies `extra` key by key.
// A member replaces the whole base value and is not merged into it: a row that wants a stopped
// server passes a complete `server(false, ...)`.
json comfyWith(const json& installs, const json& extra = json::object()) {
  json value{{"installs", installs}, {"server", server(true, "http://127.0.0.1:8188")}, {"sd_bundle", "/sd"}};
  // A null member leaves the key out.
  for (const auto& [key, member] : extra.items()) {
    if (member.is_null()) {
      // Erasing a key that is not there does nothing, so a null is allowed for a key the base
      // lacks.
      value.erase(key);
    } else {
      value[key] = member;
    }
  }
  return value;
}

// An SD bundle folder holding the image tool's script, so the store finds a remote tool.
QString bundleWithImageTool(const QTemporaryDir& dir) {
  // The path below the bundle is the one the pane names when it reports the image tool missing, so
  // the two have to stay the same.
  const QString script = dir.filePath(QStringLiteral("native-hip/sdcpp/comfyui/pimlax_image.py"));
  // Opening a file for writing does not create its folders, so they are made first.
  QDir().mkpath(QFileInfo(script).absolutePath());
  QFile file(script);
  if (file.open(QIODevice::WriteOnly)) file.write("# image tool\n");
  // Only the path is returned. The folder goes away with `dir`, so the caller keeps `dir` alive
  // for as long as the path is used.
  return dir.path();
}

}  // namespace settings_nodes_test

using namespace settings_nodes_test;
using image_pages_test::fixtureWith;

// Both tests are tables: a row gives a fixture, the harness arguments, texts that must turn up in
// the given order and texts that no output line may contain. A new case is usually one more row in
// a `_data` method, which Qt Test pairs with the test slot by its name.
class SettingsNodesHarnessTest : public QObject {
  Q_OBJECT

 private slots:
  void pages_data();
  void pages();
  void remoteTool_data();
  void remoteTool();
};

// Arguments act from left to right, so an answer or a folder for a dialog stands before the click
// that opens the dialog, and a `--dump` shows the page as it is at that point.
void SettingsNodesHarnessTest::pages_data() {
  // Qt Test passes columns by their metatype, so `json` has to be declared as one or neither this
  // column nor its `QFETCH` compiles.
  QTest::addColumn<json>("fixture");
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QStringList>("wanted");
  QTest::addColumn<QStringList>("unwanted");

  // The capital H is on purpose: the next row types `host:50443` and must still be told that the
  // address is taken.
  const json n1 = json::array({node("n1", "Host:50443")});
  QTest::newRow("nodes: shown reads the nodes again")
      << fixtureWith({{"nodeStates", n1}}) << QStringList{"--page", "nodes", "--dump"}
      << QStringList{"CALL loadGPUs=[false,30]", R"(text="未選択")",
                     R"(name="addNode" text="接続を確認して追加" enabled=false)"}
      << QStringList{};
  // The typed name is a new one, so the match comes from the address alone, compared without
  // regard to case. The warning names the listed node `n1`, not the typed `x`.
  QTest::newRow("nodes: the address in another case is registered")
      << fixtureWith({{"nodeStates", n1}})
      << QStringList{"--page", "nodes",  "--choose-folder",    "/b",    "--click", "選択…", "--type",
                     "name=x", "--type", "address=host:50443", "--dump"}
      << QStringList{R"(text="n1 として追加済みです" role="warning")",
                     R"(name="addNode" text="接続を確認して追加" enabled=false)"}
      << QStringList{};
  // No address is typed, so the disabled button proves nothing about the name. The unwanted text
  // does: `N1` must not count as the registered `n1`.
  QTest::newRow("nodes: a name in another case is not")
      << fixtureWith({{"nodeStates", n1}})
      << QStringList{"--page", "nodes",  "--choose-folder", "/b",    "--click",
                     "選択…",  "--type", "name=N1",         "--dump"}
      << QStringList{R"(name="addNode" text="接続を確認して追加" enabled=false)"} << QStringList{"追加済み"};
  // The chooser starts below the home folder that `pages` sets, hence /home/tester in the wanted
  // text. The call takes a list of commands, each a list of arguments, which is why the brackets
  // are doubled.
  QTest::newRow("nodes: choose and add")
      << fixtureWith({{"nodeStates", n1}})
      << QStringList{"--page", "nodes",   "--choose-folder", "/b",          "--click", "選択…",
                     "--type", "name=n2", "--type",          "address=h:1", "--click", "接続を確認して追加"}
      << QStringList{"CHOOSE /home/tester/.config/zunor-rpc-node/client | 選択",
                     R"(CALL node=[["--add","n2","--address","h:1","--bundle","/b"]])"}
      << QStringList{};
  // Name and address are filled in and the chooser is opened without a `--choose-folder`, so the
  // folder is the one thing missing and it stays at 未選択.
  QTest::newRow("nodes: without a folder the button stays disabled")
      << fixtureWith({{"nodeStates", n1}})
      << QStringList{"--page",  "nodes",  "--click",     "選択…", "--type",
                     "name=n2", "--type", "address=h:1", "--dump"}
      << QStringList{R"(text="未選択")", R"(name="addNode" text="接続を確認して追加" enabled=false)"}
      << QStringList{"CALL node="};
  QTest::newRow("nodes: the node error, red")
      << fixtureWith({{"nodeStates", n1}, {"nodeError", "保存できません"}})
      << QStringList{"--page", "nodes", "--dump"} << QStringList{R"(text="保存できません" role="error")"}
      << QStringList{};

  // The sizes are whole or half GiB of 1073741824 bytes: 3221225472 is 3.0, 1610612736 is 1.5 and
  // 536870912 is 0.5. The two entries add up to 2.0, so a heading of 3.0 shows that it comes from
  // the cache's own `bytes` and not from a sum of the rows. No limit is given, hence 上限なし.
  json cached = node("n1", "h:50443",
                     {{"cache",
                       {{"bytes", 3221225472.0},
                        {"models", {{{"model", "m1"}, {"files", 2}, {"bytes", 1610612736.0}}}},
                        {"unattributed", {{"files", 3}, {"bytes", 536870912.0}}}}}});
  // The release belongs to `n1`, the node whose section the rows open, and its `unconfirmed` text
  // "r" ends the warning they look for.
  const json pending{{"health", "healthy"}, {"pending_releases", {{{"node", "n1"}, {"unconfirmed", "r"}}}}};
  // The button of the unattributed entry is named `trash:` with nothing after the colon, and its
  // command carries `--cache-scope unattributed` where a model's carries `--cache-model`. The
  // fixture has no pending release, so the recheck button must be absent.
  QTest::newRow("node section: cache rows and the unattributed delete")
      << fixtureWith({{"nodeStates", {cached}}})
      << QStringList{"--page",           "node-section:n1", "--dump", "--answer",
                     "キャッシュを削除", "--click",         "trash:"}
      << QStringList{R"(text="ネットワークノード n1")",
                     R"(text="キャッシュ 3.0 GiB（上限なし）")",
                     R"(text="m1")",
                     R"(text="1.5 GiB")",
                     R"(text="モデル不明")",
                     R"(text="0.5 GiB")",
                     "DIALOG n1: モデル不明 のキャッシュを削除しますか？ | ノードの rpc-server "
                     "が保存した重みのファイルを消します（他のモデルも使うファイルは残します）。次に読み込む"
                     "ときは重みをネット"
                     "ワークで送り直します。貸出中は削除できません。 | キャッシュを削除, キャンセル",
                     R"(CALL node=[["--cache-delete","n1","--cache-scope","unattributed"]])"}
      << QStringList{"返却を再確認"};
  QTest::newRow("node section: a model's delete")
      << fixtureWith({{"nodeStates", {cached}}})
      << QStringList{"--page", "node-section:n1", "--answer", "キャッシュを削除", "--click", "trash:m1"}
      << QStringList{R"(CALL node=[["--cache-delete","n1","--cache-model","m1"]])"} << QStringList{};
  // Without an `--answer` the dialog counts as cancelled: it is still recorded, but no node
  // command may follow.
  QTest::newRow("node section: a cancelled delete sends nothing")
      << fixtureWith({{"nodeStates", {cached}}})
      << QStringList{"--page", "node-section:n1", "--click", "trash:m1"}
      << QStringList{"DIALOG n1: m1 のキャッシュを削除しますか？"} << QStringList{"CALL node="};
  // The recheck command names no node, although it is pressed in the section of one.
  QTest::newRow("node section: pending release and recheck")
      << fixtureWith({{"nodeStates", n1}, {"status", pending}, {"nodeError", "保存できません"}})
      << QStringList{"--page", "node-section:n1", "--dump", "--click", "返却を再確認"}
      << QStringList{R"(text="未確認（そのノードへの Load は再確認まで止まります）：r" role="warning")",
                     R"(text="保存できません" role="error")", R"(CALL node=[["--recheck-release"]])"}
      << QStringList{};
  // The same error as in the row before, now without the pending release: this section must then
  // leave it out.
  QTest::newRow("node section: the node error only beside a pending release")
      << fixtureWith({{"nodeStates", n1}, {"nodeError", "保存できません"}})
      << QStringList{"--page", "node-section:n1", "--dump"} << QStringList{R"(text="ネットワークノード n1")"}
      << QStringList{"保存できません", "返却を再確認"};
  // A running command disables the recheck, the cache delete and the removal, which would change
  // something. Reading the state again stays possible, and the click at the end proves it by its
  // call.
  QTest::newRow("node section: busy store")
      << fixtureWith({{"nodeStates", {cached}}, {"status", pending}, {"command", "Load"}})
      << QStringList{"--page", "node-section:n1", "--dump", "--click", "状態を更新"}
      << QStringList{R"(text="返却を再確認" enabled=false)",
                     R"(name="trash:m1" tooltip="キャッシュを削除" enabled=false)",
                     R"(name="removeNode" text="ノードを削除" enabled=false)", "CALL loadGPUs=[false,30]"}
      << QStringList{};
  QTest::newRow("node section: remove")
      << fixtureWith({{"nodeStates", n1}})
      << QStringList{"--page", "node-section:n1", "--answer", "削除", "--click", "ノードを削除"}
      << QStringList{"DIALOG n1 を削除しますか？", R"(CALL node=[["--remove","n1"]])"} << QStringList{};

  // Unwanted texts match as parts of a line, so the bare "CALL" forbids every recorded call,
  // whichever it is.
  QTest::newRow("pane: off shows only the first section and loads nothing")
      << fixtureWith({{"comfyEnabled", false}}) << QStringList{"--page", "settings:comfyui", "--dump"}
      << QStringList{R"(text="有効")"} << QStringList{"CALL", "画像生成を開く", "リモート ComfyUI サーバー"};
  // The wanted texts are checked in order, so this also fixes that the ComfyUI status is asked for
  // before the remote servers.
  QTest::newRow("pane: on loads ComfyUI, then the remote servers")
      << fixtureWith({}) << QStringList{"--page", "settings:comfyui"}
      << QStringList{"CALL loadComfy=[[],30]", "CALL loadRemoteComfy=[]"} << QStringList{};
  // Switching the feature off while the image page is shown must also leave that page, so the
  // second trace follows the first.
  QTest::newRow("pane: switching off")
      << fixtureWith({{"showImages", true}})
      << QStringList{"--page", "settings:comfyui", "--click", "comfyEnabled"}
      << QStringList{"TRACE comfyEnabled=false", "TRACE showImages=false"} << QStringList{};
  QTest::newRow("pane: open images") << fixtureWith({})
                                     << QStringList{"--page", "settings:comfyui", "--click", "画像生成を開く"}
                                     << QStringList{"TRACE showImages=true", "WINDOW main"} << QStringList{};
  // The selection is set before the image page is left and the main window is asked for last. The
  // order of the wanted texts holds this sequence.
  QTest::newRow("pane: open the image-to-prompt page")
      << fixtureWith({{"showImages", true}, {"image", {{"phase", "idle"}, {"metal_llm", {{"up", false}}}}}})
      << QStringList{"--page", "settings:comfyui", "--click", "状態・Load 設定を開く"}
      << QStringList{R"(TRACE selection="◆image:i2p")", "TRACE showImages=false", "WINDOW main"}
      << QStringList{};
  // `metal_llm` has no autostart member, which reads as off, so the click asks for "on". The
  // second dump still shows it unchecked: the call is only recorded, and the switch follows the
  // reported status rather than the press.
  QTest::newRow("pane: autostart absent reads off and switches on")
      << fixtureWith({{"image", {{"phase", "idle"}, {"metal_llm", {{"up", false}}}}}})
      << QStringList{"--page", "settings:comfyui", "--dump", "--click", "autostart", "--dump"}
      << QStringList{R"(name="autostart" checked=false)",
                     R"(CALL imageCommand=["自動起動をオン",["metal","autostart","on"]])",
                     R"(name="autostart" checked=false)"}
      << QStringList{};
  QTest::newRow("pane: an image action disables autostart")
      << fixtureWith({{"image", {{"phase", "idle"}, {"metal_llm", {{"up", false}}}}}, {"imageAction", "x"}})
      << QStringList{"--page", "settings:comfyui", "--dump"}
      << QStringList{R"(name="autostart" enabled=false checked=false)"} << QStringList{};
  // The null takes `sd_bundle` out of the status. The pane then gives a message for each of the
  // two uses of the image tool, and the form for adding a server is left out.
  QTest::newRow("pane: no image status, no image tool")
      << fixtureWith({{"comfy", comfyWith(json::array(), {{"sd_bundle", nullptr}})}})
      << QStringList{"--page", "settings:comfyui", "--dump"}
      << QStringList{R"(text="有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py が見つからないため、リモート ComfyUI を操作できません。")",
                     R"(text="有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py がありません（SD bundle の更新が必要です）")"}
      << QStringList{"newId", R"(text="追加")"};

  // One install for each state. `cap` is spelled "Active" with a capital: states are compared
  // exactly, so it must be shown as not installed and offer only the install button.
  const json installs =
      json::array({install("act", "active", "0.35.1"), install("oth", "other", "0.35.1"),
                   install("unm", "unmanaged", "0.35.1"), install("cap", "Active", "0.35.1")});
  // `act` can only be removed, `oth` can be removed or updated, `unm` has neither button because
  // it is not managed here, and `cap` can only be installed. The unwanted names check the buttons
  // left out.
  QTest::newRow("nodes section: states and buttons")
      << fixtureWith({{"comfy", comfyWith(installs)}}) << QStringList{"--page", "comfy-nodes", "--dump"}
      << QStringList{R"(text="インストール済み（有効な SD bundle）" role="ready")",
                     R"(name="remove:/c/act" text="外す")",
                     R"(text="別の bundle を指しています")",
                     R"(name="remove:/c/oth" text="外す")",
                     R"(name="install:/c/oth" text="更新")",
                     R"(text="zuNOR 管理外の pimlax_sd があります（変更しません）")",
                     R"(text="未インストール")",
                     R"(name="install:/c/cap" text="インストール")"}
      << QStringList{"install:/c/act", "remove:/c/unm", "install:/c/unm", "remove:/c/cap"};
  // This status gives no `min_version`, so the message falls back to 0.35.0. An unknown version
  // does not meet it, and install is disabled although an SD bundle is there.
  QTest::newRow("nodes section: no version")
      << fixtureWith({{"comfy", comfyWith(json::array({install("old", "none", nullptr)}))}})
      << QStringList{"--page", "comfy-nodes", "--dump"}
      << QStringList{R"(text="ComfyUI ?・/c/old")",
                     R"(text="zuNOR ノードは ComfyUI 0.35.0 以降が必要です" role="warning")",
                     R"(name="install:/c/old" text="インストール" enabled=false)"}
      << QStringList{};
  // Versions are compared number by number: 10 is above 9, so 0.35.10 meets 0.35.9, while a
  // comparison as text would put "0.35.10" first and refuse it. With `dedicated-only` the install
  // is sent without a dialog.
  QTest::newRow("nodes section: 0.35.10 against 0.35.9, dedicated-only installs at once")
      << fixtureWith({{"comfy", comfyWith(json::array({install("new", "none", "0.35.10")}),
                                          {{"min_version", "0.35.9"}, {"takeover", "dedicated-only"}})}})
      << QStringList{"--page", "comfy-nodes", "--click", "install:/c/new"}
      << QStringList{R"(CALL loadComfy=[["--install","/c/new"],30])"}
      << QStringList{"DIALOG", "以降が必要です"};
  // 0.36.0 is new enough, so the missing bundle is what disables the button.
  QTest::newRow("nodes section: no SD bundle disables install")
      << fixtureWith({{"comfy",
                       comfyWith(json::array({install("new", "none", "0.36.0")}), {{"sd_bundle", nullptr}})}})
      << QStringList{"--page", "comfy-nodes", "--dump"}
      << QStringList{R"(name="install:/c/new" text="インストール" enabled=false)"} << QStringList{};
  // The status has no `takeover` member and the install is not a dedicated one, so the press has
  // to ask first.
  QTest::newRow("nodes section: a takeover install asks; cancelled, nothing")
      << fixtureWith({{"comfy", comfyWith(json::array({install("desk", "none", "0.36.0")}))}})
      << QStringList{"--page", "comfy-nodes", "--click", "install:/c/desk"}
      << QStringList{"DIALOG desk に zuNOR ノードを入れますか？"} << QStringList{"CALL"};
  QTest::newRow("nodes section: a takeover install, confirmed")
      << fixtureWith({{"comfy", comfyWith(json::array({install("desk", "none", "0.36.0")}))}})
      << QStringList{"--page", "comfy-nodes", "--answer", "入れる", "--click", "install:/c/desk"}
      << QStringList{"DIALOG desk に zuNOR ノードを入れますか？",
                     R"(CALL loadComfy=[["--install","/c/desk"],30])"}
      << QStringList{};
  // The install is dedicated, and removal asks even so.
  QTest::newRow("nodes section: remove always asks")
      << fixtureWith({{"comfy", comfyWith(json::array({install("ded", "active", "0.36.0", true)}))}})
      << QStringList{"--page", "comfy-nodes", "--answer", "外す", "--click", "remove:/c/ded"}
      << QStringList{"DIALOG ded から zuNOR ノードを外しますか？",
                     R"(CALL loadComfy=[["--remove","/c/ded"],30])"}
      << QStringList{};

  // An idle image status, shared by the rows that need one to be present, such as the restart.
  const json quiet{{"phase", "idle"}};
  // The page is dumped before and after 8188 is typed. Typing the port the status already reports
  // is no change, so save stays disabled both times.
  QTest::newRow("server: the status port, save disabled, also after typing it")
      << fixtureWith({{"comfy", comfyWith(json::array())}, {"image", quiet}})
      << QStringList{"--page", "comfy-server", "--dump", "--type", "port=8188", "--dump"}
      << QStringList{R"(name="port" text="8188")", R"(text="保存" enabled=false)",
                     R"(name="port" text="8188")", R"(text="保存" enabled=false)"}
      << QStringList{};
  // 70000 is above 65535, the highest port there is. The section neither clamps nor refuses it:
  // the text goes into the command as typed.
  QTest::newRow("server: a port out of range is sent as typed")
      << fixtureWith({{"comfy", comfyWith(json::array())}})
      << QStringList{"--page", "comfy-server", "--type", "port=70000", "--click", "保存"}
      << QStringList{R"(CALL loadComfy=[["--port","70000"],30])"} << QStringList{};
  // A launcher is started as a program, recorded as START, and does not go through a store action,
  // which would be recorded as CALL.
  QTest::newRow("server: stopped, launcher started directly")
      << fixtureWith(
             {{"comfy", comfyWith(json::array(), {{"server", server(false, "http://h:8188", "/bin/true")}})}})
      << QStringList{"--page", "comfy-server", "--click", "起動"} << QStringList{"START /bin/true"}
      << QStringList{};
  // A plain file of the source tree: /etc/hostname is executable on some machines.
  QTest::newRow("server: a launcher that is no program is never started")
      << fixtureWith({{"comfy",
                       comfyWith(json::array(), {{"server", server(false, "http://h:8188",
                                                                   PIMLAX_PAGES_FIXTURES "/images.json")}})}})
      << QStringList{"--page", "comfy-server", "--dump"} << QStringList{R"(text="起動" enabled=false)"}
      << QStringList{"START"};
  QTest::newRow("server: open in the browser")
      << fixtureWith({{"comfy", comfyWith(json::array())}})
      << QStringList{"--page", "comfy-server", "--click", "ブラウザで開く"}
      << QStringList{"OPEN http://127.0.0.1:8188"} << QStringList{};
  // No text is wanted here, so the row rests on the unwanted OPEN: an address with the file scheme
  // must not reach the desktop, even while the server is reported as running.
  QTest::newRow("server: a file address opens nothing")
      << fixtureWith({{"comfy", comfyWith(json::array(), {{"server", server(true, "file:///etc/passwd")}})}})
      << QStringList{"--page", "comfy-server", "--click", "ブラウザで開く"} << QStringList{}
      << QStringList{"OPEN"};
  // The server is running, so the missing image status is the reason for the disabled button. The
  // next row adds an idle one and the press goes through.
  QTest::newRow("server: restart needs an image status")
      << fixtureWith({{"comfy", comfyWith(json::array())}}) << QStringList{"--page", "comfy-server", "--dump"}
      << QStringList{R"(text="再起動" tooltip="キューが空で、Radeon が切替中・処理中でないときだけ再起動します" enabled=false)"}
      << QStringList{};
  // The restart is sent as an image command, while the port and the node installs go through
  // `loadComfy`.
  QTest::newRow("server: restart while running and quiet")
      << fixtureWith({{"comfy", comfyWith(json::array())}, {"image", quiet}})
      << QStringList{"--page", "comfy-server", "--click", "再起動"}
      << QStringList{R"(CALL imageCommand=["ComfyUI を再起動",["comfyui","restart"]])"} << QStringList{};
  // The fixture holds no ComfyUI status at all. The section must then stay empty instead of
  // showing a form with default values.
  QTest::newRow("server: empty without a status")
      << fixtureWith({}) << QStringList{"--page", "comfy-server", "--dump"} << QStringList{}
      << QStringList{"保存", "zuNOR ノード"};
  QTest::newRow("nodes: empty without a status")
      << fixtureWith({}) << QStringList{"--page", "comfy-nodes", "--dump"} << QStringList{}
      << QStringList{"保存", "zuNOR ノード"};
}

// Runs the harness once for the row and checks the exit code first, since missing texts mean
// little after a failed run.
void SettingsNodesHarnessTest::pages() {
  QFETCH(json, fixture);
  QFETCH(QStringList, args);
  QFETCH(QStringList, wanted);
  QFETCH(QStringList, unwanted);
  // A fixed home folder keeps the chooser's start folder the same on every machine, as the "choose
  // and add" row expects it.
  const auto run = image_pages_test::harness(fixture, args, {QStringLiteral("HOME=/home/tester")});
  QVERIFY2(run.code == 0, qPrintable(run.errors + run.lines.join('\n')));
  QString why;
  // `why` is filled by the check and becomes the failure message, so it has to be declared before
  // the call.
  QVERIFY2(image_pages_test::inOrder(run.lines, wanted, why), qPrintable(why));
  // Each unwanted text is looked for in each line, before and after any click, so a text that may
  // appear at one moment of the run cannot be listed here.
  for (const auto& text : unwanted)
    for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
}

// The remote section with a remote tool: the store finds the image tool's script in the SD bundle
// the ComfyUI status names.
void SettingsNodesHarnessTest::remoteTool_data() {
  // These are members for the top level of the fixture, not a whole fixture: the bundle folder
  // exists only once the test runs, so `remoteTool` builds the rest itself.
  QTest::addColumn<json>("members");
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QStringList>("wanted");
  QTest::addColumn<QStringList>("unwanted");
  // The first server has an empty `error` and the second has none. Neither may lead to an empty
  // red line, which the "states, jobs and cancel" row forbids. The second one's `timeout` state is
  // shown as an error all the same.
  const json servers = json::array({{{"id", "s1"},
                                     {"name", "Lan"},
                                     {"url", "http://h:8188"},
                                     {"state", "busy"},
                                     {"running", {"j1"}},
                                     {"pending", json::array()},
                                     {"error", ""}},
                                    {{"id", "s2"},
                                     {"name", "Far"},
                                     {"url", "http://f:8188"},
                                     {"state", "timeout"},
                                     {"running", json::array()},
                                     {"pending", json::array()}}});
  // The blanks around the id are kept in the call, and the two fields left alone are sent as empty
  // strings. The dump comes after the click, so the unwanted texts prove that the fields were
  // emptied.
  QTest::newRow("add sends the texts as typed and empties the fields")
      << json::object() << QStringList{"--page",       "settings:comfyui", "--type",
                                       "newId= lan1 ", "--type",           "newUrl=http://h:8188",
                                       "--click",      "remoteAdd",        "--dump"}
      << QStringList{R"(CALL addRemoteComfy=[" lan1 ","http://h:8188","",""])", R"(name="newId")"}
      << QStringList{R"(text=" lan1 ")", R"(text="http://h:8188")"};
  // The address is filled in, so the id is what keeps the button disabled: for this check blanks
  // count as no text, although an id that is accepted is sent with its blanks.
  QTest::newRow("an id of blanks keeps add disabled")
      << json::object() << QStringList{"--page", "settings:comfyui",     "--type", "newId=   ",
                                       "--type", "newUrl=http://h:8188", "--dump"}
      << QStringList{R"(name="remoteAdd" text="追加" enabled=false)"} << QStringList{};
  // A cancel button is named by server and job, `cancel:s1:j1`. The text with "(s1)" needs the `x`
  // delimiter, because its closing parenthesis and quote would otherwise end the raw string early.
  QTest::newRow("states, jobs and cancel")
      << json{{"remoteComfyServers", servers}}
      << QStringList{"--page", "settings:comfyui", "--dump", "--click", "cancel:s1:j1"}
      << QStringList{R"(text="Lan")",
                     R"x(text="(s1)")x",
                     R"(text="実行中" role="ready")",
                     R"(text="実行中ジョブ: j1")",
                     R"(text="タイムアウト" role="error")",
                     R"(CALL runRemoteComfyMutation=[["remote","cancel","s1","j1"]])"}
      << QStringList{R"(text="" role="error")"};
  QTest::newRow("remove") << json{{"remoteComfyServers", servers}}
                          << QStringList{"--page", "settings:comfyui", "--click", "remove:s2"}
                          << QStringList{R"(CALL runRemoteComfyMutation=[["remote","remove","s2"]])"}
                          << QStringList{};
  // An error that is present but empty is not the same as no error: the line with the sign still
  // appears, with nothing after it.
  QTest::newRow("an empty error still shows the sign")
      << json{{"remoteComfyError", ""}} << QStringList{"--page", "settings:comfyui", "--dump"}
      << QStringList{R"(text="⚠︎ " role="error")",
                     R"(text="登録済みのリモート ComfyUI サーバーはありません。")"}
      << QStringList{};
  // Both fields are filled in, so the add button would be enabled if the store were not busy.
  QTest::newRow("busy disables every button")
      << json{{"remoteComfyServers", servers}, {"remoteComfyBusy", true}}
      << QStringList{"--page", "settings:comfyui", "--type", "newId=a", "--type", "newUrl=b", "--dump"}
      << QStringList{R"(name="remove:s1" text="削除" enabled=false)",
                     R"(name="cancel:s1:j1" text="取消" enabled=false)",
                     R"(name="remoteRefresh" text="更新" enabled=false)",
                     R"(name="remoteAdd" text="追加" enabled=false)"}
      << QStringList{};
}

// Works as `pages` does, but on a bundle folder that really exists, since the remote section looks
// for the script on disk.
void SettingsNodesHarnessTest::remoteTool() {
  QFETCH(json, members);
  QFETCH(QStringList, args);
  QFETCH(QStringList, wanted);
  QFETCH(QStringList, unwanted);
  // Declared before the run and kept to the end of the test: the folder is deleted with this
  // object, and the harness has to find the script in it.
  QTemporaryDir bundle;
  json fixture = fixtureWith(
      {{"comfy", comfyWith(json::array(), {{"sd_bundle", bundleWithImageTool(bundle).toStdString()}})}});
  // The row's members are set last and on the top level, so they would replace a member of the
  // same name, the `comfy` status included.
  for (const auto& [key, value] : members.items()) fixture[key] = value;
  const auto run = image_pages_test::harness(fixture, args);
  QVERIFY2(run.code == 0, qPrintable(run.errors + run.lines.join('\n')));
  QString why;
  QVERIFY2(image_pages_test::inOrder(run.lines, wanted, why), qPrintable(why));
  for (const auto& text : unwanted)
    for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
}

ZUNOR_QT_TEST(SettingsNodesHarnessTest);

// What the views keep across store changes, on a store in process.
class SettingsNodesWidgetTest : public QObject {
  Q_OBJECT

 private slots:
  void typedNodeFieldsSurviveStoreChanges();
  void typedPortSurvivesStatusChanges();
  void confirmationsEndAbsent_data();
  void confirmationsEndAbsent();
};

// Follows one form from complete, to refused by a change in the store, to a cancelled chooser. The
// same form object is used throughout, since the typed texts live in its fields.
void SettingsNodesWidgetTest::typedNodeFieldsSurviveStoreChanges() {
  TestStore store;
  RecordingPorts ports;
  settings::NodesPane pane(store->settingsModel(), ports);
  // The chooser's answer is set before it is opened, because `chooseBundle` takes it during the
  // call.
  ports.folder = QStringLiteral("/b");
  pane.chooseBundle();
  pane.findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("n2"));
  pane.findChild<QLineEdit*>(QStringLiteral("address"))->setText(QStringLiteral("h:1"));
  auto* add = pane.findChild<QPushButton*>(QStringLiteral("addNode"));
  // Checks the starting point: folder, name and address are enough, so the later refusal can come
  // only from the new list.
  QVERIFY(add->isEnabled());
  // The store lists the node: the same form now says so and refuses.
  auto listed = NodeState::decodeList(json::array({node("n2", "H:1")}));
  QVERIFY(listed.ok());
  // The store takes the list at once, and `settle` lets it tell the pane. Without that step the
  // checks below could still see the form as it was before.
  StoreTestAccess(*store).setNodeStates(listed.value());
  store.settle();
  QCOMPARE(pane.findChild<QLineEdit*>(QStringLiteral("name"))->text(), QStringLiteral("n2"));
  // `add` was found before the change and is read again here, so the pane has to update its button
  // and must not replace it.
  QVERIFY(!add->isEnabled());
  // A cancelled chooser keeps the folder.
  ports.folder.reset();
  pane.chooseBundle();
  // With no folder given the chooser counts as cancelled, and the earlier "/b" has to remain
  // instead of being cleared.
  QCOMPARE(pane.bundle(), std::optional<std::string>("/b"));
}

// Takes the port field through three cases: a status that differs from the typed port, one that
// agrees with it, and text that is no number.
void SettingsNodesWidgetTest::typedPortSurvivesStatusChanges() {
  TestStore store;
  RecordingPorts ports;
  auto comfy = ComfyStatus::decode(comfyWith(json::array()).dump());
  QVERIFY(comfy);
  settings::ComfyServerSection section(store->imageModel(), ports, *comfy);
  auto* field = section.findChild<QLineEdit*>(QStringLiteral("port"));
  QCOMPARE(field->text(), QStringLiteral("8188"));
  field->setText(QStringLiteral("9090"));
  // `setText` does not send `editingFinished`, which Qt sends on Return or when the field loses
  // focus. The section takes the port over on that signal, so the test sends it by hand.
  emit field->editingFinished();
  QCOMPARE(section.port(), std::optional<std::int64_t>(9090));
  ComfyStatus moved = *comfy;
  moved.port = 8200;
  // The status moves from 8188 to 8200 while 9090 is typed and not saved. A refresh that copied
  // the status into the field would lose the typed port.
  section.refresh(moved);
  QCOMPARE(field->text(), QStringLiteral("9090"));
  // Once the status reports the typed port, saving has nothing to do.
  moved.port = 9090;
  section.refresh(moved);
  QPushButton* save = nullptr;
  for (auto* button : section.findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("保存")) save = button;
  // The typed 9090 now equals the reported one. The pointer is checked first because the search
  // above leaves it null when no button has that text.
  QVERIFY(save && !save->isEnabled());
  // Text that is not a whole number leaves the port as it was.
  field->setText(QString());
  // An empty field is the simplest text that is no number. The port keeps 9090, the last one
  // accepted, and does not become empty or 0.
  emit field->editingFinished();
  QCOMPARE(section.port(), std::optional<std::int64_t>(9090));
}

// The answer is the position of the dialog's button: 0 confirms and 1 cancels. Each action is
// tried both ways, since the section has to forget the question in either case.
void SettingsNodesWidgetTest::confirmationsEndAbsent_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<int>("answer");
  QTest::newRow("install confirmed") << "install:/c/desk" << 0;
  QTest::newRow("install cancelled") << "install:/c/desk" << 1;
  QTest::newRow("remove confirmed") << "remove:/c/act" << 0;
  QTest::newRow("remove cancelled") << "remove:/c/act" << 1;
}

void SettingsNodesWidgetTest::confirmationsEndAbsent() {
  QFETCH(QString, button);
  QFETCH(int, answer);
  TestStore store;
  RecordingPorts ports;
  // The answer is queued before the click because the dialog is answered while `click` runs, and
  // the checks follow directly after it.
  ports.answers.push_back(answer);
  // 0.36.0 is new enough and a bundle is named, so both buttons can be pressed. Without a
  // `takeover` member the install asks as well as the removal.
  auto comfy = ComfyStatus::decode(
      comfyWith(json::array({install("desk", "none", "0.36.0"), install("act", "active", "0.36.0")})).dump());
  QVERIFY(comfy);
  settings::ComfyNodesSection section(store->imageModel(), ports, *comfy);
  auto* clicked = section.findChild<QPushButton*>(button);
  QVERIFY(clicked);
  clicked->click();
  // Exactly one request reaches the ports, the dialog itself. What a confirmed press asks for goes
  // to the store and is not counted here.
  QCOMPARE(ports.calls.size(), 1);
  QVERIFY(ports.calls[0].startsWith(QStringLiteral("DIALOG ")));
  // Both are checked whichever button was pressed. An install left standing as the one being asked
  // about would outlive its dialog.
  QVERIFY(!section.installing());
  QVERIFY(!section.removing());
}

ZUNOR_QT_TEST(SettingsNodesWidgetTest);

#include "settings_nodes_test.moc"
