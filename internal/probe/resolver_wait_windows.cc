// Windows: c-ares' sockets signal one event object (WSAEventSelect), which
// Wake sets too; after the wait a zero-time select() tells which sockets are
// ready.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "internal/base/format.h"
#include "internal/probe/resolver_wait.h"

namespace velquist::probe {

namespace {

// Winsock must be started before c-ares opens a socket; the lookup may run
// before anything else in the process has done so.
Error startWinsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data;
    status = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return Errorf("WSAStartup: error %d", status);
  return Error();
}

class eventWaiter : public lookupWaiter {
 public:
  explicit eventWaiter(WSAEVENT ev) : ev_(ev) {}
  ~eventWaiter() override { WSACloseEvent(ev_); }

  void Wake() override { WSASetEvent(ev_); }

  Error WaitAndProcess(ares_channel ch, int timeout_ms, const bool& done) override {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      long events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) {
        events |= FD_READ | FD_CLOSE;
        FD_SET(socks[i], &readable);
      }
      if (ARES_GETSOCK_WRITABLE(mask, i)) {
        events |= FD_WRITE | FD_CONNECT;
        FD_SET(socks[i], &writable);
      }
      if (events == 0) continue;
      WSAEventSelect(socks[i], ev_, events);
      n++;
    }
    DWORD rc = WSAWaitForMultipleEvents(1, &ev_, FALSE, static_cast<DWORD>(timeout_ms), FALSE);
    if (rc == WSA_WAIT_FAILED) return Errorf("wait: error %d", WSAGetLastError());
    // Reset before looking: an event that arrives after the look sets it again.
    WSAResetEvent(ev_);
    bool any = false;
    if (n > 0) {
      timeval zero{0, 0};
      if (select(0, &readable, &writable, nullptr, &zero) == SOCKET_ERROR) {
        return Errorf("select: error %d", WSAGetLastError());
      }
      for (int i = 0; i < ARES_GETSOCK_MAXNUM && !done; i++) {
        bool r = ARES_GETSOCK_READABLE(mask, i) && FD_ISSET(socks[i], &readable);
        bool w = ARES_GETSOCK_WRITABLE(mask, i) && FD_ISSET(socks[i], &writable);
        if (!r && !w) continue;
        any = true;
        ares_process_fd(ch, r ? socks[i] : ARES_SOCKET_BAD, w ? socks[i] : ARES_SOCKET_BAD);
      }
    }
    // Nothing ready: let c-ares run its retries and timeouts.
    if (!any && !done) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return Error();
  }

 private:
  WSAEVENT ev_;
};

}  // namespace

std::pair<std::unique_ptr<lookupWaiter>, Error> newLookupWaiter() {
  if (Error err = startWinsock()) return {nullptr, err};
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return {nullptr, Errorf("WSACreateEvent: error %d", WSAGetLastError())};
  return {std::make_unique<eventWaiter>(ev), Error()};
}

}  // namespace velquist::probe
