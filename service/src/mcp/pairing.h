#pragma once
// The pairing and token store: a one-time pairing code exchanged on "/pair"
// for a bearer token, whose digest the pairings list keeps; the bearer check
// of "/mcp"; and the four "mcp." control ops that show, renew, list and
// revoke.

#include "base/result.h"
#include "mcp/http_response.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace mcp_http {

std::int64_t now();

// The pairings list (a JSON array).
result::Result<ordered_json> load_pairings(const std::filesystem::path& daemon_dir);
result::Status save_pairings(const std::filesystem::path& daemon_dir, const ordered_json& list);

// POST "/pair".
Reply pair(std::string_view body, const std::filesystem::path& daemon_dir, std::uint16_t port);
// The bearer token check of "/mcp".
bool authorized(const std::filesystem::path& daemon_dir, std::string_view token);
// The four "mcp." control ops: a result object, or the refusal text.
result::Result<ordered_json> control(const std::filesystem::path& daemon_dir, std::string_view op,
                                     const ordered_json& params);

}  // namespace mcp_http
