// Candidate edge addresses for one host: DNS answers, the speed history, the
// user's addresses and address blocks, /24 neighbours and day-seeded picks
// from the CDN's IPv4 ranges, de-duplicated and labelled with the source that
// first gave them.
#ifndef VELQUIST_PROBE_CANDIDATES_H_
#define VELQUIST_PROBE_CANDIDATES_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/history.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

// The ordered, de-duplicated candidates for `host`. `extras` are the user's
// texts (trimmed; those that are neither skipped), each an address or a CIDR
// block ("104.16.0.0/24", "2606:4700::/120"; host bits are ignored). A block
// of 16 addresses or fewer gives all of them in order, a larger one up to 16
// distinct addresses other than its first and last, drawn anew for each host
// and UTC day; a block's addresses are added only while there are fewer than
// 48 candidates. Neighbours and range picks are added only when a DNS answer
// lies in the CDN ranges, and only up to 48 candidates in all. A failed
// lookup (or `ctx` ending during it) returns the lookup's error and no
// candidates; an empty list is the error "没有得到可用入口地址".
std::pair<std::vector<Candidate>, Error> ResolveCandidatesWithExtras(
    const Context& ctx, const std::string& host, const std::vector<std::string>& extras);

// The user's address texts (trimmed) that are neither an IP address nor a
// CIDR block, in their order: what ResolveCandidatesWithExtras skips (empty
// texts left out).
std::vector<std::string> NotAddresses(const std::vector<std::string>& extras);

// True when `ip` is an IPv4 address (or IPv4-mapped IPv6 text) inside one of
// the CDN's published IPv4 ranges.
bool inPublicIPv4Range(const std::string& ip);

// The addresses with last octet 1, 65, 129 and 193 in the same /24 as a
// global, non-private IPv4 address, without the address itself; nothing for
// anything else.
std::vector<std::string> nearbyIPv4(const std::string& ip);

// Two picks from each CDN range, 30 in all, seeded by the host name and the
// UTC date of `now`; never a range's first or last address.
std::vector<std::string> publicRangeCandidates(const std::string& host, WallClock::time_point now);

// The collection with its inputs supplied: `lookup` answers the DNS query,
// `history` gives the remembered addresses, `now` gives the time that dates the range picks.
using lookupFunc =
    std::function<std::pair<std::vector<std::string>, Error>(const Context&, const std::string&)>;
using historyFunc = std::function<std::vector<std::string>(const std::string&)>;
std::pair<std::vector<Candidate>, Error> resolveCandidates(const Context& ctx,
                                                           const std::string& host,
                                                           const std::vector<std::string>& extras,
                                                           const lookupFunc& lookup,
                                                           const historyFunc& history,
                                                           const std::function<WallClock::time_point()>& now);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CANDIDATES_H_
