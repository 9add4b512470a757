// Stopping a command at the user's request.
//
// While an InterruptWatch exists, the first stop request (SIGINT or SIGTERM;
// on Windows the console's Ctrl+C, Ctrl+Break and close events) cancels the
// watched context instead of ending the process, so that the command can
// stop its workers, keep what it has and say so. A second request ends the
// process at once: on POSIX by the same signal with its default action, on
// Windows with exit status 130. Outside a watch the platform's default
// handling applies.
//
// One watch at a time, created and destroyed on the same thread. The
// handlers do nothing but hand the request on (a byte through a pipe to a
// watcher thread on POSIX); the context is cancelled from an ordinary thread,
// and the watch joins that thread before it is gone.
#ifndef VELQUIST_CMD_VELQUIST_INTERRUPT_H_
#define VELQUIST_CMD_VELQUIST_INTERRUPT_H_

#include "internal/base/context.h"

namespace velquist::cli {

enum class StopRequest {
  kNone,
  kInterrupt,  // SIGINT; Ctrl+C or Ctrl+Break
  kTerminate,  // SIGTERM; the console window closing, log-off, shut-down
};

struct InterruptWatch {
  explicit InterruptWatch(Context ctx);
  ~InterruptWatch();  // restores the previous handling
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// The first stop request of the latest watch; kNone when there was none.
StopRequest RequestedStop();

// The exit status of a command that failed: 130 after an interrupt request,
// 143 after a termination request (the statuses a shell reports for a
// process ended by SIGINT or SIGTERM), otherwise 1.
int FailureExitStatus();

#ifdef _WIN32
// The console control handler: true when it took the event (tests call it
// directly, as no console event can be sent to a process under test).
bool HandleConsoleEvent(unsigned long event);
#endif

namespace interrupt_internal {
// Records the first request of the current watch and cancels its context;
// false for any later request or when no watch exists. Never called from a
// signal handler.
bool deliver(StopRequest request);
// The platform's part: start and stop taking the requests.
void installHandlers();
void removeHandlers();
}  // namespace interrupt_internal

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_INTERRUPT_H_
