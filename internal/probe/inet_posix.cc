/*
 * Stateless wrappers over the POSIX socket calls that turn a failed call into false or no value.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/probe/inet.h"

namespace velquist::probe {

bool parseInet4(const char* text, uint8_t out[4]) {
  in_addr a;
  // On failure `out` keeps its old bytes.
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

bool parseInet6(const char* text, uint8_t out[16]) {
  in6_addr a;
  if (inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

bool connectionRefused(long os_error) { return os_error == ECONNREFUSED; }

bool setReceiveLowWater(uintptr_t sock, int bytes) {
  // Stays in force on the socket until set again.
  return setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

std::optional<Duration> socketRoundTrip(uintptr_t sock) {
#ifdef TCP_INFO
  tcp_info info{};
  socklen_t len = sizeof info;
  // A zero estimate counts as none, like a failed call.
  if (getsockopt(static_cast<int>(sock), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_rtt == 0) {
    return std::nullopt;
  }
  // The kernel counts in microseconds: 25000 is 25 ms.
  return std::chrono::microseconds(info.tcpi_rtt);
#else
  (void)sock;
  return std::nullopt;
#endif
}

}  // namespace velquist::probe
