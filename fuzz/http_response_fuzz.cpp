// The model-server probe's HTTP reply reader and its dechunker: any reply
// gives a body no longer than the reply, or nothing.

#include "fuzz_check.h"
#include "observe/probes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto body = probes::http_body(bytes)) FUZZ_CHECK(body->size() <= bytes.size());
  if (auto body = probes::dechunk(bytes)) FUZZ_CHECK(body->size() <= bytes.size());
  return 0;
}
