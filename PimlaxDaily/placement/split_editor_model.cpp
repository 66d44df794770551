/*
 * Derives the split editor's state from a plan, settings and a row order, and turns edits into new
 * values without changing the model itself. The constructor reads the request and the inventory
 * from the plan once; lookups, rows, estimates and messages all work from those two. An edit
 * changes a copy of the request or of the row order and passes through writeBack when there is a
 * request. The result is a SplitEdit for the caller to store; the model goes on showing the old
 * state.
 */
#include "placement/split_editor_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "records/texts.h"

namespace {

using Assignment = GPUPlacementRequest::Assignment;

// The accessors below return references, so a missing request or inventory needs an empty object
// that outlives the call.
const std::vector<Assignment> noAssignments;
const std::optional<GPUCosts> noCosts;

}  // namespace

SplitEditorModel::SplitEditorModel(std::shared_ptr<const PlacementPlan> plan, ModelSettings settings,
                                   GPUPlacementEditingOrder order)
    : plan_(std::move(plan)), settings_(std::move(settings)), order_(std::move(order)) {
  // The order of these steps matters: makeRows, colour and costs read request_ and inventory_, and
  // makeRow reads editable_ and rows' positions. Moving a step up would build rows from members
  // that are still empty.
  request_ = plan_->request(settings_);
  inventory_ = plan_->inventory(settings_);
  // These limits also bound the work in makeRow: each row's gauge tries every count from 0 to the
  // total, so 40 layers over 3 rows already mean 123 trial splits.
  editable_ = request_ && request_->total_layers >= 1 &&
              request_->total_layers <= GPUPlacementRequest::mostLayers &&
              request_->devices.size() <= mostDevices;
  rows_ = makeRows();
  if (editable_) {
    std::vector<pages::ColourRole> colours;
    // One colour per assignment, in the request's order and not in row order, so index i matches
    // devices[i].
    for (const auto& a : request_->devices) colours.push_back(colour(a.device_id));
    grid_ = LayerGridModel{*request_, costs(), std::move(colours), overflow()};
  }
  for (std::size_t p = 0; p < rows_.size(); ++p) rowModels_.push_back(makeRow(rows_[p], p));
}

const std::vector<Assignment>& SplitEditorModel::assignments() const {
  return request_ ? request_->devices : noAssignments;
}

const std::optional<GPUCosts>& SplitEditorModel::costs() const {
  return inventory_ ? inventory_->costs : noCosts;
}

// The pointer refers into inventory_ or into the plan's known list, so it must not be kept longer
// than this model.
const GPUDevice* SplitEditorModel::device(const std::string& id) const {
  if (inventory_)
    for (const auto& d : inventory_->devices)
      if (d.device_id == id) return &d;
  for (const auto& d : plan_->known)
    if (d.device_id == id) return &d;
  return nullptr;
}

// Only the current inventory counts. A GPU found just in the plan's known list has a device() but
// is not connected.
bool SplitEditorModel::connected(const std::string& id) const {
  return inventory_ && std::any_of(inventory_->devices.begin(), inventory_->devices.end(),
                                   [&](const GPUDevice& d) { return d.device_id == id; });
}

pages::ColourRole SplitEditorModel::colour(const std::string& id) const {
  const GPUDevice* d = device(id);
  // This test comes first, so a known GPU that is unplugged gets the absent colour whatever its
  // backend or name. Below it the first match wins: backend "metal" decides before the name is
  // looked at.
  if (!d || !connected(id)) return pages::ColourRole::gpuAbsent;
  if (d->backend == "metal") return pages::ColourRole::gpuMetal;
  if (d->backend == "rpc-metal") return pages::ColourRole::gpuMacNode;
  if (d->name == "R9700") return pages::ColourRole::gpuRadeon;
  if (d->name == "RX580") return pages::ColourRole::gpuRadeonSecond;
  if (d->backend == "intel") return pages::ColourRole::gpuIntel;
  return pages::ColourRole::gpuOther;
}

