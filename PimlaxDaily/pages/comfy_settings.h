#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comfy/comfy_status.h"
#include "image/image_status.h"
#include "image/remote_comfy.h"
#include "pages/image_engine_page.h"

// The ComfyUI pane of the settings window, its remote server section, and the two ComfyUI
// sections the image screen embeds, decided without a screen.
namespace pages {

struct ComfyDialog {
  std::string title;
  std::string message;
  std::string action;
  friend bool operator==(const ComfyDialog&, const ComfyDialog&) = default;
};

// ---- The pane.

struct ComfyPaneView {
  bool sections = false;  // the remote section, the images row and the image-to-prompt section
  enum class ImageToPrompt { none, controls, text } imageToPrompt = ImageToPrompt::none;
  bool autostartOn = false;
  bool autostartEnabled = false;
  std::string text;  // ImageToPrompt::text
  friend bool operator==(const ComfyPaneView&, const ComfyPaneView&) = default;
};

ComfyPaneView comfyPane(bool comfyEnabled, const std::optional<ImageStatus>& image,
                        const std::optional<ComfyStatus>& comfy,
                        const std::optional<std::string>& imageMessage, bool imageTool,
                        const std::optional<std::string>& imageAction,
                        const std::optional<std::string>& command);

// The image command's title for the switch: "自動起動を" with "オン" or "オフ".
std::string autostartTitle(bool on);

// ---- The remote servers.

struct RemoteSectionView {
  struct Job {
    std::string id;
    std::string text;  // "実行中ジョブ: j1" or "待機中ジョブ: j1"
    friend bool operator==(const Job&, const Job&) = default;
  };
  struct Server {
    std::string id;
    std::string name;
    std::string idText;  // "(id)"
    std::string state;
    ColourRole stateTone = ColourRole::error;
    std::string url;
    std::optional<std::string> error;
    std::vector<Job> jobs;  // the running, then the waiting
    friend bool operator==(const Server&, const Server&) = default;
  };
  std::optional<std::string> missingTool;  // alone, without list, fields or buttons
  std::optional<std::string> error;        // "⚠︎ " and the store's error
  std::optional<std::string> empty;
  std::vector<Server> servers;
  bool buttonsEnabled = false;  // remove, cancel and refresh
  bool addEnabled = false;
  friend bool operator==(const RemoteSectionView&, const RemoteSectionView&) = default;
};

RemoteSectionView remoteSection(bool tool, const std::optional<std::string>& error,
                                const std::vector<RemoteComfyServer>& servers, bool busy,
                                const std::string& newId, const std::string& newUrl);

// ---- The custom node in each install.

std::string comfyNodeState(const ComfyStatus::Install& install);

struct ComfyNodeRow {
  std::string customNodes;  // identity
  std::string name;
  std::string detail;  // "ComfyUI <version or ?>・<custom_nodes>"
  std::string state;
  ColourRole stateTone = ColourRole::secondary;
  std::optional<std::string> versionWarning;  // orange
  bool remove = false;
  std::optional<std::string> install;  // "更新" or "インストール"
  bool installEnabled = false;
  bool installAsks = false;  // the click opens the install dialog first
  friend bool operator==(const ComfyNodeRow&, const ComfyNodeRow&) = default;
};

struct ComfyNodesView {
  std::string header;
  std::vector<ComfyNodeRow> rows;
  std::optional<std::string> none;     // no install found: what to do, in place of the rows
  std::optional<std::string> message;  // orange
  std::string footer;
  friend bool operator==(const ComfyNodesView&, const ComfyNodesView&) = default;
};

ComfyNodesView comfyNodes(const ComfyStatus& comfy, const std::optional<std::string>& comfyMessage);

ComfyDialog installNodeDialog(const std::string& installName);
ComfyDialog removeNodeFromInstallDialog(const std::string& installName);
std::vector<std::string> installNodeArguments(const ComfyStatus::Install& install);
std::vector<std::string> removeNodeFromInstallArguments(const ComfyStatus::Install& install);

// ---- The dedicated server.

struct ComfyServerView {
  std::string urlLabel;  // the address itself
  std::string state;     // "稼働中" or "停止中"
  std::string portText;
  bool saveEnabled = false;
  bool browserEnabled = false;
  std::optional<std::string> browserURL;  // only a web address: http or https with a host
  bool startEnabled = false;
  bool restartEnabled = false;
  std::string note;
  friend bool operator==(const ComfyServerView&, const ComfyServerView&) = default;
};

// `typedPort` none until the field is edited; `canStart` tells whether the launcher may be started
// directly (an absolute path of a regular executable file).
ComfyServerView comfyServer(const ComfyStatus& comfy, const std::optional<std::int64_t>& typedPort,
                            const std::optional<ImageStatus>& image,
                            const std::optional<std::string>& imageAction,
                            const std::function<bool(const std::string&)>& canStart);

std::vector<std::string> portArguments(std::int64_t port);

}  // namespace pages
