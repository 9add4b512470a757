// POSIX build of the lookup: one c-ares channel per lookup, driven by poll()
// so that a cancelled context (woken through a pipe) or a passed deadline
// ends the wait instead of c-ares' own retry schedule.
#include "internal/probe/resolver.h"

#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/probe/ipaddr.h"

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
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      q->addrs.push_back(ipString(IPAddr::FromV4(ntohl(sa->sin_addr.s_addr))));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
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

// Milliseconds to wait in poll: c-ares' next retry, the context's deadline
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
  // pending runs its callback.
  pendingLookup q;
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

  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    return {{}, Errorf("lookup %s: %s", host, std::strerror(errno))};
  }
  const int wake_write = wake[1];
  uint64_t cancel_id = ctx.OnCancel([wake_write] {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(wake_write, &c, 1);
  });
  struct wakeGuard {
    const Context& ctx;
    uint64_t id;
    int fds[2];
    ~wakeGuard() {
      // Unregister first: the callback must not write to a closed pipe.
      ctx.RemoveOnCancel(id);
      close(fds[0]);
      close(fds[1]);
    }
  } wake_guard{ctx, cancel_id, {wake[0], wake[1]}};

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
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) pfds[n++] = pollfd{socks[i], events, 0};
    }
    pfds[n] = pollfd{wake[0], POLLIN, 0};
    int rc = poll(pfds, n + 1, pollTimeoutMs(ch, ctx));
    if (rc < 0 && errno != EINTR) {
      int poll_errno = errno;
      ares_cancel(ch);
      return {{}, Errorf("lookup %s: poll: %s", host, std::strerror(poll_errno))};
    }
    if (pfds[n].revents != 0) {
      char drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    bool any = false;
    for (nfds_t i = 0; i < n && !q.done; i++) {
      if (pfds[i].revents == 0) continue;
      any = true;
      ares_socket_t rfd = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wfd = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(ch, rfd, wfd);
    }
    // Nothing readable: let c-ares run its retries and timeouts.
    if (!any && !q.done) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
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
