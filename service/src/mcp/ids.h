#pragma once
// Ids and secrets of the endpoint: the alphabet agent and model ids share,
// random hexadecimal drawn from the system entropy source, the bearer-token
// form and a comparison that does not stop at the first difference.

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace mcp_http {

// 32 bytes of system entropy as 64 lower-case hexadecimal digits, or the
// error text.
result::Result<std::string> draw_hex();
// The same, empty when the source fails.
std::optional<std::string> random_hex();
std::string sha256_hex(std::string_view text);
bool is_token(std::string_view text);
// Equal bytes, compared without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);
bool valid_agent_id(std::string_view text);
bool valid_model(std::string_view text);

}  // namespace mcp_http
