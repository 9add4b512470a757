// Cancellable contexts with optional deadlines.
//
// A Context is a cheap, copyable handle. Derived contexts (WithCancel,
// WithDeadline, WithTimeout) end when their parent ends, when Cancel() is
// called on them, or when their deadline passes. Anything that waits (threads,
// the HTTP layer, channels) either polls Done() with waits bounded by
// Deadline(), or registers an OnCancel callback to be woken.
//
// Note: passing a deadline does not run OnCancel callbacks; waiters bound
// their waits by Deadline() instead, so no timer thread is needed.
#ifndef VELQUIST_BASE_CONTEXT_H_
#define VELQUIST_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace velquist {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // The background context: never ends.
  Context() = default;

  // True once the context was cancelled (itself or an ancestor) or its
  // deadline has passed.
  bool Done() const;
  // ok while not done; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` has passed.
  // Returns Done().
  bool WaitFor(Duration timeout) const;

  // Ends this context and every context derived from it with ErrCanceled().
  // Idempotent. Only the code that derived a context should cancel it.
  void Cancel() const;

  // Registers `fn` to run once, on the cancelling thread, when this context
  // (or an ancestor) is cancelled; runs it at once when already cancelled.
  // Returns an id for RemoveOnCancel. The background context never cancels
  // and returns 0 without storing `fn`.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Unregisters a callback; after it returns the callback is not running
  // and will not run.
  void RemoveOnCancel(uint64_t id) const;

  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Context WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, Clock::time_point deadline);
Context WithTimeout(const Context& parent, Duration timeout);

// Seconds of a duration as a floating-point number: whole seconds plus the
// remaining nanoseconds divided by 10^9.
double Seconds(Duration d);

// Below this much transfer time a rate says more about how a first read
// happened to be timed than about the link, so none is given.
constexpr Duration kMinRateWindow = std::chrono::milliseconds(100);

// Bytes per second of `bytes` over `elapsed`, as a progress line shows it:
// 0 while `elapsed` is under kMinRateWindow.
double RateOver(int64_t bytes, Duration elapsed);

}  // namespace velquist

#endif  // VELQUIST_BASE_CONTEXT_H_
