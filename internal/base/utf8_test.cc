#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace velquist {
namespace {

TEST(Utf8Test, CountPadShorten) {
  EXPECT_EQ(RuneCount("岚栖星渡 · 线路"), 9u);
  EXPECT_EQ(RuneCount(std::string("\xff\xfe", 2)), 2u);
  EXPECT_EQ(PadRight("同网段候选", 10), "同网段候选     ");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadLeft("abcdef", 4), "abcdef");
  std::string s22(22, 'x'), s23(23, 'y');
  EXPECT_EQ(Shorten(s22, 22), s22);
  EXPECT_EQ(Shorten(s23, 22), std::string(21, 'y') + "…");
  EXPECT_EQ(RuneCount(Shorten("一二三四五六七八九十一二三四五六七八九十一二三", 22)), 22u);
}

TEST(Utf8Test, LowerForMatchAndTrim) {
  EXPECT_EQ(LowerForMatch("TEST"), "test");
  EXPECT_EQ(LowerForMatch("--HELP"), "--help");
  EXPECT_EQ(LowerForMatch("VERS\u0130ON"), "version");
  EXPECT_EQ(LowerForMatch("测试X"), "测试x");
  EXPECT_EQ(TrimSpace("  1.2.3.4\t"), "1.2.3.4");
  EXPECT_EQ(TrimSpace("\u3000a b\u00a0"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace velquist
