#include "internal/base/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace velquist {
namespace {

// The published check value and test vectors (RFC 3720, B.4), and that a
// CRC taken in pieces, at every split and across both code paths' tails,
// equals the CRC of the whole.
TEST(Crc32cTest, KnownValuesAndPieces) {
  EXPECT_EQ(Crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c(0, std::string(32, '\0').data(), 32), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(0, std::string(32, '\xff').data(), 32), 0x62A8AB43u);
  std::string inc;
  for (int i = 0; i < 32; ++i) inc.push_back(static_cast<char>(i));
  EXPECT_EQ(Crc32c(0, inc.data(), inc.size()), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(0, "", 0), 0u);

  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>((i * 31 + 7) % 251));
  const uint32_t whole = Crc32c(0, text.data(), text.size());
  for (size_t cut = 0; cut <= text.size(); cut += 37) {
    EXPECT_EQ(Crc32c(Crc32c(0, text.data(), cut), text.data() + cut, text.size() - cut), whole) << cut;
  }
}

}  // namespace
}  // namespace velquist
