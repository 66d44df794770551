#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace clients {

// The port written in a URL's authority ("http://user@host:9000/v1" gives
// 9000, "http://[::1]:9001" gives 9001): the 1 to 5 digits after the host's
// ":", at most 65535. None when the text has no "://", no port, or anything
// else after the host.
std::optional<std::int64_t> urlPort(std::string_view url);

}  // namespace clients
