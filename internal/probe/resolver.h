// Host name lookups through c-ares, bounded by a context.
#ifndef VELQUIST_PROBE_RESOLVER_H_
#define VELQUIST_PROBE_RESOLVER_H_

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velquist::probe {

// All IPv4 and IPv6 addresses of `host` (hosts file first, then DNS), in the
// resolver's order, as canonical texts. An IP literal is returned as itself
// without a query. Fails with "lookup HOST: no such host" when there is no
// answer, with "lookup HOST: <reason>" on other resolver failures, and with
// the context's error wrapped when `ctx` ends first; it then returns promptly,
// abandoning the query.
std::pair<std::vector<std::string>, Error> LookupIP(const Context& ctx, const std::string& host);

// Lookup settings that tests point at local servers and hosts files.
struct resolverConfig {
  // "host:port,..." as ares_set_servers_ports_csv takes it; empty keeps the
  // system's servers.
  std::string servers;
  // Read the hosts file named by $CARES_HOSTS instead of the system's.
  bool env_hosts = false;
};

std::pair<std::vector<std::string>, Error> lookupIP(const Context& ctx, const std::string& host,
                                                    const resolverConfig& cfg);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_RESOLVER_H_
