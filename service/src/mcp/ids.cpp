/*
 * Draws random hexadecimal secrets, hashes text and checks the form of tokens and ids. draw_hex
 * gives 64 lower-case digits, which is the form is_token accepts; valid_agent_id and valid_model
 * share only_id_bytes but differ in their length limit and in the first character they allow.
 */
#include "mcp/ids.h"

#include "base/sha256.h"
#include "base/text.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

namespace mcp_http {

namespace {

// Agent ids and model ids share one alphabet.
bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// True for an empty text, so the callers test for that themselves.
bool only_id_bytes(std::string_view text) {
  for (const char c : text)
    if (!is_id_byte(c)) return false;
  return true;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; a
  // difference in length therefore returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

result::Result<std::string> draw_hex() {
  unsigned char bytes[32];
  if (getentropy(bytes, sizeof bytes) != 0)
    return result::fail("system entropy source: " + text::os_error_text(errno));
  return text::lower_hex(bytes, sizeof bytes);
}

std::optional<std::string> random_hex() {
  auto drawn = draw_hex();
  if (!drawn) return std::nullopt;
  return std::move(drawn).value();
}

std::string sha256_hex(std::string_view text) { return sha256::hex(text); }

bool is_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_agent_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && only_id_bytes(text);
}

bool valid_model(std::string_view text) {
  return !text.empty() && text.size() <= 255 && text.front() != '-' && only_id_bytes(text);
}

}  // namespace mcp_http
