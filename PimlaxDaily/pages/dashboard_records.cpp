/*
 * Builds the dashboard's bars from plain facts and arranges them for drawing. dashboardWorkloads
 * lists the external GPU's model first, then image engines, then what runs on the Mac;
 * dashboardPreview appends an edited item, and dashboardSlots puts image work last and adds the
 * empty slots. The label and the endpoint of a bar are worked out on request from its flags, so a
 * caller may still set faulted, unknown or editing after the bar is made. Device lookups return
 * pointers into the caller's list, valid only while that list is unchanged.
 */
#include "pages/dashboard_records.h"

#include <algorithm>

#include "image/image_choice.h"
#include "image/image_status.h"
#include "l10n/localized.h"
#include "pages/selection.h"
#include "records/texts.h"
#include "status/metal_state.h"
#include "unicode/shown_names.h"

namespace pages {

namespace {

std::string layersLabel(std::int64_t layers) { return l10n::L("%@ 層", records::decimal(layers)); }

// The status's external GPU, else the first "hip" one.
const GPUDevice* externalGPU(const std::vector<GPUDevice>& devices, const std::optional<std::string>& pci) {
  if (const GPUDevice* named = deviceAtPCI(devices, pci)) return named;
  return firstOfBackend(devices, "hip");
}

DashboardWorkload workload(WorkloadId id, DashboardWorkload::Kind kind, std::string title, bool loading,
                           std::optional<std::string> endpoint, std::vector<DashboardWorkload::Edge> edges) {
  DashboardWorkload w;
  w.id = std::move(id);
  w.kind = kind;
  // A model's id or title from the status may hold what would reorder or blank the bar.
  w.title = unicode::shownAsHeld(title);
  w.loading = loading;
  w.endpoint = std::move(endpoint);
  w.edges = std::move(edges);
  return w;
}

// One unlabelled edge for work that sits wholly on a single GPU. Without a device the bar is still
// listed, only with no edge.
std::vector<DashboardWorkload::Edge> wholeEdgeTo(const GPUDevice* device) {
  if (!device) return {};
  return {{device->device_id, std::nullopt, 1.0}};
}

}  // namespace

const GPUDevice* deviceAtPCI(const std::vector<GPUDevice>& devices, const std::optional<std::string>& pci) {
  if (!pci) return nullptr;
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
  };
  // Both sides are lowered, and only the start has to match: "0000:0A:00.0" finds a device whose
  // id begins with "pci:0000:0a:00.0", whatever follows it.
  const std::string prefix = "pci:" + lower(*pci);
  for (const GPUDevice& device : devices)
    if (lower(device.device_id).starts_with(prefix)) return &device;
  return nullptr;
}

// With several devices of one backend, the order of the list decides.
const GPUDevice* firstOfBackend(const std::vector<GPUDevice>& devices, std::string_view backend) {
  for (const GPUDevice& device : devices)
    if (device.backend == backend) return &device;
  return nullptr;
}

// The order of the tests is the rule: a bar that is both faulted and loading reads as faulted, and
// an unknown one never reads as loading or running.
std::string DashboardWorkload::statusLabel() const {
  if (editing) return l10n::L("プレビュー");
  if (faulted) return l10n::L("異常保持中");
  // Neither loading nor running is claimed for a state nobody can confirm.
  if (unknown) return l10n::L("状態不明");
  if (loading) return l10n::L("読み込み中");
  // A missing endpoint matters only for a language model; the other kinds count as running without
  // one.
  if (kind != Kind::llm || endpoint) return l10n::L("稼働中");
  return l10n::L("API 未接続");
}

std::optional<std::string> DashboardWorkload::availableEndpoint() const {
  // Withholds the address in states where the API may not answer, although the endpoint field
  // keeps it.
  if (loading || faulted || editing || unknown) return std::nullopt;
  return endpoint;
}

std::string_view wireName(DashboardWorkload::Kind kind) {
  switch (kind) {
    case DashboardWorkload::Kind::llm:
      return "llm";
    case DashboardWorkload::Kind::image:
      return "image";
    case DashboardWorkload::Kind::i2p:
      return "i2p";
  }
  // Reached only by a value outside the enum, as each kind returns above.
  return "llm";
}

