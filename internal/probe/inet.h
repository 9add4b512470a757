// Address texts, connect errors and socket settings as the platform's socket
// library has them; one implementation per platform (inet_posix.cc,
// inet_windows.cc).
#ifndef VELQUIST_PROBE_INET_H_
#define VELQUIST_PROBE_INET_H_

#include <cstdint>
#include <optional>

#include "internal/base/context.h"

namespace velquist::probe {

// Parses dotted-quad IPv4 text (four decimal octets, no leading zeros,
// nothing else) into 4 bytes in network order; false when it is none.
bool parseInet4(const char* text, uint8_t out[4]);

// Parses IPv6 text into 16 bytes; false when it is none.
bool parseInet6(const char* text, uint8_t out[16]);

// True when `os_error`, the system error that libcurl reports for a failed
// connect, means the peer refused the connection.
bool connectionRefused(long os_error);

// Asks the platform to report the connected socket `sock` readable only once
// `bytes` are queued (1 is the usual setting; the end of the stream is always
// reported). False where the platform has no such setting or refuses it.
bool setReceiveLowWater(uintptr_t sock, int bytes);
// The kernel's estimate of the connected socket's round-trip time; none
// where the platform does not tell.
std::optional<Duration> socketRoundTrip(uintptr_t sock);

#ifdef _WIN32
constexpr bool kReceiveLowWater = false;
#else
constexpr bool kReceiveLowWater = true;
#endif

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_INET_H_
