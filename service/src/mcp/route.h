#pragma once
// Header checks of a complete request and its routing to "/pair" or "/mcp".

#include "mcp/http_request.h"
#include "mcp/http_response.h"
#include "mcp/tools.h"

#include <cstdint>
#include <filesystem>

namespace mcp_http {

Reply route(const Request& request, const std::filesystem::path& daemon_dir, std::uint16_t port,
            const RequestHandler& handler);

}  // namespace mcp_http
