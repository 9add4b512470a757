// Address texts and connect errors as the platform's socket library has
// them; one implementation per platform (inet_posix.cc, inet_windows.cc).
#ifndef VELQUIST_PROBE_INET_H_
#define VELQUIST_PROBE_INET_H_

#include <cstdint>

namespace velquist::probe {

// Parses dotted-quad IPv4 text (four decimal octets, no leading zeros,
// nothing else) into 4 bytes in network order; false when it is none.
bool parseInet4(const char* text, uint8_t out[4]);

// Parses IPv6 text into 16 bytes; false when it is none.
bool parseInet6(const char* text, uint8_t out[16]);

// True when `os_error`, the system error that libcurl reports for a failed
// connect, means the peer refused the connection.
bool connectionRefused(long os_error);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_INET_H_