std::vector<GPUDevice> SplitEditorModel::makeRows() const {
  // A request or inventory naming one id twice shows its first entry.
  std::vector<GPUDevice> found;
  const auto seen = [&](const std::string& id) {
    return std::any_of(found.begin(), found.end(), [&](const GPUDevice& d) { return d.device_id == id; });
  };
  // GPUs of the split come first, then the rest of the inventory. This is the order handed to
  // order_.ordered(), which puts the ids the user has placed ahead of the others.
  for (const auto& a : assignments()) {
    if (seen(a.device_id)) continue;
    if (const GPUDevice* d = device(a.device_id)) {
      found.push_back(*d);
      continue;
    }
    // An id that neither the inventory nor the plan knows still gets a row, so its layers stay
    // visible and can be moved to another GPU. The id serves as the name, and the memory size is
    // not set here.
    GPUDevice placeholder;
    placeholder.device_id = a.device_id;
    placeholder.backend = a.backend;
    placeholder.connection_epoch = a.connection_epoch;
    placeholder.name = a.device_id;
    placeholder.memory_kind = l10n::L("未接続");
    found.push_back(std::move(placeholder));
  }
  if (inventory_)
    for (const auto& d : inventory_->devices)
      if (!seen(d.device_id)) found.push_back(d);

  std::vector<std::string> ids;
  for (const auto& d : found) ids.push_back(d.device_id);
  std::vector<GPUDevice> out;
  for (const auto& id : order_.ordered(ids)) {
    const auto at =
        std::find_if(found.begin(), found.end(), [&](const GPUDevice& d) { return d.device_id == id; });
    if (at != found.end()) out.push_back(*at);
  }
  return out;
}

std::optional<std::size_t> SplitEditorModel::rowPosition(const std::string& id) const {
  for (std::size_t p = 0; p < rows_.size(); ++p)
    if (rows_[p].device_id == id) return p;
  return std::nullopt;
}

// The first flag says whether the split fits, the second whether that was measured. An estimate
// carries false as its second flag, so only knownFit can make a split validated. No value means
// the fit is unknown, which callers must not read as "does not fit".
std::optional<std::pair<bool, bool>> SplitEditorModel::fit(
    const std::optional<GPUPlacementRequest>& request) const {
  if (!request) return std::nullopt;
  if (auto known = plan_->knownFit(*request, settings_.contextTokens)) return known;
  const auto estimate = request->estimatedFit(inventory_);
  if (!estimate) return std::nullopt;
  return std::make_pair(*estimate, false);
}

// Here `position` is an index into the request's devices, not a row. A missing reserve gives no
// value instead of the bare minimum, which would look like a full estimate; makeRow shows the
// minimum separately.
std::optional<double> SplitEditorModel::estimatedBytes(const GPUPlacementRequest& request,
                                                       std::size_t position) const {
  const auto& c = costs();
  if (!c || position >= request.devices.size()) return std::nullopt;
  const auto minimum = request.minimumBytes(position, c);
  const auto reserve = c->reserve(request.devices[position]);
  if (!minimum || !reserve) return std::nullopt;
  return *minimum + *reserve;
}

std::set<std::int64_t> SplitEditorModel::overflow() const {
  if (!request_) return {};
  const auto& devices = request_->devices;
  // The callback gets an index into the request's devices and answers with that GPU's memory. It
  // gives no value for an index past the end, an unknown GPU or an unrecorded size.
  return request_->overflow(costs(), [&](std::size_t i) -> std::optional<double> {
    if (i >= devices.size()) return std::nullopt;
    const GPUDevice* d = device(devices[i].device_id);
    if (!d) return std::nullopt;
    return d->memory_bytes;
  });
}

