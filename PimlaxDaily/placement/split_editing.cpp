/*
 * Edits how a model's consecutive layers are divided among an ordered list of devices, and
 * estimates whether the division fits. The order carries meaning: the first device takes the first
 * layers and also the head bytes, and each later one continues where the previous ended. Edits
 * that cannot be honoured mostly leave the request untouched without a report, so the estimating
 * methods work on a trial copy and read the count back. A separate editing order remembers how the
 * user arranged the devices, including those not in the current request.
 */
#include "placement/split_editing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "placement/gpu_inventory.h"

namespace {

using Assignment = GPUPlacementRequest::Assignment;
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// A decoded request may hold any counts; its sums are held at the limits so
// that absurd values end in a refusal and never in overflow.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? most : least;
}

// Overflow upwards needs a negative b, hence the test reversed from add: 0 minus the lowest value
// gives the highest.
std::int64_t subtract(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? most : least;
}

std::optional<std::size_t> positionOf(const std::vector<Assignment>& devices, std::string_view id) {
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].device_id == id) return i;
  return std::nullopt;
}

const GPUDevice* inventoryDevice(const GPUInventory& inventory, std::string_view id) {
  for (const auto& d : inventory.devices)
    if (d.device_id == id) return &d;
  return nullptr;
}

// Missing, non-finite, zero and negative memory all count as unknown, so a bad reading cannot pass
// for a capacity.
std::optional<double> usableMemory(const GPUDevice* device) {
  if (!device || !device->memory_bytes || !std::isfinite(*device->memory_bytes) || *device->memory_bytes <= 0)
    return std::nullopt;
  return *device->memory_bytes;
}

bool usable(double bytes) { return std::isfinite(bytes) && bytes >= 0; }

}  // namespace

// The first device selected receives all layers and each later one starts with 1. Other counts are
// not rebalanced here, so with 40 layers a second device makes the sum 41 until the layers are
// divided again.
void GPUPlacementRequest::toggle(const GPUDevice& device, bool selected) {
  if (!selected) {
    std::erase_if(devices, [&](const Assignment& a) { return a.device_id == device.device_id; });
    return;
  }
  if (positionOf(devices, device.device_id)) return;
  devices.push_back(Assignment::of(device, devices.empty() ? total_layers : 1));
}

// Searches from the back, so the last device other than the given one gives or takes layers during
// an edit. Absent when there is no other device.
std::optional<std::size_t> GPUPlacementRequest::absorber(std::string_view deviceId) const {
  for (std::size_t i = devices.size(); i-- > 0;)
    if (devices[i].device_id != deviceId) return i;
  return std::nullopt;
}

// Moves layers between the device and its absorber only, which keeps the sum unchanged. From A 30,
// B 10, giving A 25 leaves B 15; giving A 40 removes B; giving A 41 is refused, as the two hold
// only 40.
void GPUPlacementRequest::assign(const GPUDevice& device, std::int64_t n) {
  const auto current = positionOf(devices, device.device_id);
  if (current && (n < 0 || n == devices[*current].layers)) return;
  if (!current && n <= 0) return;
  const std::int64_t had = current ? devices[*current].layers : 0;

  const auto a = absorber(device.device_id);
  // With no other device to balance against, the only accepted edit is placing the whole model on
  // a device in an empty list.
  if (!a) {
    if (!current && n == total_layers) devices = {Assignment::of(device, n)};
    return;
  }
  const std::int64_t held = add(had, devices[*a].layers);
  if (held < n) return;
  // Must come before the insert or erase below, which can shift the absorber's index.
  devices[*a].layers = subtract(held, n);
  if (!current) {
    // A new device goes directly before its absorber: A 40 with 8 given to B becomes B 8, A 32.
    devices.insert(devices.begin() + static_cast<std::ptrdiff_t>(*a), Assignment::of(device, n));
  } else if (n == 0) {
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*current));
  } else {
    devices[*current].layers = n;
  }
  std::erase_if(devices, [](const Assignment& x) { return x.layers == 0; });
}

// The new device inherits position and layers. If it is already listed, the two entries merge
// instead, so an id does not appear twice: replacing A by B in A 30, B 10 gives B 40.
void GPUPlacementRequest::replace(std::string_view deviceId, const GPUDevice& device) {
  const auto at = positionOf(devices, deviceId);
  if (!at || device.device_id == deviceId) return;
  if (const auto other = positionOf(devices, device.device_id)) {
    devices[*other].layers = add(devices[*other].layers, devices[*at].layers);
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*at));
    return;
  }
  devices[*at].device_id = device.device_id;
  devices[*at].backend = device.backend;
  devices[*at].connection_epoch = device.connection_epoch;
}

// The position counts in the list after removal, and is clamped to its ends. Moving A to 1 in A,
// B, C gives B, A, C.
void GPUPlacementRequest::move(std::string_view deviceId, std::int64_t position) {
  const auto at = positionOf(devices, deviceId);
  if (!at) return;
  Assignment moved = std::move(devices[*at]);
  devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*at));
  const auto to = std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(devices.size()));
  devices.insert(devices.begin() + to, std::move(moved));
}

