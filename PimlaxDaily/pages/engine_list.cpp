/*
 * Builds the engine list for one chosen GPU: picker entries for all GPUs, then rows for the
 * engines that the chosen one runs. The rows must exist before the search for the running engine,
 * because the eject button and its tooltip follow from the row found there. Without a device there
 * are no rows, so nothing counts as loaded and ejecting is off.
 */
#include "pages/engine_list.h"

#include "image/image_choice.h"
#include "l10n/localized.h"
#include "pages/image_engine_page.h"

namespace pages {

EngineList engineList(const ImageStatus& status, const std::optional<GPUDevice>& device,
                      const std::vector<GPUDevice>& hosts, const std::vector<GPUDevice>& gpus,
                      const std::string& shown, const EngineListFacts& facts) {
  EngineList out;
  out.gpuHeader = l10n::L("利用する GPU");
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const GPUDevice& gpu = gpus[i];
    bool supported = false;
    for (const GPUDevice& host : hosts) supported = supported || host.device_id == gpu.device_id;
    std::string text = gpu.displayName();
    if (!supported) text += l10n::L("（画像エンジンに未対応）");
    out.entries.push_back({gpu.device_id, std::move(text), supported});
    // Only the first match is taken. With GPUs a, b and device b this gives 1; a device that is
    // not among the GPUs leaves -1.
    if (out.current < 0 && device && gpu.device_id == device->device_id) out.current = static_cast<int>(i);
  }

  if (device) {
    for (ImageChoice::Case choice : ImageChoice::allCases()) {
      if (!status.runs(choice, *device)) continue;
      const std::string id(ImageChoice(choice).id());
      out.rows.push_back({id, facts.engineTitle(id), engineKind(id), false, id == shown});
    }
  }
  for (EngineList::Row& row : out.rows) {
    if (facts.engineRunning(row.id)) {
      row.loaded = true;
      out.loaded = row.id;
      // Stopping at the first running engine keeps at most one row marked, in agreement with the
      // single `loaded` id.
      break;
    }
  }

  out.ejectTooltip = out.loaded ? l10n::L("%@ を GPU から外す", facts.engineTitle(*out.loaded))
                                : l10n::L("この GPU に読み込まれた画像エンジンはありません");
  out.ejectEnabled = out.loaded && !facts.imageAction && !facts.command && status.busy != true;
  if (!device) out.noHost = l10n::L("画像エンジンに対応している GPU がつながっていません");

  out.engines = device.has_value();
  out.enginesHeader = l10n::L("GPU に読み込む画像エンジン");
  out.enginesFooter = l10n::L(
      "1 つの GPU に読み込めるのは 1 つだけで、LLM とも同じ GPU を使います。選ぶと右に設定が出ます。");
  return out;
}

}  // namespace pages
