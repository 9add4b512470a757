#include "tools/edgefarm/pacer.h"

#include <algorithm>

namespace velquist::edgefarm {

Pacer::Clock::time_point Pacer::Reserve(Clock::time_point now, int64_t n) {
  if (rate_ <= 0) return now;
  // The booking starts where the last one ended, or up to `burst` before
  // now when the line has been empty; the slice itself never leaves early.
  Clock::time_point start = free_at_ ? std::max(now - burst_, *free_at_) : now;
  free_at_ = start;
  start = std::max(start, now);
  // Whole seconds apart, so a large slice at a small rate cannot overflow.
  int64_t ns = n / rate_ * 1000000000 + n % rate_ * 1000000000 / rate_;
  *free_at_ += std::chrono::nanoseconds(ns);
  return start;
}

}  // namespace velquist::edgefarm
