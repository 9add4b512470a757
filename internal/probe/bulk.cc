// The bulk reader's connection (POSIX, OpenSSL): dialling the edge, the TLS
// handshake (resuming the edge's session where it can), and the loop that
// reads the socket dry at each wake-up and hands what it decrypted to
// HTTP/1.1 (here) or HTTP/2 (bulk_h2.cc), for every request in flight.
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
#include "internal/probe/bulk_internal.h"
#include "internal/probe/ca_trust.h"
#include "internal/probe/client_rules.h"
#include "internal/probe/inet.h"
#include "internal/probe/ipaddr.h"
#include "internal/probe/peer_names.h"

namespace velquist::probe {

namespace {

// Decrypted bytes taken per batch, and the most one socket read takes in.
constexpr size_t kBatch = 256 * 1024;
constexpr int kSocketRead = 64 * 1024;
// While a body arrives, the socket is reported readable only once this much
// (or what the body still owes) has come, and a wait for that ends after
// kLowWaterWaitMs: a paced sender's packets then wake the reader once per
// batch instead of once each, and the short wait bounds the delay when less
// comes than the body owes.
constexpr int kLowWater = 256 * 1024;
constexpr auto kLowWaterWait = std::chrono::milliseconds(20);

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool hasUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).find('@') !=
         std::string_view::npos;
}