// Here end is the zero-based last layer of the device at position, and only that device and the
// next one change. For counts 30 and 10, end 24 gives 25 and 15; end 39 would leave the second
// with 0 and is refused.
void GPUPlacementRequest::setBoundary(std::int64_t position, std::int64_t end) {
  // The signed subtraction makes an empty list give -1, so every position is refused there.
  if (position < 0 || position >= subtract(static_cast<std::int64_t>(devices.size()), 1)) return;
  const auto i = static_cast<std::size_t>(position);
  std::int64_t start = 0;
  for (std::size_t k = 0; k < i; ++k) start = add(start, devices[k].layers);
  const std::int64_t taken = add(subtract(end, start), 1);
  const std::int64_t rest = subtract(add(devices[i].layers, devices[i + 1].layers), taken);
  if (taken <= 0 || rest <= 0) return;
  devices[i].layers = taken;
  devices[i + 1].layers = rest;
}

// Everything fill dereferences or indexes is established here: one cost per layer, matching
// devices with usable memory and a known reserve, and at least one layer for each device.
bool GPUPlacementRequest::canFill(const std::optional<GPUInventory>& inventory) const {
  if (!inventory || inventory->error || !inventory->costs || total_layers < 0) return false;
  const GPUCosts& costs = *inventory->costs;
  if (costs.block_bytes.size() != static_cast<std::uint64_t>(total_layers)) return false;
  if (devices.empty() ||
      static_cast<std::uint64_t>(devices.size()) > static_cast<std::uint64_t>(total_layers))
    return false;
  if (inventory->total_layers != total_layers) return false;
  for (const auto& a : devices) {
    const GPUDevice* d = inventoryDevice(*inventory, a.device_id);
    if (!d || d->backend != a.backend || d->connection_epoch != a.connection_epoch || !usableMemory(d) ||
        !costs.reserve(a))
      return false;
  }
  return usable(costs.head_bytes) && std::all_of(costs.block_bytes.begin(), costs.block_bytes.end(), usable);
}

// Greedy from the front: each device takes layers while they fit its memory less the reserve, and
// the first also pays for the head. With memory 8, reserve 1, head 2 and layers of 1 byte, the
// first takes 5.
void GPUPlacementRequest::fill(const std::optional<GPUInventory>& inventory) {
  if (!canFill(inventory)) return;
  const GPUCosts& costs = *inventory->costs;
  // canFill bounds every count by total_layers: no overflow below.
  std::int64_t handed = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto after = static_cast<std::int64_t>(devices.size() - i - 1);
    // The last device takes whatever remains, without a budget check, so that the counts always
    // add up to total_layers. Whether that fits is for estimatedFit to say.
    if (after == 0) {
      devices[i].layers = total_layers - handed;
      return;
    }
    const double memory = *usableMemory(inventoryDevice(*inventory, devices[i].device_id));
    const double budget = memory - *costs.reserve(devices[i]) - (i == 0 ? costs.head_bytes : 0);
    // Keeps one layer back for each later device: with 10 layers and 3 devices, the first may take
    // at most 8.
    const std::int64_t cap = std::max(handed, total_layers - after) - handed;
    std::int64_t taken = 0;
    double sum = 0;
    while (taken < cap) {
      const double next = sum + costs.block_bytes[static_cast<std::size_t>(handed + taken)];
      if (next > budget) break;
      sum = next;
      ++taken;
    }
    // A device whose budget holds no layer still gets one, as no device may end up empty.
    devices[i].layers = std::max<std::int64_t>(taken, 1);
    handed += devices[i].layers;
  }
}

// Turns a silent refusal by assign into an absent result, leaving this request unchanged.
std::optional<GPUPlacementRequest> GPUPlacementRequest::trial(const GPUDevice& device, std::int64_t n) const {
  GPUPlacementRequest copy = *this;
  copy.assign(device, n);
  if (copy.layers(device.device_id) != n) return std::nullopt;
  return copy;
}

std::optional<double> GPUPlacementRequest::bytes(const GPUDevice& device, std::int64_t n,
                                                 const std::optional<GPUCosts>& costs) const {
  const auto copy = trial(device, n);
  if (!copy) return std::nullopt;
  const auto at = positionOf(copy->devices, device.device_id);
  if (!at) return 0.0;
  return copy->bytes(*at, costs);
}

std::optional<bool> GPUPlacementRequest::fits(const GPUDevice& device, std::int64_t n,
                                              const std::optional<GPUInventory>& inventory) const {
  const auto copy = trial(device, n);
  if (!copy) return std::nullopt;
  return copy->estimatedFit(inventory);
}

