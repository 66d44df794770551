/*
 * Checks SHA-256 against known digests, and that input streamed in pieces, an empty one included,
 * hashes like the whole.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256::Stream stream;
  stream.add("a");
  stream.add("");
  stream.add("bc");
  EXPECT_EQ(stream.hex(), sha256::hex("abc"));
}