bool carriesNoControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Holds back, on this thread, the SIGPIPE that a write to a connection the
// server closed raises, so that it is an error of the write and not the
// end of a process that does not ignore the signal.
class sigpipeHeld {
 public:
  sigpipeHeld() {
    sigset_t pending, pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~sigpipeHeld() {
    sigset_t pending, pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeHeld(const sigpipeHeld&) = delete;
  sigpipeHeld& operator=(const sigpipeHeld&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// ---- the exchange ----

void bulkExchange::Answering() {
  responded = true;
  if (firstByte) return;
  firstByte = true;
  if (trace.first_byte) trace.first_byte();
}

bool bulkExchange::Head(bulkResponse r) {
  resp = std::move(r);
  responded = true;
  if (isRedirectStatus(resp.StatusCode)) {
    Fail(ErrBulkUnsupported());
    return false;
  }
  if (Error e = check ? check(resp) : Error()) {
    Fail(e);
    return false;
  }
  headDone = true;
  lastData = Clock::now();
  // No body follows these, whatever the head says.
  if (resp.StatusCode == 204 || resp.StatusCode == 304) End();
  return !finished;
}

bool bulkExchange::Body(const char* data, size_t n) {
  if (finished) return false;
  if (n == 0) return true;
  got += static_cast<int64_t>(n);
  windowGot += static_cast<int64_t>(n);
  lastData = Clock::now();
  const int64_t allowed = limit - sunk;
  const size_t take = static_cast<size_t>(std::min<int64_t>(allowed, static_cast<int64_t>(n)));
  if (take > 0) {
    if (Error e = sink ? sink(data, take) : Error()) {
      Fail(e);
      return false;
    }
    sunk += static_cast<int64_t>(take);
  }
  if (take < n) {
    Fail(ErrBodyTooLong());
    return false;
  }
  return true;
}

void bulkExchange::End() {
  if (finished) return;
  finished = true;
}

void bulkExchange::Resend() {
  resp = bulkResponse{};
  responded = headDone = finished = retry = false;
  err = Error();
  got = sunk = 0;
  headBytes = 0;
  windowGot = 0;
  windowUsed = Duration::zero();
  sent = behind = false;
  headerDeadline.reset();
}

// ---- what the clients of one edge share ----

class bulkShared {
 public:
  bulkShared() = default;
  ~bulkShared() {
    if (session_) SSL_SESSION_free(session_);
    if (tls) SSL_CTX_free(tls);
  }
  bulkShared(const bulkShared&) = delete;
  bulkShared& operator=(const bulkShared&) = delete;

  SSL_CTX* tls = nullptr;
  std::string host;  // the TLS server name the sessions are for

  // A new connection offers the latest session the edge gave: resumed, its
  // handshake takes a round trip less and no certificate is sent again (the
  // session holds the check made of it).
  void Offer(SSL* ssl) {
    std::lock_guard<std::mutex> l(mu_);
    if (session_) SSL_set_session(ssl, session_);
  }
  void Keep(SSL_SESSION* s) {
    std::lock_guard<std::mutex> l(mu_);
    if (session_) SSL_SESSION_free(session_);
    session_ = s;
  }

  static int OnNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* self = static_cast<bulkShared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return 0;
    self->Keep(s);
    return 1;  // the session is ours now
  }

 private:
  std::mutex mu_;
  SSL_SESSION* session_ = nullptr;  // guarded by mu_
};

// ---- the connection ----

struct bulkClient::Impl {
  pinTarget target;
  clientLimits limits;
  std::string authority;  // host[:port] as the request names it
  std::shared_ptr<bulkShared> shared;
  int wake[2] = {-1, -1};

  // The connection, if one is open.
  int fd = -1;
  SSL* ssl = nullptr;
  bool h2 = false;
  std::unique_ptr<h2Session> session;
  bool keep = false;    // it may carry further requests
  bool stays = false;   // HTTP/1.1: an answer said it stays open, so requests may be pipelined
  int answered = 0;     // answers completed on it
  Clock::time_point idleSince;
  std::string out;      // bytes waiting to be written
  std::string pending;  // HTTP/1.1: received bytes of a head not yet complete
  std::optional<int64_t> http1Left;  // the front answer's body bytes still owed; none: until the close
  // HTTP/1.1: the requests on the connection whose answers are due, in
  // order; null where the request's caller is gone but its answer is still
  // to come (that connection is closed when it is next).
  std::deque<bulkExchange*> pipe;
  // Held only while a request runs: a worker keeps a client for every edge
  // it has used, and idle ones should cost little.
  std::unique_ptr<char[]> buf;
  int lowat = 1;  // the socket's receive low-water mark
  Duration rtt{0};

  std::vector<std::unique_ptr<bulkExchange>> live;  // started, not yet collected, in order
  uint64_t nextId = 1;
  bool driving = false;  // inside Finish: a request started now goes out with the loop's next send

  ~Impl() {
    for (auto& ex : live) ex->ctx.RemoveOnCancel(ex->cancelHook);
    CloseConnection();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  bulkExchange* Find(Stream s) {
    for (auto& ex : live) {
      if (ex->id == s) return ex.get();
    }
    return nullptr;
  }

  void CloseConnection() {
    lowat = 1;
    if (ssl) SSL_free(ssl);  // no close_notify: the server learns from the FIN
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

  void DrainWake() {
    char b[64];
    while (::read(wake[0], b, sizeof b) > 0) {
    }
  }

  static Error ContextError(const Context& c) {
    Error e = c.Err();
    return e ? e : ErrCanceled();
  }

  // The exchanges still to be settled, and whether any of them has ended
  // its context.
  bool AnyContextDone() const {
    for (const auto& ex : live) {
      if (!ex->finished && !ex->dropped && ex->ctx.Done()) return true;
    }
    return false;
  }

  std::optional<Clock::time_point> EarliestContextDeadline() const {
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
  short Wait(short events, std::optional<Clock::time_point> until, const Context* ctx = nullptr) {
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

  void NoteRoundTrip(Duration d) {
    if (d > Duration::zero() && (rtt == Duration::zero() || d < rtt)) rtt = d;
  }

  Error Dial(const Context& ctx) {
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

  Error Handshake(const Context& ctx) {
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
  Error Connect(bulkExchange& ex) {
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
  void NoteKernelRoundTrip() {
    if (fd < 0) return;
    if (std::optional<Duration> d = socketRoundTrip(static_cast<uintptr_t>(fd))) NoteRoundTrip(*d);
  }

  // Whether requests are in flight on the connection.
  bool InUse() const {
    if (!pipe.empty()) return true;
    for (const auto& ex : live) {
      if (ex->sent && !ex->finished) return true;
    }
    return false;
  }

  // Whether the kept connection may take the next request: not too old,
  // and (HTTP/1.1) with nothing to read, since a server that closed it or
  // sent something unasked leaves it readable.
  bool Reusable() {
    if (fd < 0 || !keep || Clock::now() - idleSince > std::chrono::seconds(kIdleLifetimeSeconds)) return false;
    if (h2) return session && session->Open();
    if (SSL_has_pending(ssl)) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // ---- HTTP/1.1 ----

  std::string Http1Request(const bulkExchange& ex) const {
    std::string r = "GET " + ex.path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (const auto& [k, v] : ex.headers) {
      if (equalFold(k, "Host")) continue;
      r += k + ": " + v + "\r\n";
    }
    return r + "\r\n";
  }

  // The answer being received ends: the next one in the pipe is due.
  void Http1Next() {
    pipe.pop_front();
    pending.clear();
    http1Left.reset();
    ++answered;
    // An answer nobody waits for is next: the connection cannot skip it.
    if (!pipe.empty() && pipe.front() == nullptr) keep = false;
    ArmHeaderDeadlines(Clock::now());
  }

  // Takes received bytes: each answer's head, then its body, in the order
  // the requests went out.
  void Http1Receive(const char* data, size_t n) {
    std::string rest;  // what follows a head in `pending`
    while (n > 0) {
      if (pipe.empty() || pipe.front() == nullptr || pipe.front()->finished) {
        keep = false;  // bytes nobody asked for, or for an answer nobody waits for
        return;
      }
      bulkExchange& ex = *pipe.front();
      if (!ex.headDone) {
        ex.Answering();
        pending.append(data, n);
        n = 0;
        for (;;) {
          http1Head head;
          auto [used, err] = parseHttp1Head(pending, &head);
          if (err) {
            keep = false;
            // Bytes left over by the answer before it (a server that sent
            // too many) are no answer of its own: it may go again.
            ex.retry = ex.behind && ex.sunk == 0;
            return ex.Fail(err);
          }
          if (used == 0) return;  // more to come
          if (head.resp.StatusCode < 200) {
            if (head.resp.StatusCode == 101) {
              keep = false;
              return ex.Fail(ErrBulkUnsupported());
            }
            pending.erase(0, used);
            continue;
          }
          if (head.chunked) {
            keep = false;
            return ex.Fail(ErrBulkUnsupported());
          }
          keep = keep && head.keepAlive;
          stays = keep;
          const int code = head.resp.StatusCode;
          http1Left.reset();
          if (code == 204 || code == 304) {
            http1Left = 0;
          } else if (head.resp.ContentLength >= 0) {
            http1Left = head.resp.ContentLength;
          } else {
            keep = stays = false;  // the body ends with the connection
          }
          rest = pending.substr(used);
          pending.clear();
          if (!ex.Head(std::move(head.resp))) {
            keep = false;  // its body was not read
            return;
          }
          break;
        }
        if (http1Left && *http1Left == 0) {
          ex.End();
          Http1Next();
        }
        data = rest.data();
        n = rest.size();
        continue;
      }
      const size_t used = Http1Body(ex, data, n);
      if (ex.finished && !keep) return;
      data += used;
      n -= used;
    }
  }

  // Body bytes of the front answer; returns how many were its own.
  size_t Http1Body(bulkExchange& ex, const char* data, size_t n) {
    size_t take = n;
    if (http1Left) take = static_cast<size_t>(std::min<int64_t>(*http1Left, static_cast<int64_t>(n)));
    if (!ex.Body(data, take)) {
      keep = false;
      return n;
    }
    if (!http1Left) return take;
    *http1Left -= static_cast<int64_t>(take);
    if (*http1Left == 0) {
      ex.End();
      Http1Next();
    }
    return take;
  }

  // Whether the front answer's next bytes may be read into its sink's own
  // space: a body of known length still owed, and a sink that offers space.
  bulkExchange* Http1Direct() const {
    if (h2 || pipe.empty() || !pipe.front()) return nullptr;
    bulkExchange* ex = pipe.front();
    return ex->headDone && !ex->finished && http1Left && *http1Left > 0 && ex->room ? ex : nullptr;
  }

  // ---- both ----

  // Puts the requests not yet sent on the connection, as far as it takes
  // them now: every one on HTTP/2; on HTTP/1.1 the next one when nothing is
  // due, and those after it once an answer said the connection stays open.
  void Submit() {
    if (fd < 0 || !keep) return;
    for (auto& p : live) {
      bulkExchange& ex = *p;
      if (ex.sent || ex.finished || ex.dropped) continue;
      const bool busy = InUse();
      if (h2) {
        if (!session->Open()) return;
        if (Error e = session->Submit(authority, ex.path, ex.headers, &ex)) {
          ex.Fail(e);
          continue;
        }
      } else {
        if (busy && !stays) return;
        out += Http1Request(ex);
        pipe.push_back(&ex);
      }
      ex.sent = true;
      ex.behind = busy;
      ++ex.tries;
    }
    if (h2 && session) {
      if (Error e = session->Send(&out)) Broken(e);
    }
  }

  // Starts the header time limit of the answers now due: on HTTP/2 every
  // request written; on HTTP/1.1 the front one, as the server answers in turn.
  void ArmHeaderDeadlines(Clock::time_point now) {
    if (!out.empty()) return;
    if (h2) {
      for (auto& ex : live) {
        if (ex->sent && !ex->headDone && !ex->finished && !ex->headerDeadline) ex->headerDeadline = now + limits.headers;
      }
    } else if (!pipe.empty() && pipe.front() && !pipe.front()->headerDeadline) {
      pipe.front()->headerDeadline = now + limits.headers;
    }
  }

  // The connection cannot go on: what it carried fails, and what the server
  // never took goes again on a new one.
  void Broken(const Error& why) {
    keep = false;
    Lost(why, false);
  }

  // The connection ended: the server closed it (`eof`, with or without TLS's
  // close_notify, which `why` then names) or it failed (`why`). Requests
  // the server had not begun to answer are sent again on a new connection
  // when it had answered others before, or when they were pipelined behind
  // another; the rest fail.
  void Lost(const Error& why, bool eof) {
    for (auto& p : live) {
      bulkExchange& ex = *p;
      if (!ex.sent || ex.finished || ex.dropped) continue;
      const bool front = !h2 && !pipe.empty() && pipe.front() == &ex;
      if (!ex.responded) {
        ex.retry = answered > 0 || ex.behind;
        ex.Fail(why ? why : Error::New("connection closed before the response"));
      } else if (!ex.headDone) {
        ex.Fail(why ? why : Error::New("connection closed inside the response head"));
      } else if (h2) {
        if (ex.resp.ContentLength >= 0 && (eof || !why)) {
          ex.Fail(Errorf("%w: connection closed with %d bytes remaining to read", ErrUnexpectedEOF(),
                         ex.resp.ContentLength - ex.got));
        } else {
          ex.Fail(why ? why : Error::New("HTTP/2 connection closed before the response ended"));
        }
      } else if (front && http1Left) {
        if (why && !eof) {
          ex.Fail(why);
        } else {
          ex.Fail(Errorf("%w: transfer closed with %d bytes remaining to read", ErrUnexpectedEOF(), *http1Left));
        }
      } else if (front && !why) {
        ex.End();  // a body that ends with the connection is whole only at a clean end
      } else {
        ex.Fail(why ? why : Error::New("connection closed"));
      }
    }
    CloseConnection();
    Unsend();
  }

  // Requests the server never took, to go again on the next connection; and
  // those whose callers are gone, forgotten.
  void Unsend() {
    for (auto it = live.begin(); it != live.end();) {
      bulkExchange& ex = **it;
      if (ex.dropped) {
        ex.ctx.RemoveOnCancel(ex.cancelHook);
        it = live.erase(it);
        continue;
      }
      if (ex.finished && ex.retry && ex.sunk == 0 && ex.tries < 2) ex.Resend();
      if (!ex.finished) ex.sent = false;
      ++it;
    }
  }

  Error PhaseError(const bulkExchange& ex, Clock::time_point now) const {
    if (!ex.headDone) {
      if (ex.headerDeadline && now >= *ex.headerDeadline) return Error::New("net/http: timeout awaiting response headers");
      return Error();
    }
    if (ex.stallLimit > Duration::zero() && now >= ex.lastData + ex.stallLimit) {
      return Errorf("%w: no data for %d ms", ErrBodyStalled(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(ex.stallLimit).count());
    }
    return Error();
  }

  // Counts waiting time into the low-speed window and judges a full one.
  static Error LowSpeed(bulkExchange& ex, Duration waited) {
    if (ex.lowWindow <= Duration::zero() || !ex.headDone) {
      ex.windowUsed = Duration::zero();
      ex.windowGot = 0;
      return Error();
    }
    ex.windowUsed += waited;
    if (ex.windowUsed < ex.lowWindow) return Error();
    if (ex.windowGot < ex.lowBytes) {
      return Errorf("%w: %d bytes in %d ms", ErrBodyStalled(), ex.windowGot,
                    std::chrono::duration_cast<std::chrono::milliseconds>(ex.windowUsed).count());
    }
    ex.windowUsed = Duration::zero();
    ex.windowGot = 0;
    return Error();
  }

  // Whether the exchange's body is what the connection delivers now (the
  // only one whose waits count against its limits).
  bool Receiving(const bulkExchange& ex) const {
    if (!ex.sent || ex.finished || ex.dropped) return false;
    return h2 || (!pipe.empty() && pipe.front() == &ex);
  }

  // Ends an exchange early on the connection: its stream is reset, or, as
  // HTTP/1.1 cannot skip an answer, the connection closes once that answer
  // is next.
  void Abort(bulkExchange& ex, Error why) {
    ex.Fail(std::move(why));
    if (!ex.sent) return;
    if (h2) {
      if (session) session->Drop(&ex);
      return;
    }
    auto it = std::find(pipe.begin(), pipe.end(), &ex);
    if (it == pipe.end()) return;
    if (it == pipe.begin()) {
      Broken(Error());
    } else {
      *it = nullptr;
    }
  }

  // Applies the contexts and time limits of every exchange in flight.
  void Judge(Duration waited) {
    const auto now = Clock::now();
    for (size_t i = 0; i < live.size(); ++i) {
      bulkExchange& ex = *live[i];
      if (ex.finished || ex.dropped) continue;
      if (ex.ctx.Done()) {
        Abort(ex, ContextError(ex.ctx));
        continue;
      }
      if (ex.overallDeadline && now >= *ex.overallDeadline) {
        Abort(ex, overallLimitError(ex.headDone));
        continue;
      }
      if (!Receiving(ex)) continue;
      if (Error e = PhaseError(ex, now)) {
        Abort(ex, e);
        continue;
      }
      if (Error e = LowSpeed(ex, waited)) Abort(ex, e);
    }
  }

  std::optional<Clock::time_point> NextDeadline() const {
    std::optional<Clock::time_point> d;
    auto take = [&d](Clock::time_point t) {
      if (!d || t < *d) d = t;
    };
    for (const auto& p : live) {
      const bulkExchange& ex = *p;
      if (!ex.finished && !ex.dropped && ex.overallDeadline) take(*ex.overallDeadline);
      if (!Receiving(ex)) continue;
      if (!ex.headDone) {
        if (ex.headerDeadline) take(*ex.headerDeadline);
        continue;
      }
      if (ex.stallLimit > Duration::zero()) take(ex.lastData + ex.stallLimit);
      if (ex.lowWindow > Duration::zero()) take(Clock::now() + (ex.lowWindow - ex.windowUsed));
    }
    return d;
  }

  // Writes what is waiting, as far as the socket takes it. Errors are the
  // connection's.
  Error Flush() {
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

  // Hands decrypted bytes to the protocol.
  void Take(const char* data, size_t n) {
    if (!h2) return Http1Receive(data, n);
    if (Error e = session->Receive(data, n)) Broken(e);
  }

  // The low-water mark worth waiting for: what the one body being received
  // still owes, less what the TLS library may hold of it already, at most
  // kLowWater; 1 when that is not known, or when several bodies come at once.
  int LowWater() const {
    if (!kReceiveLowWater || !out.empty()) return 1;
    const bulkExchange* only = nullptr;
    for (const auto& p : live) {
      if (!p->sent || p->finished || p->dropped) continue;
      if (only) return 1;
      only = p.get();
    }
    if (!only || !only->headDone || only->resp.ContentLength < 0 || (!h2 && pipe.size() > 1)) return 1;
    const int64_t owed = std::min(only->resp.ContentLength - only->got, only->limit - only->sunk + 1) - kSocketRead;
    return static_cast<int>(std::clamp<int64_t>(owed, 1, kLowWater));
  }

  void SetLowWater(int bytes) {
    if (bytes == lowat || fd < 0) return;
    if (setReceiveLowWater(static_cast<uintptr_t>(fd), bytes)) lowat = bytes;
  }

  // Everything ready goes out: requests not yet on the connection, HTTP/2
  // frames, the bytes waiting.
  void Pump() {
    Submit();
    if (fd < 0) return;
    if (Error e = Flush()) Broken(e);
  }

  // Reads what has arrived, in batches, until the socket is dry, the
  // connection ends or `until` has. A wake-up costs one wait however much
  // arrived.
  void ReadAll(const bulkExchange& until) {
    bool closed = false, eof = false;
    Error read_err;
    for (;;) {
      size_t used = 0, direct = 0;
      bool dry = false;
      while (used + direct < kBatch) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        // The rest of an HTTP/1.1 body goes straight into the sink's
        // space, not through ours: one copy less per byte.
        bulkExchange* into = used == 0 ? Http1Direct() : nullptr;
        if (into) {
          auto [at, free] = into->room();
          const size_t want = static_cast<size_t>(std::min<int64_t>(*http1Left, static_cast<int64_t>(free)));
          if (SSL_read_ex(ssl, at, want, &n) == 1) {
            direct += n;
            Http1Body(*into, at, n);
            if (fd < 0 || !keep) break;
            continue;
          }
        } else if (SSL_read_ex(ssl, buf.get() + used, kBatch - used, &n) == 1) {
          used += n;
          continue;
        }
        int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          dry = true;
        } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
          closed = eof = true;
        } else if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          closed = eof = true;
          read_err = Error::New("OpenSSL SSL_read: " + sslErrorText());
        } else {
          closed = true;
          read_err = e == SSL_ERROR_SYSCALL && errno
                         ? Error::New(std::string("Recv failure: ") + std::strerror(errno))
                         : Error::New("OpenSSL SSL_read: " + sslErrorText());
        }
        break;
      }
      if (used > 0) Take(buf.get(), used);
      if (fd < 0) return;
      if (closed) return Lost(read_err, eof);
      if (!keep && !Receiving1()) return Broken(Error());
      if (until.finished || dry) return;
      // A body that never leaves the socket dry still ends with its context.
      if (AnyContextDone()) return;
    }
  }

  // HTTP/1.1: an answer is being received that the connection still owes
  // (one whose end the close will tell needs no more requests).
  bool Receiving1() const {
    return !h2 && !pipe.empty() && pipe.front() && !pipe.front()->finished;
  }

  // Drives the connection until `want` has ended: connects when it must,
  // sends, reads the socket dry at each wake-up, keeps every request's time
  // limits.
  void Drive(bulkExchange& want) {
    while (!want.finished) {
      if (!want.sent && want.ctx.Done()) {
        want.Fail(ContextError(want.ctx));
        break;
      }
      if (fd >= 0 && !InUse() && !Reusable()) CloseConnection();
      if (fd < 0) {
        if (want.ctx.Done()) {
          want.Fail(ContextError(want.ctx));
          break;
        }
        // The first request waiting hears of the connection made for it.
        bulkExchange* first = &want;
        for (auto& p : live) {
          if (!p->sent && !p->finished && !p->dropped && !p->ctx.Done()) {
            first = p.get();
            break;
          }
        }
        if (Error e = Connect(*first)) {
          // Whoever waits for this edge would meet the same; a context of
          // its own ending is only its own.
          if (want.ctx.Done()) {
            want.Fail(ContextError(want.ctx));
            break;
          }
          for (auto& p : live) {
            if (!p->sent && !p->finished && !p->dropped) p->Fail(e);
          }
          break;
        }
        NoteKernelRoundTrip();
      }
      Pump();
      if (want.finished) break;
      if (fd < 0) continue;
      ReadAll(want);
      if (fd >= 0) Pump();
      Judge(Duration::zero());
      if (want.finished) break;
      if (fd < 0) continue;
      short events = POLLIN;
      if (!out.empty()) events |= POLLOUT;
      auto start = Clock::now();
      std::optional<Clock::time_point> until = NextDeadline();
      const int low = LowWater();
      SetLowWater(low);
      if (low > 1 && (!until || *until > start + kLowWaterWait)) until = start + kLowWaterWait;
      (void)Wait(events, until);
      Judge(Clock::now() - start);
    }
  }

  // Forgets a collected exchange.
  void Forget(bulkExchange* ex) {
    ex->ctx.RemoveOnCancel(ex->cancelHook);
    if (ex->sent && h2 && session) session->Drop(ex);
    auto it = std::find_if(live.begin(), live.end(), [ex](const auto& p) { return p.get() == ex; });
    if (it != live.end()) live.erase(it);
  }
};

bulkClient::bulkClient() : impl_(std::make_unique<Impl>()) {}
bulkClient::~bulkClient() = default;

bulkClient::Stream bulkClient::Start(const Context& ctx, const Request& req,
                                     std::function<Error(const bulkResponse&)> check,
                                     std::function<Error(const char*, size_t)> sink, int64_t limit,
                                     std::function<std::pair<char*, size_t>()> room) {
  Impl& im = *impl_;
  auto ex = std::make_unique<bulkExchange>();
  ex->id = im.nextId++;
  ex->ctx = ctx;
  ex->trace = req.trace;
  ex->check = std::move(check);
  ex->sink = std::move(sink);
  ex->room = std::move(room);
  ex->limit = limit;
  ex->stallLimit = req.stall_limit;
  ex->lowWindow = req.low_speed_window;
  ex->lowBytes = req.low_speed_bytes;
  if (req.overall_limit > Duration::zero()) ex->overallDeadline = Clock::now() + req.overall_limit;
  ex->headers = req.headers;
  auto [u, perr] = ParseURL(req.url);
  bool ours = !perr && u.scheme == "https" && equalFold(u.host, im.target.host) &&
              (u.port.empty() ? "443" : u.port) == im.target.port && !hasUserInfo(req.url) &&
              (req.method == "GET" || req.method.empty());
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !carriesNoControl(k) || !carriesNoControl(v) || k.find(':') != std::string::npos) ours = false;
  }
  if (!ours) {
    ex->Fail(ErrBulkUnsupported());
  } else {
    ex->path = requestTarget(req.url);
    ex->cancelHook = ctx.OnCancel([fd = im.wake[1]] {
      char b = 1;
      (void)::write(fd, &b, 1);
    });
  }
  const Stream id = ex->id;
  im.live.push_back(std::move(ex));
  // On a connection in use it goes out at once; an idle one is checked
  // first by whoever drives it next. Started from a check or sink, it goes
  // with the loop's next send, outside the protocol's own callbacks.
  if (im.fd >= 0 && im.InUse() && !im.driving) im.Pump();
  return id;
}

std::pair<int64_t, Error> bulkClient::Finish(Stream s) {
  Impl& im = *impl_;
  bulkExchange* ex = im.Find(s);
  if (!ex) return {0, ErrCanceled()};
  if (!ex->finished) {
    im.buf = std::make_unique<char[]>(kBatch);
    im.DrainWake();
    im.driving = true;
    for (;;) {
      im.Drive(*ex);
      // A kept connection the server had already given up on: once more on
      // a new one, as nothing of the request was taken.
      if (ex->finished && ex->retry && ex->sunk == 0 && ex->tries < 2) {
        if (ex->sent && im.h2 && im.session) im.session->Drop(ex);
        ex->Resend();
        continue;
      }
      break;
    }
    im.driving = false;
    im.SetLowWater(1);  // a kept connection is checked for readability
    // The rest goes out now if it can: a stream's end, a window update.
    if (im.fd >= 0) im.Pump();
    if (!im.InUse()) im.buf.reset();
  }
  const bool unsupported = ex->err.Is(ErrBulkUnsupported()) && ex->sent;
  std::pair<int64_t, Error> out{ex->sunk, ex->err};
  im.Forget(ex);
  // Whatever it left on the connection is the general client's to repeat.
  if (unsupported && !im.h2) im.Broken(Error());
  if (!im.keep && im.fd >= 0 && !im.InUse()) im.CloseConnection();
  if (im.live.empty()) im.idleSince = Clock::now();
  im.NoteKernelRoundTrip();
  return out;
}

void bulkClient::Drop(Stream s) {
  Impl& im = *impl_;
  bulkExchange* ex = im.Find(s);
  if (!ex) return;
  if (!ex->finished && ex->sent) {
    if (im.h2) {
      im.Abort(*ex, ErrCanceled());
      if (im.fd >= 0) im.Pump();
    } else if (!im.pipe.empty() && im.pipe.front() == ex) {
      im.Broken(Error());
    } else {
      // Its answer is still to come: the connection closes when it is next.
      auto it = std::find(im.pipe.begin(), im.pipe.end(), ex);
      if (it != im.pipe.end()) *it = nullptr;
    }
  }
  im.Forget(ex);
  if (im.live.empty()) im.idleSince = Clock::now();
}

std::pair<int64_t, Error> bulkClient::Get(const Context& ctx, const Request& req,
                                          const std::function<Error(const bulkResponse&)>& check,
                                          const std::function<Error(const char*, size_t)>& sink, int64_t limit,
                                          const std::function<std::pair<char*, size_t>()>& room) {
  return Finish(Start(ctx, req, check, sink, limit, room));
}

size_t bulkClient::Pending() const { return impl_->live.size(); }

bool bulkClient::Connected() {
  Impl& im = *impl_;
  if (im.fd < 0 || !im.keep) return false;
  return im.InUse() || im.Reusable();
}

Duration bulkClient::RoundTrip() const { return impl_->rtt; }

std::shared_ptr<bulkShared> bulkClient::Shared() const { return impl_->shared; }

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