// Three answers: false once one device is proven too small, true when all are proven to fit,
// absent otherwise. The loop goes on after an unknown device because a later one may still prove a
// misfit.
std::optional<bool> GPUPlacementRequest::estimatedFit(const std::optional<GPUInventory>& inventory) const {
  if (error(inventory)) return std::nullopt;
  const auto& costs = inventory->costs;
  bool missing = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto memory = usableMemory(inventoryDevice(*inventory, devices[i].device_id));
    const auto minimum = minimumBytes(i, costs);
    // The minimum alone can settle a misfit without the reserve. With memory 16, a minimum of 17
    // is false at once, while 14 needs the reserve: 3 more makes 17 and fails.
    if (memory && minimum && *minimum > *memory) return false;
    const auto reserve = costs ? costs->reserve(devices[i]) : std::nullopt;
    if (memory && minimum && reserve) {
      if (*minimum + *reserve > *memory) return false;
      continue;
    }
    missing = true;
  }
  if (missing) return std::nullopt;
  return true;
}

std::vector<std::size_t> GPUPlacementRequest::owners() const {
  // The grid draws total_layers layers; a decoded count beyond that (or a
  // negative one) must not make this list grow past them, nor a decoded
  // total beyond what any valid request holds.
  const auto limit = static_cast<std::uint64_t>(std::clamp<std::int64_t>(total_layers, 0, mostLayers));
  // Entry k is the index in devices of the device that holds layer k, so counts 2 and 3 give 0, 0,
  // 1, 1, 1.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < devices.size() && out.size() < limit; ++i) {
    const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(devices[i].layers, 0));
    out.insert(out.end(), std::min(count, limit - out.size()), i);
  }
  return out;
}

// Collects the layers at which a device's running sum passes its budget. With reserve 1, head 1,
// layers of 2 and a budget of 5, the sums on the first device are 4, then 6, so marking begins at
// its second layer.
std::set<std::int64_t> GPUPlacementRequest::overflow(
    const std::optional<GPUCosts>& costs,
    const std::function<std::optional<double>(std::size_t)>& budget) const {
  std::set<std::int64_t> out;
  if (!costs || total_layers < 0 || costs->block_bytes.size() != static_cast<std::uint64_t>(total_layers) ||
      devices.empty())
    return out;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::int64_t first = start;
    const std::int64_t last = std::min(subtract(add(first, devices[i].layers), 1), total_layers - 1);
    // Advanced before the reserve check, so that a device skipped for an unknown reserve still
    // shifts the range of the next one.
    start = add(start, devices[i].layers);
    const auto reserve = costs->reserve(devices[i]);
    if (!reserve) continue;
    double sum = *reserve + (i == 0 ? costs->head_bytes : 0);
    // Only layers that exist are read: a range reaching below 0 (after a
    // negative count) starts at layer 0.
    for (std::int64_t k = std::max<std::int64_t>(first, 0); k <= last; ++k) {
      sum += costs->block_bytes[static_cast<std::size_t>(k)];
      const auto limit = budget(i);
      // An absent or non-positive budget means no limit is known, and nothing is marked.
      if (limit && *limit > 0 && sum > *limit) out.insert(k);
    }
  }
  return out;
}

// Remembered ids come first in their saved order, then new ones in the order given: ids B, C, A
// with A, B, D available give B, A, D.
std::vector<std::string> GPUPlacementEditingOrder::ordered(const std::vector<std::string>& available) const {
  const auto has = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (has(available, id)) out.push_back(id);
  for (const auto& id : available)
    if (!has(ids, id)) out.push_back(id);
  return out;
}

// The saved order becomes the available devices alone, so ids not available now are dropped. An
// unknown deviceId changes nothing.
void GPUPlacementEditingOrder::move(const std::string& deviceId, std::int64_t position,
                                    const std::vector<std::string>& available) {
  auto list = ordered(available);
  const auto at = std::find(list.begin(), list.end(), deviceId);
  if (at == list.end()) return;
  list.erase(at);
  const auto to = std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(list.size()));
  list.insert(list.begin() + to, deviceId);
  ids = std::move(list);
}

GPUPlacementRequest GPUPlacementEditingOrder::applying(const GPUPlacementRequest& request) const {
  if (ids.empty()) return request;
  std::vector<std::string> present;
  for (const auto& a : request.devices) present.push_back(a.device_id);
  const auto order = ordered(present);
  // Ranks are iterators into order, comparable because both come from that one vector. Each id is
  // found, since order was built from these same devices.
  const auto rank = [&](const Assignment& a) { return std::find(order.begin(), order.end(), a.device_id); };
  GPUPlacementRequest out = request;
  std::stable_sort(out.devices.begin(), out.devices.end(),
                   [&](const Assignment& x, const Assignment& y) { return rank(x) < rank(y); });
  return out;
}

// Writes the request's order back into the slots its devices occupy, while absent devices keep
// their places. Ids A, X, B with a request of B, A become B, X, A.
void GPUPlacementEditingOrder::reflect(const GPUPlacementRequest& request) {
  if (ids.empty()) return;
  std::vector<std::string> present;
  for (const auto& a : request.devices) present.push_back(a.device_id);
  const auto in = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::string> list = ids;
  // New devices are appended first, so that each device in the request has a slot to be written
  // into.
  for (const auto& id : present)
    if (!in(list, id)) list.push_back(id);
  std::size_t next = 0;
  for (auto& entry : list)
    if (in(present, entry) && next < present.size()) entry = present[next++];
  ids = std::move(list);
}
