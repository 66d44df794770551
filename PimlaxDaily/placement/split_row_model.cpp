// The rows of the split editor: one per GPU, with its gauge's figures.
#include <algorithm>

#include "l10n/localized.h"
#include "placement/split_editor_model.h"
#include "records/texts.h"

namespace {

// Taking the first match agrees with makeRows, which also keeps the first entry when an id appears
// twice.
std::optional<std::size_t> firstPosition(const std::vector<GPUPlacementRequest::Assignment>& devices,
                                         const std::string& id) {
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].device_id == id) return i;
  return std::nullopt;
}

}  // namespace

SplitRowModel SplitEditorModel::makeRow(const GPUDevice& d, std::size_t position) const {
  SplitRowModel row;
  row.device = d;
  const std::string& id = d.device_id;
  row.index = firstPosition(assignments(), id);
  row.layers = request_ ? request_->layers(id) : 0;
  // An index exists only if the request lists this GPU, so request_ can be dereferenced here. A
  // GPU outside the split keeps both figures empty.
  if (row.index) {
    row.estimated = estimatedBytes(*request_, *row.index);
    row.minimum = request_->minimumBytes(*row.index, costs());
  }
  row.budget = d.memory_bytes.value_or(0);
  // Falls back from minimum plus reserve to the bare minimum, then to 0 for "nothing known". The
  // text marks the middle case as a lower bound.
  row.shown = row.estimated ? *row.estimated : row.minimum.value_or(0);
  row.remote = d.isRemote();
  row.connected = connected(id);
  row.usable = row.connected && !row.remote;
  row.position = position;
  row.colour = colour(id);
  const GPUDevice* known = device(id);
  row.symbol = known ? std::string(known->symbol()) : std::string("memorychip");
  row.connection = d.connection();

  row.layersText = l10n::L("%@ 層", records::decimal(row.layers));
  row.layersQuiet = row.layers == 0;
  row.memoryKind = l10n::L(d.memory_kind);
  const double n = static_cast<double>(row.layers);
  // Reaching the budget exactly is not over: 16 GiB of 16 is fine, 17 is over. A budget of 0 means
  // unknown and never counts as passed.
  row.figureOver = row.budget > 0 && row.budget < row.shown;
  if (n > 0 && row.budget > 0 && row.shown > 0) {
    row.figureText = (row.estimated ? std::string() : l10n::L("最低 ")) + PlacementPlan::gib(row.shown) +
                     " / " + PlacementPlan::gib(row.budget);
  } else if (row.budget > 0) {
    row.figureText = l10n::L("予算 %@", PlacementPlan::gib(row.budget));
  } else {
    row.figureText = "—";
  }
  if (row.remote) row.notes.push_back(l10n::L("ネットワークの GPU はまだ配置に使えません。"));
  if (row.layers > 0 && !row.estimated) {
    // With a minimum present only the reserve can be missing; without one the weight and KV
    // figures are missing too.
    row.notes.push_back(row.minimum ? l10n::L("この GPU・実行候補・Context の予備領域は未計測です。")
                                    : l10n::L("この Context の重み・KV 容量は取得できません。"));
  }
  if (row.layers > 0 && costs() && costs()->reserve_notes) {
    const auto& notes = *costs()->reserve_notes;
    if (const auto it = notes.find(id); it != notes.end()) row.notes.push_back(it->second);
  }
  row.help = row.connected ? id : id + l10n::L(" (未接続)");
  row.gaugeName = d.name + l10n::L("の割当層数");

  // figures() dereferences request_ and makes total + 1 entries, so it may run only when editable_
  // has confirmed a request of bounded size.
  if (editable_) {
    LayerGaugeModel gauge;
    gauge.count = row.layers;
    gauge.total = total();
    gauge.budget = row.budget;
    figures(d, gauge);
    row.gauge = std::move(gauge);
  }

  row.reattach = !row.connected && row.layers >= 1;
  if (row.reattach && inventory_) {
    for (const auto& g : inventory_->devices) {
      // The inventory may name one id twice; the menu lists it once.
      const bool listed = std::any_of(row.reattachTargets.begin(), row.reattachTargets.end(),
                                      [&](const GPUDevice& t) { return t.device_id == g.device_id; });
      if (!g.isRemote() && !listed) row.reattachTargets.push_back(g);
    }
  }
  return row;
}

// What the GPU would need at each count 0 … T, and which counts it can take:
// each count is tried on a copy of the split and stored as the write-back
// would store it.
void SplitEditorModel::figures(const GPUDevice& d, LayerGaugeModel& gauge) const {
  const std::int64_t t = total();
  // Every pass of the loop adds exactly one entry, so bytes[v] belongs to count v. A total of 40
  // gives 41 entries, and a `continue` without a push would shift all later ones.
  gauge.bytes.reserve(static_cast<std::size_t>(t) + 1);
  for (std::int64_t v = 0; v <= t; ++v) {
    GPUPlacementRequest copy = *request_;
    copy.assign(d, v);
    // The request may settle on another count than the one asked for. Such a count gets no figure
    // and stays out of `reachable`.
    if (copy.layers(d.device_id) != v) {
      gauge.bytes.push_back(std::nullopt);
      continue;
    }
    gauge.reachable.insert(gauge.reachable.end(), v);
    const ModelSettings stored = plan_->applying(order_.applying(copy), settings_);
    const auto written = plan_->request(stored);
    if (!written) {
      gauge.bytes.push_back(std::nullopt);
      continue;
    }
    // If the stored split no longer lists the GPU, it needs 0 bytes, which is a known figure and
    // not a missing one.
    const auto at = firstPosition(written->devices, d.device_id);
    if (!at) {
      gauge.bytes.push_back(0.0);
      continue;
    }
    // Costs are read again for the trial settings, as those of the current settings may not apply
    // to them.
    const auto adjusted = plan_->inventory(stored);
    const std::optional<GPUCosts> unmeasured;
    const auto& c = adjusted ? adjusted->costs : unmeasured;
    const auto minimum = written->minimumBytes(*at, c);
    const auto reserve = c ? c->reserve(written->devices[*at]) : std::nullopt;
    gauge.bytes.push_back(minimum && reserve ? std::optional<double>(*minimum + *reserve) : std::nullopt);
  }
}
