// Pacing of body bytes at a fixed rate over a virtual clock: each slice is
// given the moment it may leave, so that all slices together never run ahead
// of the rate, however many connections draw on it. Idle time earns credit
// of at most `burst`: enough to make up for a sender that woke up late, too
// little for a burst after a pause. No clock of its own and no lock: the
// caller passes the time and serialises calls.
#ifndef VELQUIST_TOOLS_EDGEFARM_PACER_H_
#define VELQUIST_TOOLS_EDGEFARM_PACER_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace velquist::edgefarm {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(int64_t bytes_per_second, Clock::duration burst = Clock::duration::zero())
      : rate_(bytes_per_second), burst_(burst) {}

  // Books `n` bytes asked for at `now` and returns when they may be sent:
  // `now` itself, or later while earlier bookings still hold the line.
  Clock::time_point Reserve(Clock::time_point now, int64_t n);

 private:
  int64_t rate_;
  Clock::duration burst_;
  std::optional<Clock::time_point> free_at_;  // when the booked bytes have had their time
};

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_PACER_H_
