// The bulk reader's connection (POSIX, OpenSSL): dialling the edge, the TLS
// handshake (resuming the edge's session where it can), the waits, and
// writing what is queued; the TLS settings an edge's clients share.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/bulk_impl.h"
#include "internal/probe/ca_trust.h"
#include "internal/probe/client_rules.h"
#include "internal/probe/inet.h"
#include "internal/probe/ipaddr.h"
#include "internal/probe/peer_names.h"

namespace velquist::probe {

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bulkClient::Impl::~Impl() {
  for (auto& ex : live) ex->ctx.RemoveOnCancel(ex->cancelHook);
  CloseConnection();
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

void bulkClient::Impl::CloseConnection() {
  lowat = 1;
  // No close_notify: the server learns from the FIN. Marked as shut down
  // all the same, or OpenSSL would take the connection's session for one
  // cut off and no longer offer it for resumption.
  if (ssl) {
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
  }
  ssl = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
  session.reset();
  keep = stays = false;
  answered = 0;
  out.clear();
  pending.clear();
  pipe.clear();
  http1Left.reset();
}

void bulkClient::Impl::DrainWake() {
  char b[64];
  while (::read(wake[0], b, sizeof b) > 0) {
  }
}

Error bulkClient::Impl::ContextError(const Context& c) {
  Error e = c.Err();
  return e ? e : ErrCanceled();
}

// The exchanges still to be settled, and whether any of them has ended
// its context.
bool bulkClient::Impl::AnyContextDone() const {
  for (const auto& ex : live) {
    if (!ex->finished && !ex->dropped && ex->ctx.Done()) return true;
  }
  return false;
}

std::optional<Clock::time_point> bulkClient::Impl::EarliestContextDeadline() const {
  std::optional<Clock::time_point> d;
  for (const auto& ex : live) {
    if (ex->finished || ex->dropped) continue;
    if (auto c = ex->ctx.Deadline(); c && (!d || *c < *d)) d = c;
  }
  return d;
}

// Waits until `events` on the socket, the end of a waiting exchange's
// context (or `ctx`'s, while connecting for it), or `until`. Returns the
// socket's events (0 at `until`, or when a context ended).
short bulkClient::Impl::Wait(short events, std::optional<Clock::time_point> until, const Context* ctx) {
  for (;;) {
    if (AnyContextDone() || (ctx && ctx->Done())) return 0;
    auto now = Clock::now();
    std::optional<Clock::time_point> d = EarliestContextDeadline();
    if (ctx) {
      if (auto c = ctx->Deadline(); c && (!d || *c < *d)) d = c;
    }
    if (until && (!d || *until < *d)) d = until;
    int timeout = 1000;
    if (d) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    }
    pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) return 0;
    if (p[1].revents) DrainWake();
    if (AnyContextDone() || (ctx && ctx->Done())) return 0;
    if (r > 0 && p[0].revents) return p[0].revents;
    if (until && Clock::now() >= *until) return 0;
  }
}

void bulkClient::Impl::NoteRoundTrip(Duration d) {
  if (d > Duration::zero() && (rtt == Duration::zero() || d < rtt)) rtt = d;
}

Error bulkClient::Impl::Dial(const Context& ctx) {
  const std::string& addr = target.dial;
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0 || !ai) {
    return Error::New("dial tcp " + addr + ": " + gai_strerror(rc));
  }
  fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(ai);
    return Error::New("dial tcp " + addr + ": socket: " + ErrnoText(errno));
  }
  int one = 1, idle = static_cast<int>(kKeepAliveSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  const Clock::time_point began = Clock::now();
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  if (rc != 0 && errno != EINPROGRESS) return Error::New("dial tcp " + addr + ": connect: " + ErrnoText(errno));
  if (rc != 0) {
    auto until = Clock::now() + limits.connect;
    short ev = Wait(POLLOUT, until, &ctx);
    if (ctx.Done()) return ContextError(ctx);
    if (ev == 0) return Error::New("dial tcp " + addr + ": i/o timeout");
    int so = 0;
    socklen_t len = sizeof so;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
    if (so == ECONNREFUSED) return Error::New("dial tcp " + addr + ": connect: connection refused");
    if (so != 0) return Error::New("dial tcp " + addr + ": connect: " + ErrnoText(so));
  }
  // The handshake's SYN and its answer: one round trip.
  NoteRoundTrip(Clock::now() - began);
  return Error();
}

Error bulkClient::Impl::Handshake(const Context& ctx) {
  ssl = SSL_new(shared->tls);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) return Error::New("TLS: " + sslErrorText());
  if (!parseIP(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  shared->Offer(ssl);
  SSL_set_connect_state(ssl);
  sigpipeHeld held;
  auto until = Clock::now() + limits.tls;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!want) {
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) {
        return Error::New(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(v));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Error::New(errno ? "TLS connect error: " + ErrnoText(errno)
                                : std::string("TLS connect error: connection closed"));
      }
      return Error::New("OpenSSL SSL_connect: " + sslErrorText());
    }
    short ev = Wait(want, until, &ctx);
    if (ctx.Done()) return ContextError(ctx);
    if (ev == 0) return Error::New("net/http: TLS handshake timeout");
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  if (h2) session = newH2Session();
  keep = true;
  return Error();
}

