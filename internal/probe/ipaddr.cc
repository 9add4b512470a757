/*
 * Turns address text into one 16-byte form, writes that form back in a single canonical spelling,
 * and sorts addresses into classes. parseIP tries IPv4 before IPv6 and both fill the same array,
 * so Is4, a test of the mapped prefix, is what picks the IPv4 or IPv6 branch in the formatter and
 * the class checks. canonicalIP chains parseIP and ipString, so different spellings of one address
 * come out as equal strings.
 */
#include "internal/probe/ipaddr.h"

#include <cstdio>
#include <cstring>

#include "internal/probe/inet.h"

namespace velquist::probe {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest IPv6 text with its terminator (INET6_ADDRSTRLEN of BSD sockets).
constexpr size_t kMaxAddrText = 46;

}  // namespace

bool IPAddr::Is4() const { return std::memcmp(b.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

uint32_t IPAddr::V4() const {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

IPAddr IPAddr::FromV4(uint32_t v) {
  IPAddr ip;
  std::memcpy(ip.b.data(), kV4Prefix.data(), kV4Prefix.size());
  ip.b[12] = static_cast<uint8_t>(v >> 24);
  ip.b[13] = static_cast<uint8_t>(v >> 16);
  ip.b[14] = static_cast<uint8_t>(v >> 8);
  ip.b[15] = static_cast<uint8_t>(v);
  return ip;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest
  // IPv6 text cannot be an address anyway.
  if (text.empty() || text.size() >= kMaxAddrText) return std::nullopt;
  char buf[kMaxAddrText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  uint8_t a4[4];
  if (parseInet4(buf, a4)) {
    return IPAddr::FromV4((uint32_t{a4[0]} << 24) | (uint32_t{a4[1]} << 16) | (uint32_t{a4[2]} << 8) | a4[3]);
  }
  IPAddr ip;
  if (parseInet6(buf, ip.b.data())) return ip;
  return std::nullopt;
}

std::string ipString(const IPAddr& ip) {
  char buf[48];
  if (ip.Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.b[12], ip.b[13], ip.b[14], ip.b[15]);
    return buf;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>((ip.b[2 * i] << 8) | ip.b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // Strictly longer, so the first of equal runs stays: in 2001:db8:0:0:1:0:0:1 the runs at 2 and
    // 5 both have length 2, and best remains 2.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ steps over the last group of the run: with best 2 and length 2, i
      // becomes 3, then 4.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return std::nullopt;
  return ipString(*ip);
}

bool isPrivate(const IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4();
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
  }
  return (ip.b[0] & 0xfe) == 0xfc;
}

bool isGlobalUnicast(const IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4();
    if (v == 0 || v == 0xffffffffu) return false;
    if ((v >> 24) == 127) return false;          // loopback
    if ((v >> 28) == 0xe) return false;          // multicast 224/4
    if ((v >> 16) == ((169u << 8) | 254)) return false;  // link-local
    return true;
  }
  static constexpr std::array<uint8_t, 16> kZero{};
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (ip.b == kZero || ip.b == loopback) return false;
  if (ip.b[0] == 0xff) return false;                           // multicast
  // The mask keeps the two top bits of the second byte, so febf:: matches and fec0:: does not.
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

}  // namespace velquist::probe
