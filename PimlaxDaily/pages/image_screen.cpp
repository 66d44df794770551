/*
 * Turns the user's stored picks and the image and ComfyUI status, either of which may be absent,
 * into plain values for the image screen. resolveImageScreen settles the engine to show, then
 * collects the hosts and picks the active one and the device from among them. A stored tab or mode
 * string is read two ways: segmentOf gives its place in the value list, while imageTab and useMode
 * turn it into an enum with a fallback. nowSection, comfyWaiting and useGuide choose the texts.
 * Results depend on the arguments and the current language; the only statics are constant value
 * lists.
 */
#include "pages/image_screen.h"

#include "image/image_choice.h"
#include "l10n/localized.h"
#include "pages/sd_files.h"

namespace pages {
namespace {

// One runnable choice is enough to make a GPU a host, so the loop stops at the first hit.
bool runsSome(const ImageStatus& status, const GPUDevice& gpu) {
  for (ImageChoice::Case choice : ImageChoice::allCases()) {
    if (status.runs(choice, gpu)) return true;
  }
  return false;
}

// Some choice both runs on the GPU and is the engine of the phase.
bool runsPhase(const ImageStatus& status, const GPUDevice& gpu) {
  for (ImageChoice::Case choice : ImageChoice::allCases()) {
    if (ImageChoice(choice).id() == status.phase && status.runs(choice, gpu)) return true;
  }
  return false;
}

}  // namespace

// An explicit pick is taken as it stands, without a check that such an engine exists or runs on
// some GPU.
ImageScreenResolution resolveImageScreen(const std::optional<std::string>& picked,
                                         const std::optional<std::string>& gpuID, const ImageStatus* status,
                                         const std::vector<GPUDevice>& gpus) {
  ImageScreenResolution out;
  if (picked) {
    out.shown = *picked;
  } else {
    // This default stays when there is no status, and also when the phase equals no choice's id,
    // so the screen has an engine to show in either case.
    out.shown = std::string(ImageChoice(ImageChoice::sd).id());
    if (status) {
      for (ImageChoice::Case choice : ImageChoice::allCases()) {
        if (ImageChoice(choice).id() == status->phase) {
          out.shown = std::string(ImageChoice(choice).id());
          break;
        }
      }
    }
  }
  // Hosts can only be found through the status, so without one hosts, active and device stay
  // empty, even when gpuID is set.
  if (!status) return out;
  for (const GPUDevice& gpu : gpus) {
    if (runsSome(*status, gpu)) out.hosts.push_back(gpu);
  }
  for (const GPUDevice& host : out.hosts) {
    if (runsPhase(*status, host)) {
      out.active = host;
      break;
    }
  }
  // A chosen GPU that is no host now is passed over, not forgotten.
  if (gpuID) {
    // The search goes over the hosts and not all GPUs, so a pick that runs no engine now leaves
    // the device unset for the fallbacks below.
    for (const GPUDevice& host : out.hosts) {
      if (host.device_id == *gpuID) {
        out.device = host;
        break;
      }
    }
  }
  // Order of preference is the picked host, the active host, then the first host. With hosts A and
  // B, B active and a pick of C, the device is B; with no active host it is A. It stays empty only
  // when there are no hosts.
  if (!out.device) out.device = out.active;
  if (!out.device && !out.hosts.empty()) out.device = out.hosts.front();
  return out;
}

const std::vector<std::string>& imageTabValues() {
  // The order here must stay that of imageTabLabels, because segmentOf returns a position in this
  // list and the labels are matched to it by place.
  static const std::vector<std::string> values{"engine", "use", "nodes"};
  return values;
}

const std::vector<std::string>& useModeValues() {
  // Kept in the order of useModeLabels for the same reason; "nodes" is at position 2 in both.
  static const std::vector<std::string> values{"browser", "remote", "nodes"};
  return values;
}

int segmentOf(const std::vector<std::string>& values, std::string_view stored) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == stored) return static_cast<int>(i);
  }
  return -1;
}

ImageTab imageTab(std::string_view stored) {
  if (stored == "use") return ImageTab::use;
  if (stored == "nodes") return ImageTab::nodes;
  // "engine" itself is not tested for: it ends here together with unknown and empty strings.
  return ImageTab::engine;
}

UseMode useMode(std::string_view stored) {
  if (stored == "remote") return UseMode::remote;
  if (stored == "nodes") return UseMode::nodes;
  return UseMode::browser;
}