std::optional<DashboardWorkload::Kind> workloadKind(std::string_view raw) {
  // Searches through wireName, so each spelling is written once. A new kind has to be added to
  // this list as well, or its name will not be read back.
  for (auto kind :
       {DashboardWorkload::Kind::llm, DashboardWorkload::Kind::image, DashboardWorkload::Kind::i2p})
    if (wireName(kind) == raw) return kind;
  return std::nullopt;
}

std::vector<DashboardWorkload> dashboardWorkloads(const WorkloadFacts& f) {
  using Kind = DashboardWorkload::Kind;
  const GPUDevice* egpu = externalGPU(f.devices, f.egpuPCI);
  const GPUDevice* mac = firstOfBackend(f.devices, "metal");
  std::vector<DashboardWorkload> out;

  if (f.llmModel) {
    const std::int64_t n = f.amdLayers.value_or(0);
    // A total below 1 is treated like a missing one for the share, so the division below never
    // meets zero.
    const bool totalMissing = !f.totalLayers || *f.totalLayers < 1;
    const std::int64_t total = f.totalLayers.value_or(0);
    std::vector<DashboardWorkload::Edge> edges;
    if (egpu) {
      if (n < 1) {
        edges.push_back({egpu->device_id, l10n::L("全層"), 1.0});
      } else {
        std::optional<double> share;
        // With 24 of 32 layers the external GPU gets 0.75 and the Mac, further down, 8 layers and
        // 0.25. A count above the total, such as 40 of 32, is held at 1.0, and the Mac then gets
        // no edge because the rest is negative.
        if (!totalMissing) share = std::min(double(n) / double(total), 1.0);
        edges.push_back({egpu->device_id, layersLabel(n), share});
      }
    }
    if (n >= 1 && mac) {
      // Without a total the rest cannot be counted, so the edge to the Mac carries a general label
      // and no share.
      if (!f.totalLayers) {
        edges.push_back({mac->device_id, l10n::L("残りの層"), std::nullopt});
      } else if (total - n > 0) {
        // A total below 1 with layers on the external GPU cannot leave a rest.
        edges.push_back({mac->device_id, layersLabel(total - n), 1.0 - double(n) / double(total)});
      }
    }
    DashboardWorkload llm =
        workload(WorkloadId::of(Selection::model(*f.llmModel)), Kind::llm, f.llmTitle.value_or(*f.llmModel),
                 f.llmLoading, f.llmAPI, std::move(edges));
    llm.faulted = f.llmFaulted;
    out.push_back(std::move(llm));
  }

  if (f.image) {
    // A phase that names no engine adds no bar.
    if (auto choice = ImageChoice::fromId(f.image->phase)) {
      out.push_back(workload(WorkloadId::of(Selection::image(f.image->phase)), Kind::image, choice->title(),
                             false, f.image->comfyUrl, wholeEdgeTo(egpu)));
    }
  }
  // Skipped when the engine being loaded is already the image status's phase, which would list the
  // same id twice.
  if (f.imageLoading && !(f.image && f.image->phase == *f.imageLoading)) {
    if (auto choice = ImageChoice::fromId(*f.imageLoading))
      out.push_back(workload(WorkloadId::of(Selection::image(*f.imageLoading)), Kind::image, choice->title(),
                             true, std::nullopt, wholeEdgeTo(egpu)));
  }

  const MetalState metalState = metalStateOf(f.metalState);
  // A Metal model that is ready or loading takes the Mac's place in the list: the early return
  // keeps the image-to-prompt bar out. In other states that bar may still follow.
  if (f.metalModel && (metalState == MetalState::ready || metalState == MetalState::loading)) {
    out.push_back(workload(WorkloadId::of(Selection::model(*f.metalModel)), Kind::llm,
                           f.metalTitle.value_or(*f.metalModel), metalState == MetalState::loading,
                           f.metalAPI, wholeEdgeTo(mac)));
    return out;
  }

  if (f.image && f.image->metalLlm && (f.image->metalLlm->up || f.image->metalLlm->loading.value_or(false))) {
    // Being up wins over loading: the bar reads as loading only while the service is not up.
    out.push_back(workload(WorkloadId::of(Selection::image("i2p")), Kind::i2p,
                           l10n::L("画像→プロンプト（Mac GPU）"), !f.image->metalLlm->up, f.metalAPI,
                           wholeEdgeTo(mac)));
  }
  return out;
}

