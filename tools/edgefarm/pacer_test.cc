#include "tools/edgefarm/pacer.h"

#include <vector>

#include "gtest/gtest.h"

namespace velquist::edgefarm {
namespace {

using std::chrono::milliseconds;
using Clock = Pacer::Clock;

// Several senders that each book their next slice as soon as the previous
// one may leave, as the farm's connections do. Returns when the last byte
// may leave, counted from the start.
milliseconds Drain(int64_t rate, int senders, int64_t slice, int64_t total) {
  Pacer p(rate);
  const Clock::time_point t0{};
  std::vector<Clock::time_point> ready(senders, t0);
  std::vector<int64_t> left(senders, total / senders);
  Clock::time_point last = t0;
  for (bool busy = true; busy;) {
    busy = false;
    for (int s = 0; s < senders; ++s) {
      if (left[s] == 0) continue;
      busy = true;
      int64_t n = std::min(slice, left[s]);
      Clock::time_point at = p.Reserve(ready[s], n);
      EXPECT_GE(at, ready[s]) << "a slice never leaves before it is asked for";
      ready[s] = at;
      last = std::max(last, at + std::chrono::nanoseconds(n * 1000000000 / rate));
      left[s] -= n;
    }
  }
  return std::chrono::duration_cast<milliseconds>(last - t0);
}

TEST(Pacer, SharedRateHoldsWhateverTheNumberOfSenders) {
  struct Case {
    int64_t rate;
    int senders;
    int64_t slice;
    int64_t total;
    milliseconds want;
  };
  const Case cases[] = {
      {4 << 20, 1, 16384, 8 << 20, milliseconds(2000)},
      {4 << 20, 8, 16384, 8 << 20, milliseconds(2000)},
      {1 << 20, 8, 4096, 8 << 20, milliseconds(8000)},
      {150000, 3, 7500, 675000, milliseconds(4500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " B/s, " << c.senders << " senders");
    EXPECT_EQ(Drain(c.rate, c.senders, c.slice, c.total), c.want);
  }
}

TEST(Pacer, IdleTimeEarnsNoBurst) {
  Pacer p(1000);  // one byte a millisecond
  const Clock::time_point t0{};
  EXPECT_EQ(p.Reserve(t0, 100), t0);
  EXPECT_EQ(p.Reserve(t0, 100), t0 + milliseconds(100)) << "the second slice waits for the first";
  // Long after the bookings ran out, a slice leaves at once, but the next
  // one still waits its full time.
  const Clock::time_point later = t0 + milliseconds(10000);
  EXPECT_EQ(p.Reserve(later, 500), later);
  EXPECT_EQ(p.Reserve(later, 1), later + milliseconds(500));
}

TEST(Pacer, LateSendersCatchUpWithinTheBurst) {
  Pacer p(1000, milliseconds(50));
  const Clock::time_point t0{};
  EXPECT_EQ(p.Reserve(t0, 100), t0);
  // The next slice was due at 100 ms; its sender asks 30 ms late, and that
  // time is not lost: the slice after it is due 100 ms after the first's end.
  EXPECT_EQ(p.Reserve(t0 + milliseconds(130), 100), t0 + milliseconds(130));
  EXPECT_EQ(p.Reserve(t0 + milliseconds(130), 100), t0 + milliseconds(200));
  // After a long pause only the burst is made up: 50 bytes at once, then
  // the rate again.
  const Clock::time_point later = t0 + milliseconds(10000);
  EXPECT_EQ(p.Reserve(later, 50), later);
  EXPECT_EQ(p.Reserve(later, 10), later);
  EXPECT_EQ(p.Reserve(later, 10), later + milliseconds(10));
}

}  // namespace
}  // namespace velquist::edgefarm
