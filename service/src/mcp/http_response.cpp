/*
 * Builds the bytes of an HTTP response from a status code and an optional JSON body.
 * response_bytes takes the phrase from reason and serialises the body first, because its size goes
 * into the head.
 */
#include "mcp/http_response.h"

#include "base/json_forms.h"

#include <nlohmann/json.hpp>

namespace mcp_http {

std::string_view reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    // 500 lands here too, as does a code without a case of its own.
    default:
      return "Internal Server Error";
  }
}

std::string response_bytes(int code, const std::optional<ordered_json>& body) {
  const std::string text = body ? json_forms::compact(*body) : std::string();
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) + "\r\n";
  // Counts bytes, not characters; without a body it is 0, so the client does not wait for one.
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "Cache-Control: no-store\r\n";
  if (body) out += "Content-Type: application/json\r\n";
  if (code == 405) out += "Allow: POST\r\n";
  out += "\r\n";
  out += text;
  return out;
}

std::string endpoint_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace mcp_http
