// The registry property-list reader and the device-binding scan over it: any
// text gives a value or a refusal, and a value written back reads the same.

#include "fuzz_check.h"
#include "platform/device_identity.h"
#include "platform/plist.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = plist::parse(text)) {
    const std::string written = plist::write(*value);
    auto again = plist::parse(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(plist::write(*again) == written);
  }
  if (auto scan = device_identity::scan_bindings(text)) {
    for (const auto& binding : scan->bindings) FUZZ_CHECK(binding.is_object());
  }
  return 0;
}
