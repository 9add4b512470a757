// The wait of a host name lookup: until one of the c-ares channel's sockets
// is ready, a time passes, or another thread wakes it. One implementation
// per platform (resolver_wait_posix.cc, resolver_wait_windows.cc).
#ifndef VELQUIST_PROBE_RESOLVER_WAIT_H_
#define VELQUIST_PROBE_RESOLVER_WAIT_H_

#include <ares.h>

#include <memory>
#include <utility>

#include "internal/base/error.h"

namespace velquist::probe {

class lookupWaiter {
 public:
  virtual ~lookupWaiter() = default;
  // Ends the wait under way, or the next one, at once; safe from any thread
  // while the waiter lives.
  virtual void Wake() = 0;
  // Waits at most `timeout_ms` for a socket of `ch` to be ready or for Wake,
  // then lets c-ares process the ready sockets, or its timers when none is;
  // stops handing sockets over once `done` (set by the query's callback) is
  // true. Fails only when the wait itself failed.
  virtual Error WaitAndProcess(ares_channel ch, int timeout_ms, const bool& done) = 0;
};

// A waiter, or the system's reason why none could be made.
std::pair<std::unique_ptr<lookupWaiter>, Error> newLookupWaiter();

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_RESOLVER_WAIT_H_
