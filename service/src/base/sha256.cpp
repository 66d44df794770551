/*
 * Runs OpenSSL's EVP digest in three steps: the constructor sets up the context, add feeds it and
 * hex closes it; the one-shot function goes through the same stream.
 */
#include "base/sha256.h"

#include "base/text.h"

namespace sha256 {

std::string hex(std::string_view bytes) {
  Stream stream;
  stream.add(bytes);
  return stream.hex();
}

Stream::Stream() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Stream::add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  return text::lower_hex(digest, length);
}

}  // namespace sha256
