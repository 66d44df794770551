/*
 * Answers a complete request by running checks in a fixed order and returning at the first that
 * fails. Path, method, Host, Origin and content type are checked for both paths; the bearer token,
 * Accept and protocol version only for "/mcp". Pairing branches off before the token check, since
 * an agent has no token until it has paired.
 */
#include "mcp/route.h"

#include "mcp/json_rpc.h"
#include "mcp/pairing.h"

#include <nlohmann/json.hpp>

#include <string>

namespace mcp_http {

namespace {

// Parameters are cut off before comparing, so "text/html, application/json;q=0.9" is admitted by
// its second item.
bool admits_json(std::string_view accept) {
  for (const auto item : split(accept, ",")) {
    const auto type = trim(item.substr(0, item.find(';')));
    if (type == "*/*" || type == "application/*" || type == "application/json") return true;
  }
  return false;
}

}  // namespace

Reply route(const Request& request, const std::filesystem::path& daemon_dir, std::uint16_t port,
            const RequestHandler& handler) {
  const bool to_pair = request.path == "/pair";
  if (!to_pair && request.path != "/mcp") return {404, std::nullopt};
  if (request.method != "POST") return {405, std::nullopt};

  const std::string port_text = std::to_string(port);
  const std::string numeric_host = "127.0.0.1:" + port_text;
  const std::string named_host = "localhost:" + port_text;
  const auto host = request.header("host");
  if (!host || (*host != numeric_host && *host != named_host)) return {403, std::nullopt};
  if (const auto origin = request.header("origin")) {
    if (*origin != "http://" + numeric_host && *origin != "http://" + named_host) return {403, std::nullopt};
  }

  const auto content_type = request.header("content-type");
  if (!content_type) return {415, std::nullopt};
  {
    const auto type = trim(std::string_view(*content_type).substr(0, content_type->find(';')));
    if (ascii_lower(type) != "application/json") return {415, std::nullopt};
  }

  if (to_pair) return pair(request.body, daemon_dir, port);

  std::string token;
  if (const auto authorization = request.header("authorization")) {
    if (authorization->size() >= 7 && authorization->starts_with("Bearer ")) token = authorization->substr(7);
  }
  if (!authorized(daemon_dir, token)) return {401, std::nullopt};

  const auto accept = request.header("accept");
  if (!accept || !admits_json(*accept)) return {406, std::nullopt};

  // A request without this header is accepted; an unlisted version gives 400.
  if (const auto version = request.header("mcp-protocol-version")) {
    bool known = false;
    for (const auto v : PROTOCOL_VERSIONS) known = known || *version == v;
    if (!known) return {400, std::nullopt};
  }

  return rpc(request.body, handler);
}

}  // namespace mcp_http
