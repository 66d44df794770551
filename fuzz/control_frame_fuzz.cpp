// The control-socket frame reader: whatever a client sends, the daemon gets a
// request it serves or a complete failure reply that goes on the wire as one
// line of JSON; only a frame that is one JSON value is served.

#include "fuzz_check.h"
#include "protocol/protocol.h"
#include "server/server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = server::decode_frame(bytes);
  if (auto* reply = std::get_if<protocol::ordered_json>(&parsed)) {
    const std::string wire = protocol::frame(*reply);
    FUZZ_CHECK(!wire.empty() && wire.find('\n') == wire.size() - 1);
    const auto back = protocol::ordered_json::parse(wire, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(back.is_object() && back.value("ok", true) == false);
    FUZZ_CHECK(back.contains("error") && back["error"].contains("message") &&
               back["error"]["message"].is_string());
  } else {
    const auto& request = std::get<protocol::Request>(parsed);
    FUZZ_CHECK(protocol::valid_id(request.id));
    FUZZ_CHECK(protocol::served_operation(request.op));
    FUZZ_CHECK(request.params.is_object());
    // A served frame is one JSON value: no NUL byte cuts it short.
    FUZZ_CHECK(bytes.substr(0, bytes.find('\n')).find('\0') == std::string_view::npos);
  }
  // The parser alone, on the same bytes, never throws past its boundary.
  (void)protocol::parse(bytes);
  return 0;
}