std::vector<std::string> imageTabLabels() {
  return {l10n::L("エンジン"), l10n::L("使い方"), l10n::L("ノードの導入")};
}

std::vector<std::string> useModeLabels() {
  return {l10n::L("ブラウザ"), l10n::L("Comfy Desktop（接続）"), l10n::L("Comfy Desktop（ノード）")};
}

std::optional<std::string> comfyWaiting(const std::optional<ComfyStatus>& comfy,
                                        const std::optional<std::string>& comfyMessage) {
  if (comfy) return std::nullopt;
  // The store's own message may have no row of the text table: it is shown as it came.
  if (comfyMessage) return *comfyMessage;
  return l10n::L("ComfyUI を確認中…");
}

NowSection nowSection(const ImageStatus* status, const std::optional<std::string>& imageAction,
                      const std::optional<std::string>& imageMessage) {
  NowSection out;
  if (!status) {
    out.waiting = imageMessage ? *imageMessage : l10n::L("画像生成の状態を確認中…");
    return out;
  }
  out.title = status->title();
  // An image action, when there is one, takes the place of the status's own detail.
  std::optional<std::string> caption = imageAction ? imageAction : status->detail();
  if (caption) {
    // A failed job turns the caption to the warning tone even when its text does not begin with a
    // warning. The message below goes by its text alone.
    const bool failedJob = status->job && status->job->ok == false;
    out.caption = TextLine{
        *caption, beginsWithWarning(*caption) || failedJob ? ColourRole::warning : ColourRole::secondary};
  }
  // A refusal or result of an image action from anywhere on the screen leaves its trace here.
  if (imageMessage && !(caption && *caption == *imageMessage)) {
    out.message = TextLine{*imageMessage,
                           beginsWithWarning(*imageMessage) ? ColourRole::warning : ColourRole::secondary};
  }
  return out;
}

UseGuide useGuide(std::string_view stored, const std::optional<ComfyStatus>& comfy) {
  UseGuide guide;
  guide.header = l10n::L("どこから使いますか");
  guide.mode = useMode(stored);
  // The switch runs on the resolved mode, not the stored string, so an unknown value gets the
  // browser guide. Only the nodes mode sets a note.
  switch (guide.mode) {
    case UseMode::browser:
      guide.title = l10n::L("ブラウザの zuNOR ComfyUI で使う");
      guide.introduction =
          l10n::L("普通のワークフローが、そのまま GPU に読み込んだエンジンで動きます。いちばん簡単です。");
      guide.steps = {l10n::L("左で、GPU に読み込むエンジンを選ぶ"),
                     l10n::L("左の zuNOR ComfyUI サーバーを起動して、ブラウザで開く")};
      break;
    case UseMode::remote: {
      const std::string address = comfy ? comfy->serverURL : std::string(defaultComfyAddress);
      guide.title = l10n::L("Comfy Desktop から zuNOR ComfyUI につなぐ");
      guide.introduction = l10n::L(
          "Comfy Desktop の画面が zuNOR ComfyUI そのものになり、普通のワークフローがそのまま GPU "
          "で動きます。");
      guide.steps = {l10n::L("左で、GPU に読み込むエンジンを選び、zuNOR ComfyUI サーバーを起動する"),
                     l10n::L("Comfy Desktop でリモートのインストールを追加し、URL に %@ を入れる", address),
                     l10n::L("そのインストールを開く")};
      break;
    }
    case UseMode::nodes:
      guide.title = l10n::L("Comfy Desktop の中で zuNOR ノードを使う");
      guide.introduction = l10n::L(
          "Comfy Desktop の普通のノードは Mac の GPU で動きます。GPU で計算したいところだけ、zuNOR "
          "のノードを使います。");
      guide.steps = {l10n::L("Comfy Desktop に zuNOR ノードを入れる（「ノードの導入」）"),
                     l10n::L("Comfy Desktop を再起動する（ノードは起動時に読み込まれます）"),
                     l10n::L("ワークフローで zuNOR SD1.5 Generate / zuNOR Qwen-Image-2.1 Generate を使う"),
                     l10n::L("ノードに合ったエンジンを、左で GPU に読み込む（ComfyUI の zuNOR "
                             "パネルにも切り替えボタンが出ます）")};
      guide.note = l10n::L(
          "zuNOR Image to Prompt は Radeon を使わず、Mac の GPU（Metal）の "
          "LLM（画像→プロンプト）で動きます。確認済み"
          "の Comfy Desktop は ComfyUI v0.37.4 系です。");
      break;
  }
  return guide;
}

}  // namespace pages