double SplitEditorModel::estimatedTotal() const {
  double sum = 0;
  for (std::size_t i = 0; i < assignments().size(); ++i) {
    const auto bytes = estimatedBytes(*request_, i);
    // One missing share drops the whole sum: 6 GiB plus an unknown share gives 0, not 6 GiB, and
    // totalsText then leaves the estimate out. Reading *request_ is valid here because
    // assignments() is empty without a request.
    if (!bytes) return 0;
    sum += *bytes;
  }
  return sum;
}

std::vector<SplitEditorModel::Chip> SplitEditorModel::chips() const {
  std::vector<Chip> out;
  for (const auto& a : assignments()) {
    const GPUDevice* d = device(a.device_id);
    const std::string layers = records::decimal(a.layers);
    // Both texts use the same format, so `count` is exactly the tail of `text`: for a GPU named A
    // with 12 layers, "A 12 層" and " 12 層", leading space included. Change the two formats
    // together.
    out.push_back({a.device_id, l10n::L("%@ %@ 層", d ? d->name : a.device_id, layers),
                   d ? std::string(d->symbol()) : std::string("memorychip"), colour(a.device_id),
                   l10n::L("%@ %@ 層", "", layers)});
  }
  return out;
}

std::string SplitEditorModel::totalsText() const {
  std::string out = l10n::L("%@ 層", records::decimal(total()));
  if (const double estimate = estimatedTotal(); estimate > 0)
    out += l10n::L(" · 見込み 合計 %@", PlacementPlan::gib(estimate));
  return out;
}

bool SplitEditorModel::canFill() const { return request_ && request_->canFill(inventory_); }

std::optional<SplitEditorModel::Message> SplitEditorModel::listMessage() const {
  // The error is checked before the empty list, since a failed query may also have no devices and
  // would otherwise read as "no GPU to choose".
  if (inventory_ && inventory_->error)
    return Message{l10n::L("GPU一覧を確認できません：%@", *inventory_->error), true};
  if (!inventory_ || inventory_->devices.empty())
    return Message{l10n::L("選択できる GPU がありません"), false};
  return std::nullopt;
}

bool SplitEditorModel::validated() const {
  const auto f = fit(request_);
  return f && f->second;
}

std::optional<std::string> SplitEditorModel::statusMessage() const {
  // Only the first problem found is shown: a GPU that is not attached, then the request's own
  // error, then the fit. A split without devices skips the attachment check.
  if (request_ && !request_->devices.empty() && !plan_->attached(settings_)) {
    return settings_.gpuPlacement
               ? l10n::L("保存済みの構成の GPU が接続されていないため Load できません")
               : l10n::L("保存済みの構成の eGPU（R9700）が接続されていないため Load できません");
  }
  if (request_)
    if (auto error = request_->error(inventory_)) return error;
  // An unknown fit gives no message. knownFit is asked again only to choose the wording, measured
  // failure or estimated one.
  if (const auto f = fit(request_); f && !f->first) {
    return plan_->knownFit(*request_, settings_.contextTokens)
               ? l10n::L("この設定は収まりません")
               : l10n::L("見積もりでは収まらない GPU があります");
  }
  return std::nullopt;
}

std::string SplitEditorModel::note() const {
  if (costs())
    return l10n::L(
        "0 層の GPU は使いません。増やした分は順番で最後の GPU から移ります。見積もり：重み＋KV（現在の "
        "Context）＋作業領域、埋め込み・出力は先頭の GPU。");
  return l10n::L("このモデルはブロックごとの容量を計算できないため、メモリの見積もりはありません。");
}

std::optional<std::string> SplitEditorModel::closingNote() const {
  if (!request_) return std::nullopt;
  // A request with a legacy layer count is settled in this branch and never reaches the runtime
  // check below. With at least one layer it gets the warning unless the fit was measured; an
  // estimate that fits, (true, false), still warns.
  if (const auto n = plan_->legacyLayers(*request_)) {
    const auto f = fit(request_);
    if (*n >= 1 && (!f || !f->second)) return l10n::L("未検証の割当：load 時の容量・GET_ROWS 検査は有効です");
    return std::nullopt;
  }
  if (!request_->devices.empty() && !plan_->nativeRuntime(settings_))
    return l10n::L(
        "保存のみ：このGPU・モデル・Contextに対応した実行候補が登録されていないため Load できません。");
  return std::nullopt;
}

