// The MCP endpoint's request reader: any bytes give "need more", a request or
// a refusal, and more bytes never turn a verdict back into "need more".

#include "fuzz_check.h"
#include "mcp/http_request.h"
#include "mcp/http_response.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto outcome = mcp_http::read_request(bytes);
  if (const auto* request = std::get_if<mcp_http::Request>(&outcome)) {
    FUZZ_CHECK(request->body.size() <= mcp_http::MAX_BODY);
    FUZZ_CHECK(request->method.size() + request->path.size() <= bytes.size());
    for (const auto& [name, value] : request->headers)
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  if (const auto* status = std::get_if<int>(&outcome)) {
    FUZZ_CHECK(*status >= 400 && *status <= 599);
    (void)mcp_http::response_bytes(*status, std::nullopt);
  }
  if (!std::holds_alternative<mcp_http::NeedMore>(outcome)) {
    const std::string longer = std::string(bytes) + "\r\n\r\nX";
    FUZZ_CHECK(!std::holds_alternative<mcp_http::NeedMore>(mcp_http::read_request(longer)));
  }
  return 0;
}
