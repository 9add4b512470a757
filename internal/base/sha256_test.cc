#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace velquist {
namespace {

TEST(Sha256Test, KnownDigestsWhateverTheBlocks) {
  sha256Hasher empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "abc" fed in two uneven pieces, and a zero-length update in between.
  sha256Hasher h;
  h.Update("a", 1);
  h.Update("", 0);
  h.Update("bc", 2);
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velquist
