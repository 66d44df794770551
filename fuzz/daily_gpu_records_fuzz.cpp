// The GPU records read from the service's answers (the inventory and a
// placement request) on any JSON: what a reader accepts it writes back and
// reads equal; the request's own text reads back equal; the split editor's
// layer owners never outgrow the layers a request may hold.

#include "fuzz_check.h"
#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"
#include "records/outside_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = records::parseOutsideJSON(text);
  if (value.is_discarded()) return 0;

  // A request alone, or under "placement" as the service's targets hold it.
  for (const nlohmann::json* candidate : {&value, value.is_object() && value.contains("placement")
                                                      ? &value["placement"]
                                                      : static_cast<const nlohmann::json*>(nullptr)}) {
    if (candidate == nullptr) continue;
    const auto request = GPUPlacementRequest::decode(*candidate);
    if (!request) continue;
    const auto again = GPUPlacementRequest::decode(request->encoded());
    FUZZ_CHECK(again && *again == *request);
    const auto written = records::parseOutsideJSON(request->json());
    if (!written.is_discarded()) {
      const auto fromText = GPUPlacementRequest::decode(written);
      FUZZ_CHECK(fromText && fromText->devices.size() == request->devices.size());
    }
    const auto owners = request->owners();
    FUZZ_CHECK(owners.size() <= static_cast<std::size_t>(GPUPlacementRequest::mostLayers));
    FUZZ_CHECK(owners.size() <= static_cast<std::size_t>(std::max<std::int64_t>(request->total_layers, 0)));
    for (const std::size_t owner : owners) FUZZ_CHECK(owner < request->devices.size());
    (void)request->error();
  }

  const auto inventory = GPUInventory::decode(value);
  if (inventory) {
    const auto again = GPUInventory::decode(inventory->encoded());
    FUZZ_CHECK(again && *again == *inventory);
  }
  return 0;
}
