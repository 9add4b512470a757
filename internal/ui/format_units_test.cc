/*
 * Table tests that pin the exact text FormatBytes and FormatDuration return, with inputs on either
 * side of each unit step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/ui/console.h"

namespace velquist::ui {
namespace {

using namespace std::chrono_literals;

// The unit is picked before rounding, so 1048575 stops at KiB (1023.999 is below 1024) and then
// prints as 1024.00 KiB instead of stepping to 1.00 MiB.
TEST(FormatBytesTest, Cases) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1023.4, "1023 B"},
      {1023.5, "1024 B"},  // the whole-byte form rounds, the unit does not step
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {1.5 * 1048576, "1.50 MiB"},
      {1073741824, "1.00 GiB"},
      {2.0 * 1099511627776, "2048.00 GiB"},  // no unit past GiB
      {-1, "0 B"},
      {-5e9, "0 B"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN B"},
      {std::numeric_limits<double>::infinity(), "+Inf GiB"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.v);
    EXPECT_EQ(FormatBytes(tc.v), tc.want);
  }
}

// Below one second the cast to milliseconds truncates: 999999999ns gives 999ms, so 1000ms cannot
// appear. A positive 1ns gives 0ms, because the dashes are kept for zero and negative durations.
TEST(FormatDurationTest, Cases) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "--"},
      {-5s, "--"},
      {1ns, "0ms"},
      {1234us, "1ms"},
      {183ms, "183ms"},
      {999900us, "999ms"},
      {999999999ns, "999ms"},
      {1s, "1.00s"},
      {2410ms, "2.41s"},
      {61500ms, "61.50s"},  // no minutes form
      {3600s, "3600.00s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.d.count());
    EXPECT_EQ(FormatDuration(tc.d), tc.want);
  }
}

}  // namespace
}  // namespace velquist::ui
