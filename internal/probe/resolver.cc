// The lookup: one c-ares channel per lookup, driven by our own wait
// (resolver_wait.h) so that a cancelled context or a passed deadline ends
// the wait instead of c-ares' own retry schedule.
#include "internal/probe/resolver.h"

#include <ares.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/probe/ipaddr.h"
#include "internal/probe/resolver_wait.h"

namespace velquist::probe {

namespace {

struct pendingLookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* q = static_cast<pendingLookup*>(arg);
  q->done = true;
  q->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      q->addrs.push_back(ipString(IPAddr::FromV4(ntohl(sa->sin_addr.s_addr))));
    } else if (n->ai_family == AF_INET6 && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in6)) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      IPAddr ip;
      std::memcpy(ip.b.data(), &sa->sin6_addr, 16);
      q->addrs.push_back(ipString(ip));
    }
  }
  ares_freeaddrinfo(res);
}

std::string aresReason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    default:
      return ares_strerror(status);
  }
}

// Milliseconds to wait: c-ares' next retry, the context's deadline
// and a one-second cap, whichever comes first.
int pollTimeoutMs(ares_channel ch, const Context& ctx) {
  timeval cap{1, 0};
  timeval buf;
  timeval* tv = ares_timeout(ch, &cap, &buf);
  int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
    ms = std::min<int64_t>(ms, std::max<int64_t>(left, 0));
  }
  return static_cast<int>(ms);
}

}  // namespace

std::pair<std::vector<std::string>, Error> lookupIP(const Context& ctx, const std::string& host,
                                                    const resolverConfig& cfg) {
  if (auto lit = canonicalIP(host)) return {{*lit}, Error()};
  if (Error err = ctx.Err()) return {{}, Errorf("lookup %s: %w", host, err)};

  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return {{}, Errorf("lookup %s: %s", host, ares_strerror(init_status))};

  // Declared before the channel: destroying a channel with a query still
  // pending runs its callback. The waiter outlives the channel's sockets.
  pendingLookup q;
  auto [waiter, werr] = newLookupWaiter();
  if (werr) return {{}, Errorf("lookup %s: %v", host, werr)};
  ares_channel ch;
  if (int st = ares_init(&ch); st != ARES_SUCCESS) {
    return {{}, Errorf("lookup %s: %s", host, ares_strerror(st))};
  }
  struct channelGuard {
    ares_channel ch;
    ~channelGuard() { ares_destroy(ch); }
  } channel_guard{ch};
  if (!cfg.servers.empty()) {
    if (int st = ares_set_servers_ports_csv(ch, cfg.servers.c_str()); st != ARES_SUCCESS) {
      return {{}, Errorf("lookup %s: %s", host, ares_strerror(st))};
    }
  }

  lookupWaiter* w = waiter.get();
  uint64_t cancel_id = ctx.OnCancel([w] { w->Wake(); });
  struct wakeGuard {
    const Context& ctx;
    uint64_t id;
    // Unregistered before the waiter goes: the callback must not outlive it.
    ~wakeGuard() { ctx.RemoveOnCancel(id); }
  } wake_guard{ctx, cancel_id};

  ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  if (cfg.env_hosts) hints.ai_flags |= ARES_AI_ENVHOSTS;
  // Hosts-file answers may complete the query inside this call.
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrInfo, &q);

  bool ended = false;
  while (!q.done) {
    if (ctx.Done()) {
      ended = true;
      ares_cancel(ch);  // runs onAddrInfo with ARES_ECANCELLED
      break;
    }
    if (Error err = waiter->WaitAndProcess(ch, pollTimeoutMs(ch, ctx), q.done)) {
      ares_cancel(ch);
      return {{}, Errorf("lookup %s: %v", host, err)};
    }
  }

  if (ended || ((q.status == ARES_ECANCELLED || q.status == ARES_EDESTRUCTION) && ctx.Done())) {
    Error err = ctx.Err();
    if (err) return {{}, Errorf("lookup %s: %w", host, err)};
  }
  if (q.status != ARES_SUCCESS) return {{}, Errorf("lookup %s: %s", host, aresReason(q.status))};
  if (q.addrs.empty()) return {{}, Errorf("lookup %s: %s", host, aresReason(ARES_ENOTFOUND))};
  return {std::move(q.addrs), Error()};
}

std::pair<std::vector<std::string>, Error> LookupIP(const Context& ctx, const std::string& host) {
  return lookupIP(ctx, host, resolverConfig{});
}

}  // namespace velquist::probe
