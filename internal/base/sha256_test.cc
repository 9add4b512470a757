#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The one-shot digest agrees with the stream, on the standard test vectors
// and on an input large enough to span many internal blocks.
TEST(Sha256Test, OneShotMatchesKnownDigestsAndTheStream) {
  std::string million(1000000, 'a');
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    unsigned char md[kSha256Size];
    sha256Sum(c.in.data(), c.in.size(), md);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : md) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 0xf]);
    }
    EXPECT_EQ(hex, c.want);
    sha256Hasher h;
    for (size_t off = 0; off < c.in.size(); off += 4099) {
      h.Update(c.in.data() + off, std::min<size_t>(4099, c.in.size() - off));
    }
    EXPECT_EQ(h.HexDigest(), c.want);
  }
}

}  // namespace
}  // namespace velquist
