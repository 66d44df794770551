#pragma once
// Lower-case hexadecimal SHA-256 digests, the form pins and token digests are
// written in: of a whole text at once, or fed in pieces so that a large file
// never sits in memory at once.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace sha256 {

// 64 lower-case hexadecimal digits.
std::string hex(std::string_view bytes);

class Stream {
 public:
  Stream();
  void add(std::string_view bytes);
  // The digest of everything added; the stream is spent afterwards.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace sha256
