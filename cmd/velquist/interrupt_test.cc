// The stop requests a watch takes: each cancels the watched context once and
// sets the exit status; outside a watch nothing is taken.
#include "cmd/velquist/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace velquist::cli {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);

TEST(InterruptWatch, WithoutARequestNothingChanges) {
  Context ctx = WithCancel(Context());
  { InterruptWatch watch(ctx); }
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(RequestedStop(), StopRequest::kNone);
  EXPECT_EQ(FailureExitStatus(), 1);
  // No watch: a request reaches nobody.
  EXPECT_FALSE(interrupt_internal::deliver(StopRequest::kInterrupt));
  EXPECT_EQ(FailureExitStatus(), 1);
}

TEST(InterruptWatch, OnlyTheFirstRequestCounts) {
  Context ctx = WithCancel(Context());
  InterruptWatch watch(ctx);
  EXPECT_TRUE(interrupt_internal::deliver(StopRequest::kTerminate));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(interrupt_internal::deliver(StopRequest::kInterrupt));
  EXPECT_EQ(RequestedStop(), StopRequest::kTerminate);
  EXPECT_EQ(FailureExitStatus(), 143);
}

#ifndef _WIN32

// A real signal to this process: the handler hands it to the watcher thread,
// which cancels the context; the process goes on.
TEST(InterruptWatch, SignalCancelsTheContextAndSetsTheStatus) {
  struct Case {
    int sig;
    StopRequest want;
    int status;
  };
  const Case cases[] = {{SIGINT, StopRequest::kInterrupt, 130}, {SIGTERM, StopRequest::kTerminate, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    struct sigaction before {};
    sigaction(c.sig, nullptr, &before);
    Context ctx = WithCancel(Context());
    {
      InterruptWatch watch(ctx);
      ASSERT_EQ(std::raise(c.sig), 0);
      EXPECT_TRUE(ctx.WaitFor(kPatience));
      EXPECT_EQ(RequestedStop(), c.want);
    }
    EXPECT_EQ(FailureExitStatus(), c.status);
    // The handling in place before the watch is back.
    struct sigaction after {};
    sigaction(c.sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

#else

TEST(InterruptWatch, ConsoleEventsCancelTheContext) {
  struct Case {
    DWORD event;
    StopRequest want;
    int status;
  };
  const Case cases[] = {{CTRL_C_EVENT, StopRequest::kInterrupt, 130},
                        {CTRL_BREAK_EVENT, StopRequest::kInterrupt, 130},
                        {CTRL_CLOSE_EVENT, StopRequest::kTerminate, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Context ctx = WithCancel(Context());
    std::atomic<bool> returned{false}, taken{false};
    std::thread system_thread;
    {
      InterruptWatch watch(ctx);
      // The system calls the handler on a thread of its own.
      system_thread = std::thread([&] {
        taken = HandleConsoleEvent(c.event);
        returned = true;
      });
      EXPECT_TRUE(ctx.WaitFor(kPatience));
      EXPECT_EQ(RequestedStop(), c.want);
      if (c.event == CTRL_CLOSE_EVENT) {
        // Returning would let the system end the process: the handler
        // waits until the command has put its work away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(returned);
      }
    }
    system_thread.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(FailureExitStatus(), c.status);
  }
}

TEST(InterruptWatch, ConsoleEventsOutsideAWatchAreLeftToTheSystem) {
  EXPECT_FALSE(HandleConsoleEvent(CTRL_C_EVENT));
  Context ctx = WithCancel(Context());
  InterruptWatch watch(ctx);
  EXPECT_FALSE(HandleConsoleEvent(1000));  // not a control event
  EXPECT_FALSE(ctx.Done());
}

#endif

}  // namespace
}  // namespace velquist::cli
