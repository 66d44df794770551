// The GPU records read from the service's answers (the inventory and a
// placement request) on any JSON: what a reader accepts it writes back and
// reads equal, also after the split editor's edits against the inventory;
// the editor's layer owners never outgrow the layers a request may hold.

#include "fuzz_check.h"
#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"
#include "records/outside_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// The member `key` of an object, else the value itself.
const nlohmann::json& under(const nlohmann::json& value, const char* key) {
  if (value.is_object()) {
    const auto found = value.find(key);
    if (found != value.end()) return *found;
  }
  return value;
}

void expectRoundTrip(const GPUPlacementRequest& request) {
  const auto again = GPUPlacementRequest::decode(request.encoded());
  FUZZ_CHECK(again && *again == request);
  const auto owners = request.owners();
  FUZZ_CHECK(owners.size() <= static_cast<std::size_t>(GPUPlacementRequest::mostLayers));
  FUZZ_CHECK(owners.size() <= static_cast<std::size_t>(std::max<std::int64_t>(request.total_layers, 0)));
  for (const std::size_t owner : owners) FUZZ_CHECK(owner < request.devices.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = records::parseOutsideJSON(text);
  if (value.is_discarded()) return 0;

  std::optional<GPUInventory> inventory;
  if (auto decoded = GPUInventory::decode(under(value, "inventory"))) {
    inventory = *decoded;
    const auto again = GPUInventory::decode(inventory->encoded());
    FUZZ_CHECK(again && *again == *inventory);
  }

  const auto request = GPUPlacementRequest::decode(under(value, "placement"));
  if (!request) return 0;
  expectRoundTrip(*request);
  (void)request->error(inventory);
  (void)request->estimatedFit(inventory);
  if (!inventory) return 0;
  // Each device given a layer count the input's size picks, as the editor would.
  for (const auto& device : inventory->devices) {
    GPUPlacementRequest edited = *request;
    edited.toggle(device, true);
    edited.assign(device, static_cast<std::int64_t>(size % 64));
    expectRoundTrip(edited);
    (void)edited.error(inventory);
  }
  if (request->canFill(inventory)) {
    GPUPlacementRequest filled = *request;
    filled.fill(inventory);
    expectRoundTrip(filled);
  }
  return 0;
}
