/*
 * Checks a split of a model's layers against the present GPUs, carries it over to reconnected ones
 * and works out the bytes each share needs. Decoding accepts out-of-range values, so error has to
 * pass before a request is relied on; reconnected ends with that same check. The byte figures
 * repeat the range checks they need and give none instead of a wrong sum. Order in devices matters
 * throughout: a share's first layer is the sum of the shares before it.
 */
#include "placement/gpu_placement_request.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/gpu_inventory.h"
#include "placement/keyed_record.h"
#include "records/texts.h"

namespace {

// With mostLayers this bounds the sum of shares in error at 16 × 4096 = 65536.
constexpr std::size_t mostDevices = 16;

// Zero passes. NaN and the infinities are refused along with negative figures, as one of them
// would spoil a whole sum.
bool usable(double bytes) { return std::isfinite(bytes) && bytes >= 0; }

}  // namespace

Decoded<GPUPlacementRequest::Assignment> GPUPlacementRequest::Assignment::decode(const nlohmann::json& value,
                                                                                 const std::string& path) {
  keyed::Reader r(value, path);
  Assignment a;
  r.required("device_id", a.device_id);
  r.required("backend", a.backend);
  r.required("connection_epoch", a.connection_epoch);
  r.required("layers", a.layers);
  return r.finish(std::move(a));
}

nlohmann::json GPUPlacementRequest::Assignment::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "device_id", device_id);
  keyed::put(out, "backend", backend);
  keyed::put(out, "connection_epoch", connection_epoch);
  keyed::put(out, "layers", layers);
  return out;
}

Decoded<GPUPlacementRequest> GPUPlacementRequest::decode(const nlohmann::json& value,
                                                         const std::string& path) {
  keyed::Reader r(value, path);
  GPUPlacementRequest q;
  r.required("version", q.version);
  r.required("total_layers", q.total_layers);
  r.required("devices", q.devices);
  return r.finish(std::move(q));
}

nlohmann::json GPUPlacementRequest::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "version", version);
  keyed::put(out, "total_layers", total_layers);
  keyed::put(out, "devices", devices);
  return out;
}

