#include "internal/probe/candidates.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/utf8.h"
#include "internal/probe/ipaddr.h"
#include "internal/probe/resolver.h"

namespace velquist::probe {

namespace {

constexpr size_t kCandidateCap = 48;
constexpr std::array<uint8_t, 4> kNeighbourOctets = {1, 65, 129, 193};

// The CDN's published IPv4 ranges, in pick order. The texts are part of the
// pick seed, so they stay exactly as published.
constexpr std::array<const char*, 15> kRangeTexts = {
    "173.245.48.0/20", "103.21.244.0/22", "103.22.200.0/22", "103.31.4.0/22",
    "141.101.64.0/18", "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20",
    "197.234.240.0/22", "198.41.128.0/17", "162.158.0.0/15", "104.16.0.0/13",
    "104.24.0.0/14",   "172.64.0.0/13",   "131.0.72.0/22",
};

struct cidr {
  std::string text;
  uint32_t base;
  int bits;
  bool Contains(uint32_t v) const {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (v & mask) == (base & mask);
  }
};

const std::vector<cidr>& ranges() {
  static const std::vector<cidr> table = [] {
    std::vector<cidr> t;
    for (const char* text : kRangeTexts) {
      std::string s = text;
      size_t slash = s.find('/');
      auto ip = parseIP(s.substr(0, slash));
      t.push_back(cidr{s, ip->V4(), std::stoi(s.substr(slash + 1))});
    }
    return t;
  }();
  return table;
}

std::string utcDate(WallClock::time_point now) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

uint32_t seedNumber(const std::string& seed) {
  unsigned char md[kSha256Size];
  sha256Sum(seed.data(), seed.size(), md);
  return (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | md[3];
}

// A user's block yields at most this many addresses, drawn like the range
// picks when it holds more.
constexpr size_t kBlockDraws = 16;
// Bounds the draws a block gets to find its distinct addresses: plenty even
// for a /27, whose 30 inner addresses leave many draws to repeat.
constexpr int kBlockTries = 128;

// An address block from the user, its network address with the host bits
// cleared and its prefix length counted over all 128 bits.
struct block {
  IPAddr net;
  int bits;
  std::string text;  // "network/length" as the family writes it: part of the draw seed
};

// The host bits of byte `i` of an address under a prefix of `bits`.
uint8_t hostMask(int bits, int i) { return static_cast<uint8_t>(0xff >> std::clamp(bits - 8 * i, 0, 8)); }

// "address/length" with a decimal length (no sign, no leading zero) of at
// most 32 after an IPv4 text and 128 after an IPv6 one. Host bits set in
// the address are cleared, so "1.2.3.4/24" is the block 1.2.3.0/24.
std::optional<block> parseBlock(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = parseIP(addr);
  if (!ip || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int n = 0;
  for (char ch : len) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  const int width = addr.find(':') == std::string_view::npos ? 32 : 128;
  if (n > width) return std::nullopt;
  block b{*ip, n + 128 - width, ""};
  for (int i = 0; i < 16; i++) b.net.b[i] &= static_cast<uint8_t>(~hostMask(b.bits, i));
  // One seed for every way of writing the block, IPv4-mapped ones included.
  const int shown = b.net.Is4() && b.bits >= 96 ? b.bits - 96 : b.bits;
  b.text = ipString(b.net) + "/" + std::to_string(shown);
  return b;
}

// Every address of a block of at most 16, in order; otherwise up to 16
// distinct inner addresses, each drawn from the SHA-256 of
// "host|date|block|pick" (its first 16 bytes as one number, modulo the
// block's size), so a run can be repeated within the day.
std::vector<std::string> blockAddresses(const block& b, const std::string& host, const std::string& date) {
  std::vector<std::string> out;
  const int host_bits = 128 - b.bits;
  static_assert(kBlockDraws == 16, "a block of 2^4 addresses or fewer is taken whole");
  if (host_bits <= 4) {
    for (unsigned k = 0; k < (1u << host_bits); k++) {
      IPAddr a = b.net;
      a.b[15] = static_cast<uint8_t>(a.b[15] | k);
      out.push_back(ipString(a));
    }
    return out;
  }
  std::unordered_set<std::string> seen;
  for (int pick = 0; pick < kBlockTries && out.size() < kBlockDraws; pick++) {
    const std::string seed = Sprintf("%s|%s|%s|%d", host, date, b.text, pick);
    unsigned char md[kSha256Size];
    sha256Sum(seed.data(), seed.size(), md);
    IPAddr a = b.net;
    bool first = true, last = true;
    for (int i = 0; i < 16; i++) {
      const uint8_t mask = hostMask(b.bits, i), h = md[i] & mask;
      a.b[i] = static_cast<uint8_t>(a.b[i] | h);
      first = first && h == 0;
      last = last && h == mask;
    }
    // Keep off the block's first and last addresses, an IPv4 block's network
    // and broadcast addresses, as the range picks do.
    if (first || last) continue;
    std::string ip = ipString(a);
    if (seen.insert(ip).second) out.push_back(std::move(ip));
  }
  return out;
}

class candidateList {
 public:
  // Appends the canonical form of `text` unless it is no address or is
  // already listed.
  void Add(std::string_view text, const char* source) {
    auto ip = canonicalIP(text);
    if (!ip || !seen_.insert(*ip).second) return;
    list_.push_back(Candidate{*ip, source});
  }
  bool Full() const { return list_.size() >= kCandidateCap; }
  const std::vector<Candidate>& list() const { return list_; }
  std::vector<Candidate> Take() { return std::move(list_); }

 private:
  std::vector<Candidate> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::vector<std::string> NotAddresses(const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  for (const std::string& e : extras) {
    std::string_view text = TrimSpace(e);
    if (!text.empty() && !canonicalIP(text) && !parseBlock(text)) out.emplace_back(text);
  }
  return out;
}

bool inPublicIPv4Range(const std::string& ip) {
  auto a = parseIP(ip);
  if (!a || !a->Is4()) return false;
  uint32_t v = a->V4();
  for (const cidr& r : ranges()) {
    if (r.Contains(v)) return true;
  }
  return false;
}

std::vector<std::string> nearbyIPv4(const std::string& ip) {
  std::vector<std::string> out;
  auto a = parseIP(ip);
  if (!a || isPrivate(*a) || !isGlobalUnicast(*a) || !a->Is4()) return out;
  uint32_t v = a->V4();
  for (uint8_t last : kNeighbourOctets) {
    uint32_t n = (v & 0xffffff00u) | last;
    if (n == v) continue;
    out.push_back(ipString(IPAddr::FromV4(n)));
  }
  return out;
}

std::vector<std::string> publicRangeCandidates(const std::string& host, WallClock::time_point now) {
  std::string date = utcDate(now);
  std::vector<std::string> picks;
  for (const cidr& r : ranges()) {
    uint64_t size = uint64_t{1} << (32 - r.bits);
    for (int pick = 0; pick < 2; pick++) {
      uint64_t offset = seedNumber(Sprintf("%s|%s|%s|%d", host, date, r.text, pick)) % size;
      // Keep off the network and broadcast addresses.
      if (offset == 0) offset = 1;
      if (offset == size - 1) offset = size - 2;
      picks.push_back(ipString(IPAddr::FromV4(static_cast<uint32_t>(r.base + offset))));
    }
  }
  return picks;
}

std::pair<std::vector<Candidate>, Error> resolveCandidates(const Context& ctx,
                                                           const std::string& host,
                                                           const std::vector<std::string>& extras,
                                                           const lookupFunc& lookup,
                                                           const historyFunc& history,
                                                           const std::function<WallClock::time_point()>& now) {
  auto [answers, err] = lookup(ctx, host);
  if (err) return {{}, err};

  candidateList c;
  bool behind_cdn = false;
  for (const std::string& a : answers) {
    c.Add(a, kSourceDNS);
    if (inPublicIPv4Range(a)) behind_cdn = true;
  }
  for (const std::string& h : history(host)) c.Add(h, kSourceHistory);
  // Blocks and range picks share one day even when a run spans midnight.
  std::optional<WallClock::time_point> at;
  auto when = [&] { return at ? *at : *(at = now()); };
  for (const std::string& e : extras) {
    std::string_view text = TrimSpace(e);
    auto b = parseBlock(text);
    if (!b) {
      c.Add(text, kSourceUser);
      continue;
    }
    // Addresses the user only narrowed down are guesses: they fill the room
    // under the cap, while the addresses named one by one are all kept.
    for (const std::string& a : blockAddresses(*b, host, utcDate(when()))) {
      if (c.Full()) break;
      c.Add(a, kSourceUser);
    }
  }

  // Only a site that DNS places on the CDN gets addresses guessed for it.
  if (behind_cdn) {
    const std::vector<Candidate> known = c.list();
    for (const Candidate& k : known) {
      if (!inPublicIPv4Range(k.IP)) continue;
      for (const std::string& n : nearbyIPv4(k.IP)) {
        c.Add(n, kSourceNearby);
        if (c.Full()) return {c.Take(), Error()};
      }
    }
    for (const std::string& p : publicRangeCandidates(host, when())) {
      c.Add(p, kSourcePublic);
      if (c.Full()) break;
    }
  }

  if (c.list().empty()) return {{}, Error::New("没有得到可用入口地址")};
  return {c.Take(), Error()};
}

std::pair<std::vector<Candidate>, Error> ResolveCandidatesWithExtras(
    const Context& ctx, const std::string& host, const std::vector<std::string>& extras) {
  return resolveCandidates(ctx, host, extras, LookupIP, HistoricalIPs,
                           [] { return WallClock::now(); });
}

}  // namespace velquist::probe