// Arranges the list as language models and other work, the LLM slot, then images, keeping the
// given order within each group. The ComfyUI controls go on the first image bar, or on a stub made
// to hold them.
std::vector<DashboardWorkload> dashboardSlots(std::vector<DashboardWorkload> workloads,
                                              const std::vector<DashboardWorkload::Item>& engines,
                                              const std::vector<DashboardWorkload::Item>& macLLM,
                                              const std::optional<std::string>& openComfy,
                                              const std::optional<std::string>& startComfy,
                                              const std::optional<std::string>& comfyGPU) {
  using Kind = DashboardWorkload::Kind;
  DashboardWorkload llmSlot = workload(WorkloadId::llmSlot(), Kind::llm, "LLM", false, std::nullopt, {});
  llmSlot.stub = true;
  for (const auto& item : macLLM) {
    bool shown = std::any_of(workloads.begin(), workloads.end(),
                             [&](const auto& w) { return w.id.token() == item.id; });
    // A Mac model that already has a bar is not offered again in the slot.
    if (!shown) llmSlot.items.push_back(item);
  }

  std::vector<DashboardWorkload> out;
  for (const auto& w : workloads)
    if (w.kind != Kind::image) out.push_back(w);
  out.push_back(std::move(llmSlot));
  const std::size_t slotAt = out.size() - 1;
  for (const auto& w : workloads)
    if (w.kind == Kind::image) out.push_back(w);

  // Kept as an index, not an iterator, because the insertion below may move the vector's storage.
  std::size_t target = 0;
  auto firstImage = std::find_if(out.begin(), out.end(), [](const auto& w) { return w.kind == Kind::image; });
  if (firstImage == out.end()) {
    DashboardWorkload comfySlot =
        workload(WorkloadId::comfySlot(), Kind::image, "ComfyUI", false, std::nullopt, {});
    comfySlot.stub = true;
    // With two language models the LLM slot is at 2 and the ComfyUI slot goes in at 3.
    out.insert(out.begin() + std::ptrdiff_t(slotAt + 1), std::move(comfySlot));
    target = slotAt + 1;
  } else {
    target = std::size_t(firstImage - out.begin());
  }

  DashboardWorkload& t = out[target];
  t.items = engines;
  // Opening a server that runs is preferred to starting one; linkStarts tells the view which of
  // the two the link means.
  t.link = openComfy ? openComfy : startComfy;
  t.linkStarts = !openComfy && startComfy;
  // Only the stub gets this thin edge towards the GPU ComfyUI could use; a real image bar keeps
  // its own edges.
  if (t.stub && comfyGPU) t.edges = {{*comfyGPU, std::nullopt, 0.2}};
  return out;
}

std::vector<DashboardWorkload> dashboardPreview(std::vector<DashboardWorkload> workloads,
                                                DashboardWorkload preview) {
  workloads.push_back(std::move(preview));
  return workloads;
}

// Lets the plan's figures for the external GPU through only for a "hip" device; memory() and
// lanes() skip them when this is empty.
std::optional<GPUDevice> dashboardPlanDevice(const std::optional<GPUDevice>& device) {
  if (device && device->backend == "hip") return device;
  return std::nullopt;
}

// Stacks the heights from 0 with a gap between neighbours: heights 10 and 20 with gap 4 give 0 to
// 10 and 14 to 34. The gap after the last one is never part of a span, and an empty list gives an
// empty column.
std::vector<Span> sankeyColumn(const std::vector<double>& heights, double gap) {
  std::vector<Span> out;
  out.reserve(heights.size());
  double y = 0;
  for (double h : heights) {
    out.emplace_back(y, y + h);
    y += h + gap;
  }
  return out;
}

}  // namespace pages