const SplitRowModel* SplitEditorModel::row(const std::string& id) const {
  for (const auto& r : rowModels_)
    if (r.device.device_id == id) return &r;
  return nullptr;
}

SplitEdit SplitEditorModel::writeBack(const GPUPlacementRequest& edited) const {
  return writeBack(edited, order_);
}

SplitEdit SplitEditorModel::writeBack(const GPUPlacementRequest& edited,
                                      GPUPlacementEditingOrder order) const {
  // The request is put in row order before the plan stores it. It is then read back, so the
  // returned order follows what the plan really kept; if nothing can be read back, the order stays
  // as passed in.
  ModelSettings stored = plan_->applying(order.applying(edited), settings_);
  if (const auto written = plan_->request(stored)) order.reflect(*written);
  return {std::move(order), std::move(stored)};
}

std::optional<SplitEdit> SplitEditorModel::fill() const {
  if (!request_) return std::nullopt;
  // Work on a copy: request_ must keep matching the rows, grid and gauges already built from it.
  GPUPlacementRequest copy = *request_;
  copy.fill(inventory_);
  return writeBack(copy);
}

std::optional<SplitEdit> SplitEditorModel::setBoundary(std::int64_t position, std::int64_t end) const {
  if (!request_) return std::nullopt;
  GPUPlacementRequest copy = *request_;
  copy.setBoundary(position, end);
  return writeBack(copy);
}

SplitEdit SplitEditorModel::moveRow(const std::string& id, std::int64_t index) const {
  std::vector<std::string> ids;
  // The move starts from the rows as displayed, so it also works while order_ is still empty.
  for (const auto& d : rows_) ids.push_back(d.device_id);
  GPUPlacementEditingOrder moved = order_;
  moved.move(id, index, ids);
  // Without a split there are no settings to write, so only the new order is returned.
  if (!request_) return {std::move(moved), std::nullopt};
  return writeBack(*request_, std::move(moved));
}

std::optional<SplitEdit> SplitEditorModel::moveBy(const std::string& id, std::int64_t step) const {
  const auto p = rowPosition(id);
  if (!p) return std::nullopt;
  // Row 2 with step -1 asks for index 1. The sum is passed on without being limited to the rows.
  return moveRow(id, static_cast<std::int64_t>(*p) + step);
}

std::optional<SplitEdit> SplitEditorModel::drop(const std::vector<std::string>& texts,
                                                const std::string& target) const {
  if (texts.empty()) return std::nullopt;
  // Only the first text counts, and it may be any string, so it must name a row. Remote or
  // unconnected GPUs cannot be dragged, though they may be the target. The target's position
  // before the move is the index: row 0 dropped on row 2 asks for index 2.
  const std::string& dragged = texts.front();
  const auto p = rowPosition(target);
  if (!p || dragged == target) return std::nullopt;
  const auto from = rowPosition(dragged);
  if (!from || rows_[*from].isRemote() || !connected(dragged)) return std::nullopt;
  return moveRow(dragged, static_cast<std::int64_t>(*p));
}

std::optional<SplitEdit> SplitEditorModel::assign(const std::string& id, std::int64_t layers) const {
  const auto p = rowPosition(id);
  if (!request_ || !p) return std::nullopt;
  GPUPlacementRequest copy = *request_;
  // The whole device is passed, not just its id, because the row may be a GPU the split does not
  // contain yet.
  copy.assign(rows_[*p], layers);
  return writeBack(copy);
}

std::optional<SplitEdit> SplitEditorModel::reattach(const std::string& id, const GPUDevice& to) const {
  if (!request_) return std::nullopt;
  GPUPlacementRequest copy = *request_;
  copy.replace(id, to);
  return writeBack(copy);
}
