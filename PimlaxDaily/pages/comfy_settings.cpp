/*
 * Turns the state of ComfyUI and of the image engine into plain values for the views: texts,
 * colour roles, enabled flags and the argument lists of commands. Each result is built from the
 * arguments alone, so the functions share no state and need no order of calls. A view starts with
 * its switches off and its optional texts unset, and the code fills in what the given state
 * allows. No command runs here.
 */
#include "pages/comfy_settings.h"

#include "l10n/localized.h"
#include "records/texts.h"
#include "unicode/blanks.h"

namespace pages {

ComfyPaneView comfyPane(bool comfyEnabled, const std::optional<ImageStatus>& image,
                        const std::optional<ComfyStatus>& comfy,
                        const std::optional<std::string>& imageMessage, bool imageTool,
                        const std::optional<std::string>& imageAction,
                        const std::optional<std::string>& command) {
  ComfyPaneView view;
  view.sections = comfyEnabled;
  if (!comfyEnabled) return view;
  // A status that carries `metalLlm` gives the controls. A status without it leaves the section at
  // `none`, even when `comfy` is known; the text is only for the time when no image status exists.
  if (image && image->metalLlm) {
    view.imageToPrompt = ComfyPaneView::ImageToPrompt::controls;
    view.autostartOn = image->metalLlm->autostart.value_or(false);
    view.autostartEnabled = !imageAction && !command;
  } else if (!image && comfy) {
    view.imageToPrompt = ComfyPaneView::ImageToPrompt::text;
    // The message handed in outranks the missing tool, and the checking text is left for when
    // neither applies.
    if (imageMessage)
      view.text = *imageMessage;
    else if (!imageTool)
      view.text = l10n::L(
          "有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py がありません（SD bundle "
          "の更新が必要です）");
    else
      view.text = l10n::L("状態を確認中…");
  }
  return view;
}

std::string autostartTitle(bool on) {
  return l10n::L("自動起動を%@", on ? l10n::L("オン") : l10n::L("オフ"));
}

RemoteSectionView remoteSection(bool tool, const std::optional<std::string>& error,
                                const std::vector<RemoteComfyServer>& servers, bool busy,
                                const std::string& newId, const std::string& newUrl) {
  RemoteSectionView view;
  // Without the tool the early return leaves the list empty, the buttons off and even a given
  // `error` unshown.
  if (!tool) {
    view.missingTool = l10n::L(
        "有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py "
        "が見つからないため、リモート ComfyUI を操作できません。");
    return view;
  }
  if (error) view.error = "⚠︎ " + *error;
  if (servers.empty()) view.empty = l10n::L("登録済みのリモート ComfyUI サーバーはありません。");
  for (const auto& server : servers) {
    RemoteSectionView::Server shown;
    shown.id = server.id;
    shown.name = server.name;
    shown.idText = "(" + server.id + ")";
    shown.state = server.stateLabel();
    shown.stateTone = server.isHealthy() ? ColourRole::ready : ColourRole::error;
    shown.url = server.url;
    // An empty error string counts as no error, so the row gets no blank line.
    if (server.error && !server.error->empty()) shown.error = server.error;
    for (const auto& job : server.running) shown.jobs.push_back({job, l10n::L("実行中ジョブ: %@", job)});
    for (const auto& job : server.pending) shown.jobs.push_back({job, l10n::L("待機中ジョブ: %@", job)});
    view.servers.push_back(std::move(shown));
  }
  view.buttonsEnabled = !busy;
  // Both fields need more than blanks: an id of "a" with a URL of two spaces keeps adding off. The
  // trimmed texts serve this test only.
  view.addEnabled = !busy && !unicode::trimBlanks(newId).empty() && !unicode::trimBlanks(newUrl).empty();
  return view;
}

std::string comfyNodeState(const ComfyStatus::Install& install) {
  if (install.node == "active") return l10n::L("インストール済み（有効な SD bundle）");
  if (install.node == "other") return l10n::L("別の bundle を指しています");
  if (install.node == "unmanaged") return l10n::L("zuNOR 管理外の pimlax_sd があります（変更しません）");
  // Any other value of `node`, an empty one included, reads as not installed.
  return l10n::L("未インストール");
}

ComfyNodesView comfyNodes(const ComfyStatus& comfy, const std::optional<std::string>& comfyMessage) {
  ComfyNodesView view;
  view.header = l10n::L("zuNOR ノード（pimlax_sd）");
  for (const auto& install : comfy.installs) {
    ComfyNodeRow row;
    row.customNodes = install.customNodes;
    row.name = install.name;
    row.detail = l10n::L("ComfyUI %@・%@", install.version.value_or("?"), install.customNodes);
    row.state = comfyNodeState(install);
    row.stateTone = install.node == "active" ? ColourRole::ready : ColourRole::secondary;
    const bool supported = install.supported(comfy.minVersion);
    if (!supported)
      row.versionWarning = l10n::L("zuNOR ノードは ComfyUI %@ 以降が必要です", comfy.minVersion);
    // Together with the next condition: "active" offers removal only, "other" removal and update,
    // "unmanaged" neither, and any other value installation only.
    row.remove = install.node == "active" || install.node == "other";
    if (install.node != "unmanaged" && install.node != "active")
      row.install = install.node == "other" ? l10n::L("更新") : l10n::L("インストール");
    // Computed for each row whether or not `install` is set, so an "active" row can have it true
    // with no install label. Test `install` first.
    row.installEnabled = supported && comfy.sdBundle.has_value();
    // Asks first only when the install is not dedicated and `takeoverEverywhere` is set; a
    // dedicated one never asks.
    row.installAsks = !install.dedicated && comfy.takeoverEverywhere;
    view.rows.push_back(std::move(row));
  }
  if (comfy.installs.empty())
    view.none = l10n::L(
        "ComfyUI のインストールが見つかりません。ComfyUI（Comfy Desktop "
        "など）を入れると、ここに並び、zuNOR ノードを入れられます。");
  view.message = comfyMessage;
  view.footer = l10n::L(
      "ノードは有効な SD bundle を指すリンクとして入ります。変更後は ComfyUI "
      "の再起動が必要です（キューが空のときに）。");
  return view;
}

ComfyDialog installNodeDialog(const std::string& installName) {
  return {l10n::L("%@ に zuNOR ノードを入れますか？", installName),
          l10n::L("このインスタンスは zuNOR 専用サーバーではありません。") +
              l10n::L("今の zuNOR ノードは、入れたサーバーの標準 workflow を Radeon "
                      "に回し、それ以外のノードを含む生成を拒否するため、このインスタンスでの Metal "
                      "の通常生成が使えなくなります。"),
          l10n::L("入れる")};
}

ComfyDialog removeNodeFromInstallDialog(const std::string& installName) {
  return {l10n::L("%@ から zuNOR ノードを外しますか？", installName),
          l10n::L("その ComfyUI では zuNOR（Radeon）での生成が使えなくなります。再起動後に反映されます。"),
          l10n::L("外す")};
}

// The install is named by its `customNodes` value, the same one that identifies the row, and not
// by its display name.
std::vector<std::string> installNodeArguments(const ComfyStatus::Install& install) {
  return {"--install", install.customNodes};
}

std::vector<std::string> removeNodeFromInstallArguments(const ComfyStatus::Install& install) {
  return {"--remove", install.customNodes};
}

ComfyServerView comfyServer(const ComfyStatus& comfy, const std::optional<std::int64_t>& typedPort,
                            const std::optional<ImageStatus>& image,
                            const std::optional<std::string>& imageAction,
                            const std::function<bool(const std::string&)>& canStart) {
  ComfyServerView view;
  view.urlLabel = comfy.serverURL;
  view.state = comfy.serverRunning ? l10n::L("稼働中") : l10n::L("停止中");
  // An untouched field shows the current port and keeps saving off. With port 8000, typing 8000
  // still keeps it off, while 8001 turns it on.
  view.portText = records::decimal(typedPort.value_or(comfy.port));
  view.saveEnabled = typedPort && *typedPort != comfy.port;
  view.browserEnabled = comfy.serverRunning;
  // `browserEnabled` follows the running state alone, so this can stay none while that is true,
  // when `webAddress` finds no address in the server URL.
  if (comfy.serverRunning)
    if (auto web = webAddress(comfy.serverURL)) view.browserURL = web->url;
  // The order of the tests matters: the launcher must be set before it is dereferenced, and
  // calling an empty `std::function` would throw. An unset `canStart` therefore means the server
  // cannot be started.
  view.startEnabled = !comfy.serverRunning && comfy.launcher && canStart && canStart(*comfy.launcher);
  // An image status that is not known yet keeps restart off, as does one that is not quiet.
  view.restartEnabled = comfy.serverRunning && !imageAction && image && image->quiet();
  view.note = l10n::L("次のサーバー起動から反映されます（1024–65535、使用中は不可）。") +
              l10n::L(
                  "Comfy Desktop の \"eGPU\" など、このサーバーにつないでいるクライアントの URL "
                  "も合わせて変更してください。");
  return view;
}

std::vector<std::string> portArguments(std::int64_t port) { return {"--port", records::decimal(port)}; }

}  // namespace pages