std::string GPUPlacementRequest::json() const {
  // An indent of -1 keeps the text on one line. The replace handler puts U+FFFD for invalid UTF-8
  // in a string, where the default handler would throw.
  return encoded().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t GPUPlacementRequest::layers(std::string_view deviceId) const {
  for (const auto& a : devices)
    if (a.device_id == deviceId) return a.layers;
  return 0;
}

// The checks run from the request alone, to the inventory, to each device, to the sum. The sum
// comes last because it counts on the share and device limits already being held.
std::optional<std::string> GPUPlacementRequest::error(const std::optional<GPUInventory>& inventory) const {
  const auto invalid = [] { return l10n::L("GPU 選択が不正です"); };
  if (version != 1 || total_layers < 1 || total_layers > GPUPlacementRequest::mostLayers || devices.empty() ||
      devices.size() > mostDevices)
    return invalid();
  std::set<std::string> ids;
  // Ids must be unique because lookups such as layers stop at the first match and would miss a
  // second share.
  for (const auto& a : devices)
    if (!ids.insert(a.device_id).second) return invalid();

  // An inventory without total_layers fails here as well, since an empty optional differs from
  // every number.
  if (!inventory || inventory->error || inventory->total_layers != total_layers)
    return l10n::L("GPU 一覧・モデルの層数を確認できません。更新してください。");
  const auto changed = [] { return l10n::L("GPU の接続が変わりました。GPU を選び直してください。"); };
  if (inventory->devices.empty()) return changed();

  for (const auto& a : devices) {
    const GPUDevice* present = nullptr;
    for (const auto& d : inventory->devices) {
      if (d.device_id != a.device_id) continue;
      present = &d;
      break;
    }
    // The same GPU plugged in again has a new epoch, so an old request is refused until
    // reconnected has renewed it.
    if (!present || present->backend != a.backend || present->connection_epoch != a.connection_epoch)
      return changed();
    if (a.layers < 1 || a.layers > total_layers)
      return l10n::L("選択した GPU に 1 層以上を割り当ててください");
  }

  // Each share is at most 4096 layers and there are at most 16: no overflow.
  std::int64_t sum = 0;
  for (const auto& a : devices) sum += a.layers;
  // Shares of 20 and 10 for a model of 32 layers are reported as 30 / 32.
  if (sum != total_layers)
    return l10n::L("割当 %@ / %@ 層。全層を割り当ててください。", records::decimal(sum),
                   records::decimal(total_layers));
  return std::nullopt;
}

// Works on a copy, and one assignment that finds no device gives up the whole result. For another
// model the map stays empty, so only exact ids can be carried over.
std::optional<GPUPlacementRequest> GPUPlacementRequest::reconnected(
    const std::optional<GPUInventory>& inventory, bool sameModel,
    const std::optional<std::vector<GPUDevice::Identity>>& saved) const {
  if (!inventory || inventory->error) return std::nullopt;
  std::map<std::string, GPUDevice> map;
  if (sameModel) {
    std::vector<GPUDevice::Identity> identities;
    if (saved) {
      identities = *saved;
    } else {
      for (const auto& a : devices) identities.emplace_back(a.device_id, a.backend);
    }
    map = GPUDevice::matching(identities, inventory->devices);
  }

  GPUPlacementRequest carried = *this;
  for (auto& a : carried.devices) {
    const GPUDevice* device = nullptr;
    std::size_t sameId = 0;
    for (const auto& d : inventory->devices) {
      if (d.device_id != a.device_id) continue;
      device = &d;
      ++sameId;
    }
    // An id present exactly once wins over the mapping. When it is absent or listed twice, the
    // mapping decides, and an id it does not hold ends the attempt.
    if (sameId != 1) {
      const auto it = map.find(a.device_id);
      if (it == map.end()) return std::nullopt;
      device = &it->second;
    }
    // A card of another backend is not taken as a substitute, and an empty epoch marks a
    // placeholder, not a connected GPU.
    if (device->backend != a.backend || device->connection_epoch.empty()) return std::nullopt;
    a.device_id = device->device_id;
    a.connection_epoch = device->connection_epoch;
  }
  // Catches what the loop does not look at: two assignments that landed on one device, or an
  // inventory with another layer count.
  if (carried.error(inventory)) return std::nullopt;
  return carried;
}

std::optional<double> GPUPlacementRequest::minimumBytes(std::size_t position,
                                                        const std::optional<GPUCosts>& costs) const {
  if (!costs || position >= devices.size()) return std::nullopt;
  // One device holding every layer uses the whole-model figure when it is usable; otherwise the
  // head and blocks are summed below.
  if (devices.size() == 1 && devices[0].layers == total_layers && costs->whole_model_bytes &&
      usable(*costs->whole_model_bytes))
    return *costs->whole_model_bytes;

  if (total_layers < 0 || costs->block_bytes.size() != static_cast<std::size_t>(total_layers))
    return std::nullopt;
  if (!usable(costs->head_bytes)) return std::nullopt;
  for (double block : costs->block_bytes)
    if (!usable(block)) return std::nullopt;
  // All shares are checked, not just the one asked for, because the earlier ones decide where it
  // starts.
  for (const auto& a : devices)
    if (a.layers < 1 || a.layers > total_layers) return std::nullopt;

  // Every share lies in 1…total_layers (at most the block count), and a
  // request is short, so these sums stay far from the integer limits.
  std::int64_t start = 0;
  for (std::size_t i = 0; i < position; ++i) start += devices[i].layers;
  // Shares may add up to more than the model, so the end is cut to keep the block index in range.
  // With 10 layers and shares of 6 and 6, position 1 covers layers 6 to 9; a third share would
  // start at 12 and get none.
  const std::int64_t end = std::min(total_layers, start + devices[position].layers);
  if (start >= end) return std::nullopt;
  double sum = position == 0 ? costs->head_bytes : 0;
  for (std::int64_t layer = start; layer < end; ++layer)
    sum += costs->block_bytes[static_cast<std::size_t>(layer)];
  return sum;
}

std::optional<double> GPUPlacementRequest::bytes(std::size_t position,
                                                 const std::optional<GPUCosts>& costs) const {
  const auto minimum = minimumBytes(position, costs);
  if (!minimum) return std::nullopt;
  // A minimum exists only when costs are present and position is in range, so neither is tested
  // again.
  const auto reserve = costs->reserve(devices[position]);
  if (!reserve) return std::nullopt;
  return *minimum + *reserve;
}
