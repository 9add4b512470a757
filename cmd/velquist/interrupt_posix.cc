// POSIX: SIGINT and SIGTERM through a self-pipe to a watcher thread.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "cmd/velquist/interrupt.h"

namespace velquist::cli::interrupt_internal {

namespace {

// Made once and kept for the process: a handler still running in another
// thread while a watch ends must never write to a closed or reused
// descriptor.
int pipeFds[2] = {-1, -1};
std::atomic<int> seen{0};
struct sigaction oldInt, oldTerm;
std::thread watcher;
bool installed = false;

constexpr char kInterruptByte = 'I', kTerminateByte = 'T', kQuitByte = 'Q';

static_assert(std::atomic<int>::is_always_lock_free, "the handler counts requests with a lock-free atomic");

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  if (seen.fetch_add(1) > 0) {
    // The second request: the signal's own default action, at once. It is
    // blocked while this handler runs and is delivered when it returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  } else {
    const char b = sig == SIGTERM ? kTerminateByte : kInterruptByte;
    (void)!::write(pipeFds[1], &b, 1);
  }
  errno = saved;
}

void watch() {
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char b;
    while (::read(pipeFds[0], &b, 1) == 1) {
      if (b == kQuitByte) return;
      deliver(b == kTerminateByte ? StopRequest::kTerminate : StopRequest::kInterrupt);
    }
  }
}

}  // namespace

void installHandlers() {
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeFds[0] = pipeFds[1] = -1;
    return;  // the default handling stays
  }
  // A byte left by a signal that came while an earlier watch ended.
  char b;
  while (::read(pipeFds[0], &b, 1) == 1) {
  }
  seen = 0;
  watcher = std::thread(watch);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  installed = true;
}

void removeHandlers() {
  if (!installed) return;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  const char b = kQuitByte;
  while (::write(pipeFds[1], &b, 1) < 0 && errno == EINTR) {
  }
  watcher.join();
  installed = false;
}

}  // namespace velquist::cli::interrupt_internal
