#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velquist {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  Context parent = WithCancel(Context());
  Context child = WithCancel(parent);
  Context grandchild = WithTimeout(child, 1h);
  Context sibling = WithCancel(Context());
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().SameAs(ErrCanceled()));
  EXPECT_FALSE(sibling.Done());
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(WithCancel(child).Done());
}

TEST(ContextTest, DeadlineEndsContextAndIsInherited) {
  Context parent = WithTimeout(Context(), 30ms);
  Context child = WithTimeout(parent, 1h);  // the earlier parent deadline wins
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.Done());
  auto start = Clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded()));
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  Context ctx = WithCancel(Context());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(30s));
  t.join();
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  Context parent = WithCancel(Context());
  Context ctx = WithCancel(parent);
  std::atomic<int> ran{0}, removed_ran{0};
  ctx.OnCancel([&] { ran++; });
  uint64_t id = ctx.OnCancel([&] { removed_ran++; });
  ctx.RemoveOnCancel(id);
  parent.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed_ran.load(), 0);
  // Registering on a cancelled context runs the callback at once.
  ctx.OnCancel([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

// Once RemoveOnCancel returns, a callback that a cancel already took has
// finished: its owner may then free what the callback touches.
TEST(ContextTest, RemoveOnCancelWaitsForARunningCallback) {
  Context ctx = WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  uint64_t id = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  ctx.RemoveOnCancel(id);
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, SecondsOfDuration) {
  EXPECT_DOUBLE_EQ(Seconds(Duration(1500000000)), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(Duration(1)), 1e-9);
  EXPECT_DOUBLE_EQ(Seconds(Duration(0)), 0.0);
}

}  // namespace
// A first small read a moment after the start would show a rate many times
// the link's: no rate is given before a tenth of a second has passed.
TEST(RateOverTest, NoRateBeforeATenthOfASecond) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t bytes;
    Duration elapsed;
    double want;
  };
  const Case cases[] = {
      {16384, Duration::zero(), 0},       {16384, milliseconds(1), 0},
      {16384, milliseconds(99), 0},       {15000, milliseconds(100), 150000},
      {300000, std::chrono::seconds(2), 150000}, {60000, std::chrono::seconds(2), 30000},
      {5, -milliseconds(1), 0},           {1000, -milliseconds(5), 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(RateOver(c.bytes, c.elapsed), c.want) << c.bytes << " in " << c.elapsed.count() << " ns";
  }
}

}  // namespace velquist
