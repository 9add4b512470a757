/*
 * Checks formatted text against exact expected strings, with most cases placed at an edge: padding
 * of multi-byte text, the ends of the integer range, the switch to exponent form, and bytes that
 * are not valid UTF-8. The tables pair an input or a finished result with the wanted text, so a
 * new case is one more row.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velquist {
namespace {

TEST(FormatTest, WidthsCountCodePoints) {
  // "当前解析" is 4 code points (12 bytes): filled to 10 with 6 spaces.
  EXPECT_EQ(Sprintf("%-10s %d 个", "当前解析", 3), "当前解析       3 个");
  // Two code points in a width of 5 need three spaces; counting the six bytes would add none.
  EXPECT_EQ(Sprintf("[%5s]", "公开"), "[   公开]");
  EXPECT_EQ(Sprintf("[%-3d]", 7), "[7  ]");
  EXPECT_EQ(Sprintf("[%9s]", "1.50 MiB"), "[ 1.50 MiB]");
  EXPECT_EQ(Sprintf("%.2s", "岚栖星渡"), "岚栖");
}

// The rows also fix rounding and signs: -0.1 with no decimals rounds to zero yet keeps its '-',
// and the smallest int64_t prints in full.
TEST(FormatTest, NumbersAndVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%6.2f%%", 0.0), "  0.00%"},
      {Sprintf("%6.2f%%", 100.0), "100.00%"},
      {Sprintf("%+.0f%%", 35.0), "+35%"},
      {Sprintf("%+.0f%%", 0.0), "+0%"},
      {Sprintf("%+.0f%%", -0.1), "-0%"},
      {Sprintf("%.0f %s", 1023.6, "B"), "1024 B"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%v|%v", true, 7), "true|7"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(BADARG)"},
      {Sprintf("%v", 1e6), "1000000"},
      {Sprintf("%v", 1e21), "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  EXPECT_EQ(Quote("foo"), "\"foo\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("未知"), "\"未知\"");
  // The length is passed explicitly. 0x01 is escaped as a control character and 0xff as a byte
  // that does not decode, both in \x form.
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  // Spaces other than ' ' and invisible characters are shown escaped.
  EXPECT_EQ(Quote("a\u00a0b\u3000c\u200bd\u0085"), "\"a\\u00a0b\\u3000c\\u200bd\\u0085\"");
  EXPECT_EQ(Quote("a b·→"), "\"a b·→\"");
  EXPECT_EQ(Sprintf("未知命令 %q；使用 help 查看帮助", "-help"), "未知命令 \"-help\"；使用 help 查看帮助");
}

// Text that prints as itself stays as it is, quotes and all; anything a
// terminal would act on, or hide, turns the whole text into its quoted form.
TEST(FormatTest, PrintableQuotesOnlyWhatATerminalWouldActOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"nginx/1.22.1", "nginx/1.22.1"},
      {"\"v1-abc\", W/\"x\"", "\"v1-abc\", W/\"x\""},
      {"缓存 HIT", "缓存 HIT"},
      {"", ""},
      {"\x1b[2J\x1b[31mFAKE", "\"\\x1b[2J\\x1b[31mFAKE\""},
      {"a\rb", "\"a\\rb\""},
      {"invoice\u202etxt.exe", "\"invoice\\u202etxt.exe\""},
      {std::string("a\xff", 2), "\"a\\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Printable(in), want) << in;
}

// Rows on both sides of each limit hold the notation in place: 1e20 is plain and 1e21 is not,
// 0.000001 is plain and 0.0000001 is not. The last row needs all 17 significant digits to read
// back exactly.
TEST(FormatTest, ShortestFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {12345678, "12345678"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1234567.891, "1234567.891"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.2345e-9, "1.2345e-9"},
      {-2.5, "-2.5"},
      {33554432.0 / 3.0, "11184810.666666666"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatShortest(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace velquist
