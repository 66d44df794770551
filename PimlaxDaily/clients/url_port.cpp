/*
 * Finds a URL's port by narrowing the text step by step: first the authority, then what follows
 * the host, then the digits.
 */
#include "clients/url_port.h"

namespace clients {

std::optional<std::int64_t> urlPort(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  // Cutting here first keeps an "@" or ":" in the path or query out of the searches below.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Dropping the user part keeps a password's colon from being taken for the port's: "u:1@h:9000"
  // leaves "h:9000".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view afterHost;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    afterHost = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    afterHost = authority.substr(colon);
  }
  if (!afterHost.starts_with(':')) return std::nullopt;
  const std::string_view digits = afterHost.substr(1);
  // Five digits reach at most 99999, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::int64_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace clients
