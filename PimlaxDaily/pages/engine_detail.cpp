/*
 * Decides what the detail of one image engine shows: the GPUs able to run it, whether its button
 * loads or ejects, and which engine-specific parts appear. engineDetail parses the id first, then
 * derives the hosts once and uses them for both the GPU row and the load button. The running flag
 * picks the branch, so the loaded text and the load help never appear together.
 */
#include "pages/engine_detail.h"

#include "image/image_choice.h"
#include "l10n/localized.h"

namespace pages {

std::vector<GPUDevice> engineHosts(ImageChoice choice, const ImageStatus& status,
                                   const std::vector<GPUDevice>& gpus) {
  std::vector<GPUDevice> hosts;
  for (const auto& gpu : gpus) {
    if (status.runs(choice, gpu)) hosts.push_back(gpu);
  }
  return hosts;
}

std::string engineHostsText(const std::vector<GPUDevice>& hosts) {
  if (hosts.empty()) return l10n::L("対応している GPU がつながっていません");
  // Each language's own list separator: ", " in English.
  const std::string separator = l10n::L("、");
  std::string text;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The separator goes before each name but the first: hosts A and B read "A, B" in English, and
    // a single host gets none.
    if (i > 0) text += separator;
    text += hosts[i].displayName();
  }
  if (hosts.size() == 1) text += l10n::L("（このエンジンが対応している GPU はこれだけです）");
  return text;
}

std::optional<EngineDetail> engineDetail(const std::string& id, const ImageStatus& status,
                                         const EngineFacts& facts, const std::vector<GPUDevice>& gpus) {
  const std::optional<ImageChoice> choice = ImageChoice::fromId(id);
  if (!choice) return std::nullopt;
  const std::vector<GPUDevice> hosts = engineHosts(*choice, status, gpus);
  // A null pointer and an empty value both reach sdFilesIdle as no text, so the caller may leave
  // either fact unset.
  const bool idle = sdFilesIdle(facts.imageAction ? *facts.imageAction : std::nullopt,
                                facts.command ? *facts.command : std::nullopt);

  EngineDetail detail;
  detail.id = id;
  detail.title = facts.engineTitle(id);
  detail.kind = engineKind(id);
  detail.purpose = enginePurpose(id);
  detail.gpus = engineHostsText(hosts);
  // The first running choice is this one: the store's status has this phase.
  detail.running = facts.engineRunning(id);
  if (detail.running) {
    detail.loaded = l10n::L("読み込み済み");
    detail.button = l10n::L("GPU から外す");
    // Ejecting waits for the store's action and command as well as for the busy flag of the status
    // passed in.
    detail.buttonEnabled = idle && status.busy != true;
  } else {
    detail.button = l10n::L("GPU に読み込む");
    // The store's consent is not enough: with no connected host the button stays off, matching the
    // GPU row's text.
    detail.buttonEnabled = facts.canLoadEngine(id) && !hosts.empty();
    detail.buttonHelp = l10n::L("動いている LLM や別のエンジンは止めて入れ替えます");
    detail.refusal = facts.engineRefusal(id);
  }
  if (facts.imageAction) detail.action = *facts.imageAction;
  detail.sdSections = id == "sd";
  detail.torchSections = id == "torch";
  if (id == "torch" && detail.running) detail.torchLink = torchComfyLink(status);
  return detail;
}

TorchAdvice torchAdvice() {
  return {
      l10n::L("どの GPU で動かすか"),
      l10n::L("小さいモデル（SD1.5 など）は Mac の GPU（MPS）で十分です。量子化した大きいモデルや動画は eGPU "
              "が向いています。"),
      l10n::L("実測（M4 Max の MPS / R9700）：SD1.5 7.2 秒 / 11.6〜13.7 秒、Qwen-Image 2.1 int8 173 秒 / "
              "106〜114 秒。Qwen 2512 W4A4 と MiniMax H3 int8 は MPS では動きません。"),
      l10n::L("eGPU で確認済みの量子化形式"),
      "int8_tensorwise, fp8_scaled, float8_e4m3fn, nvfp4, convrot_w4a4, asym_w4a8_int8",
      l10n::L("svdquant は使えません。")};
}

}  // namespace pages
