/*
 * Keeps the watched context and the first stop request, shared by the watch, the platform handlers
 * and the exit status. The constructor sets this state before installing handlers; deliver records
 * one request and cancels the context; the destructor clears the context.
 */
#include "cmd/velquist/interrupt.h"

#include <atomic>
#include <mutex>

namespace velquist::cli {

namespace {

std::mutex mu;
bool watching = false;  // under mu
Context watched;        // under mu
std::atomic<StopRequest> requested{StopRequest::kNone};

}  // namespace

InterruptWatch::InterruptWatch(Context ctx) {
  {
    std::lock_guard<std::mutex> lock(mu);
    watched = std::move(ctx);
    watching = true;
    requested = StopRequest::kNone;
  }
  interrupt_internal::installHandlers();
}

InterruptWatch::~InterruptWatch() {
  // Must run before mu is taken: it may join a thread that is waiting for mu in deliver.
  interrupt_internal::removeHandlers();
  std::lock_guard<std::mutex> lock(mu);
  // The recorded request is kept, so FailureExitStatus still works after the watch.
  watching = false;
  watched = Context();
}

StopRequest RequestedStop() { return requested; }

int FailureExitStatus() {
  switch (requested.load()) {
    case StopRequest::kInterrupt:
      return 130;
    case StopRequest::kTerminate:
      return 143;
    case StopRequest::kNone:
      break;
  }
  return 1;
}

namespace interrupt_internal {

bool deliver(StopRequest request) {
  Context target;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!watching || requested != StopRequest::kNone) return false;
    requested = request;
    target = watched;
  }
  // Outside the lock: cancelling runs the context's callbacks.
  target.Cancel();
  return true;
}

}  // namespace interrupt_internal

}  // namespace velquist::cli
