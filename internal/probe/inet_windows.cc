// Windows: Winsock's conversions, and a strict IPv4 parser of our own, since
// Winsock's is not documented to refuse octets with leading zeros.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "internal/probe/inet.h"

namespace velquist::probe {

bool parseInet4(const char* text, uint8_t out[4]) {
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (i > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // leading zero
    unsigned v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || v > 255) return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return *p == '\0';
}

bool parseInet6(const char* text, uint8_t out[16]) {
  in6_addr a;
  if (inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

bool connectionRefused(long os_error) { return os_error == WSAECONNREFUSED; }

// Winsock accepts SO_RCVLOWAT only to read it back.
bool setReceiveLowWater(uintptr_t, int) { return false; }

// Only the bulk reader asks, and it is not built here.
std::optional<Duration> socketRoundTrip(uintptr_t) { return std::nullopt; }

}  // namespace velquist::probe
