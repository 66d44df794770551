// The ComfyUI "/queue" body on any bytes: the streaming reading, which builds
// no document, agrees with reading the whole document, and takes any depth.

#include "fuzz_check.h"
#include "image/comfy_queue.h"
#include "records/outside_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The body as a document: busy when its top-level object's "queue_running",
// else "queue_pending", is a non-empty array.
bool documentBusy(const nlohmann::json& parsed) {
  if (!parsed.is_object()) return false;
  for (const char* key : {"queue_running", "queue_pending"}) {
    const auto found = parsed.find(key);
    if (found != parsed.end() && found->is_array() && !found->empty()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool busy = comfyQueueBodyBusy(body);
  // The document reading only where a document may be built safely.
  if (records::withinJSONBounds(body, ~std::size_t{0})) {
    const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(busy == (!parsed.is_discarded() && documentBusy(parsed)));
  }
  return 0;
}
