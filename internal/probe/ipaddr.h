// IP address texts: strict parsing, canonical form and the address classes
// that decide which candidates get neighbours.
#ifndef VELQUIST_PROBE_IPADDR_H_
#define VELQUIST_PROBE_IPADDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquist::probe {

// An address in 16-byte form; IPv4 addresses are held IPv4-mapped
// (::ffff:a.b.c.d), so a mapped IPv6 text and its dotted form are equal.
struct IPAddr {
  std::array<uint8_t, 16> b{};
  bool operator==(const IPAddr&) const = default;

  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  // The IPv4 address as a big-endian number; only meaningful when Is4().
  uint32_t V4() const;
  static IPAddr FromV4(uint32_t v);
};

// Dotted-quad IPv4 or RFC 4291 IPv6 text, nothing else: no zone ("%eth0"),
// no surrounding white space, no leading zeros in IPv4 octets.
std::optional<IPAddr> parseIP(std::string_view text);

// Dotted decimal for IPv4 (mapped ones included), otherwise the RFC 5952
// form: lower case, no leading zeros, the longest run of two or more zero
// groups (the first on a tie) written as "::".
std::string ipString(const IPAddr& ip);

// The canonical text of an address text, or nothing when it does not parse.
std::optional<std::string> canonicalIP(std::string_view text);

// 10/8, 172.16/12, 192.168/16 and fc00::/7.
bool isPrivate(const IPAddr& ip);
// Not unspecified, loopback, multicast, link-local or 255.255.255.255.
bool isGlobalUnicast(const IPAddr& ip);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_IPADDR_H_
