// POSIX: poll() on c-ares' sockets and on a pipe that Wake writes to.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/probe/resolver_wait.h"

namespace velquist::probe {

namespace {

// Owns both pipe ends. A wake is a byte left in the pipe, so one that comes between two waits ends
// the next poll.
class pipeWaiter : public lookupWaiter {
 public:
  pipeWaiter(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~pipeWaiter() override {
    close(read_fd_);
    close(write_fd_);
  }

  void Wake() override {
    char c = 1;
    // The result can be ignored: if the pipe is full, its unread bytes already end the poll.
    [[maybe_unused]] ssize_t n = write(write_fd_, &c, 1);
  }

  Error WaitAndProcess(ares_channel ch, int timeout_ms, const bool& done) override {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) pfds[n++] = pollfd{socks[i], events, 0};
    }
    // The pipe goes last, at index n, so the socket loop below never hands it to c-ares.
    pfds[n] = pollfd{read_fd_, POLLIN, 0};
    int rc = poll(pfds, n + 1, timeout_ms);
    if (rc < 0 && errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
    if (pfds[n].revents != 0) {
      char drain[16];
      // Takes all pending wakes at once, since leftovers would end each later poll immediately.
      // The loop ends because the pipe is non-blocking.
      while (read(read_fd_, drain, sizeof drain) > 0) {
      }
    }
    bool any = false;
    // Processing one socket may run the callback that sets done, so it is checked before each.
    for (nfds_t i = 0; i < n && !done; i++) {
      if (pfds[i].revents == 0) continue;
      any = true;
      // Errors and hangups are passed as readable, so that c-ares meets them when it reads.
      ares_socket_t rfd = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wfd = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(ch, rfd, wfd);
    }
    // Nothing ready: let c-ares run its retries and timeouts.
    if (!any && !done) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return Error();
  }

 private:
  int read_fd_;
  int write_fd_;
};

}  // namespace

std::pair<std::unique_ptr<lookupWaiter>, Error> newLookupWaiter() {
  int fds[2];
  // Non-blocking for both Wake and the drain loop; close-on-exec keeps the pipe out of programs
  // the process starts.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {nullptr, Error::New(std::strerror(errno))};
  return {std::make_unique<pipeWaiter>(fds[0], fds[1]), Error()};
}

}  // namespace velquist::probe