// Opens a connection for `ex`, whose trace hears of it and whose context
// bounds it.
Error bulkClient::Impl::Connect(bulkExchange& ex) {
  CloseConnection();
  const ClientTrace& t = ex.trace;
  if (t.connect_start) t.connect_start();
  Error e = Dial(ex.ctx);
  if (t.connect_done) t.connect_done(e);
  if (!e) {
    if (t.tls_start) t.tls_start();
    e = Handshake(ex.ctx);
    if (t.tls_done) t.tls_done(e);
  }
  if (e) CloseConnection();
  return e;
}

// What the kernel measured of the connection's round trip.
void bulkClient::Impl::NoteKernelRoundTrip() {
  if (fd < 0) return;
  if (std::optional<Duration> d = socketRoundTrip(static_cast<uintptr_t>(fd))) NoteRoundTrip(*d);
}

// Whether the kept connection may take the next request: not too old,
// and (HTTP/1.1) with nothing to read, since a server that closed it or
// sent something unasked leaves it readable.
bool bulkClient::Impl::Reusable() {
  if (fd < 0 || !keep || Clock::now() - idleSince > std::chrono::seconds(kIdleLifetimeSeconds)) return false;
  if (h2) return session && session->Open();
  if (SSL_has_pending(ssl)) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Writes what is waiting, as far as the socket takes it. Errors are the
// connection's.
Error bulkClient::Impl::Flush() {
  if (out.empty()) return Error();
  sigpipeHeld held;
  size_t off = 0;
  while (off < out.size()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    if (SSL_write_ex(ssl, out.data() + off, out.size() - off, &n) == 1) {
      off += n;
      continue;
    }
    int e = SSL_get_error(ssl, 0);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
    out.erase(0, off);
    return e == SSL_ERROR_SYSCALL && errno ? Error::New(std::string("Send failure: ") + std::strerror(errno))
                                           : Error::New("OpenSSL SSL_write: " + sslErrorText());
  }
  out.erase(0, off);
  ArmHeaderDeadlines(Clock::now());
  return Error();
}

void bulkClient::Impl::SetLowWater(int bytes) {
  if (bytes == lowat || fd < 0) return;
  if (setReceiveLowWater(static_cast<uintptr_t>(fd), bytes)) lowat = bytes;
}

namespace {

// TLS settings for connections to `target`: certificates checked as the
// general client checks them, ALPN offering HTTP/2 first, read-ahead, and a
// client session cache that keeps the latest session for resumption.
std::shared_ptr<bulkShared> newShared(const pinTarget& target) {
  auto sh = std::make_shared<bulkShared>();
  sh->host = target.host;
  sh->tls = SSL_CTX_new(TLS_client_method());
  if (!sh->tls) return nullptr;
  SSL_CTX_set_min_proto_version(sh->tls, TLS1_2_VERSION);
  SSL_CTX_set_verify(sh->tls, SSL_VERIFY_PEER, nullptr);
  const caTrust trust = caTrustFromEnv();
  // Where the general client's CA settings cannot be had the same way, it
  // keeps the requests, and says what is wrong with them.
  if (SSL_CTX_load_verify_locations(sh->tls, trust.file.empty() ? nullptr : trust.file.c_str(),
                                    trust.dir.empty() ? nullptr : trust.dir.c_str()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  if (holdToAltNames(sh->tls, target.host) != CURLE_OK) return nullptr;
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(sh->tls, kAlpn, sizeof kAlpn - 1);
  SSL_CTX_set_read_ahead(sh->tls, 1);
  SSL_CTX_set_default_read_buffer_len(sh->tls, kSocketRead);
  SSL_CTX_set_mode(sh->tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_app_data(sh->tls, sh.get());
  SSL_CTX_set_session_cache_mode(sh->tls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(sh->tls, &bulkShared::OnNewSession);
  return sh;
}

}  // namespace

std::pair<std::unique_ptr<bulkClient>, Error> newBulkClient(const std::string& target_url,
                                                            const std::string& edge_ip,
                                                            const clientLimits& limits,
                                                            std::shared_ptr<bulkShared> shared) {
  auto [target, err] = parsePinTarget(target_url, edge_ip);
  if (err) return {nullptr, err};
  if (target.dial.empty() || target.scheme != "https") return {nullptr, Error()};
  if (shared && shared->host != target.host) shared = nullptr;
  if (!shared) shared = newShared(target);
  if (!shared) return {nullptr, Error()};
  std::unique_ptr<bulkClient> c(new bulkClient());
  bulkClient::Impl& im = *c->impl_;
  im.target = target;
  im.limits = limits;
  im.shared = std::move(shared);
  im.authority = urlHost(target.host) + (target.port == "443" ? "" : ":" + target.port);
  if (::pipe2(im.wake, O_NONBLOCK | O_CLOEXEC) != 0) return {nullptr, Error()};
  return {std::move(c), Error()};
}

}  // namespace velquist::probe
