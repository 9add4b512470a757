// The bulk reader's connection (POSIX, OpenSSL): dialling the edge, the TLS
// handshake, and the loop that reads the socket dry at each wake-up and
// hands what it decrypted to HTTP/1.1 (here) or HTTP/2 (bulk_h2.cc).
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

// ---- the exchange ----

bool bulkExchange::Head(bulkResponse r) {
  resp = std::move(r);
  responded = true;
  if (isRedirectStatus(resp.StatusCode)) {
    Fail(ErrBulkUnsupported());
    return false;
  }
  if (Error e = (*check)(resp)) {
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
    if (Error e = (*sink)(data, take)) {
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

// Wakes a wait on the client's pipe when the request's context is
// cancelled: a deadline needs no wake-up, as every wait is bounded by it.
struct cancelWake {
  Context ctx;
  uint64_t id = 0;
  cancelWake(const Context& c, int fd) : ctx(c) {
    id = ctx.OnCancel([fd] {
      char b = 1;
      (void)::write(fd, &b, 1);
    });
  }
  ~cancelWake() { ctx.RemoveOnCancel(id); }
};

}  // namespace

// ---- the connection ----

struct bulkClient::Impl {
  pinTarget target;
  clientLimits limits;
  std::string authority;  // host[:port] as the request names it
  SSL_CTX* tls = nullptr;
  int wake[2] = {-1, -1};

  // The connection, if one is open.
  int fd = -1;
  SSL* ssl = nullptr;
  bool h2 = false;
  std::unique_ptr<h2Session> session;
  bool keep = false;  // it may carry the next request
  Clock::time_point idleSince;
  std::string out;    // bytes waiting to be written
  std::string pending;  // HTTP/1.1: received bytes of a head not yet complete
  // Held only while a request runs: a worker keeps a client for every edge
  // it has used, and idle ones should cost little.
  std::unique_ptr<char[]> buf;

  // The request under way.
  const Context* ctx = nullptr;
  std::optional<Clock::time_point> headerDeadline;
  Duration stallLimit{0};
  Duration lowWindow{0};
  int64_t lowBytes = 0;
  Duration windowUsed{0};
  int lowat = 1;  // the socket's receive low-water mark

  ~Impl() {
    CloseConnection();
    if (tls) SSL_CTX_free(tls);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void CloseConnection() {
    lowat = 1;
    if (ssl) SSL_free(ssl);  // no close_notify: the server learns from the FIN
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    session.reset();
    keep = false;
    out.clear();
    pending.clear();
  }

  void DrainWake() {
    char b[64];
    while (::read(wake[0], b, sizeof b) > 0) {
    }
  }

  Error ContextError() const {
    Error e = ctx->Err();
    return e ? e : ErrCanceled();
  }

  // Waits until `events` on the socket, the context's end, or `until`.
  // Returns the socket's events (0 at `until`), or the context's error.
  std::pair<short, Error> Wait(short events, std::optional<Clock::time_point> until) {
    for (;;) {
      if (ctx->Done()) return {0, ContextError()};
      auto now = Clock::now();
      std::optional<Clock::time_point> d = ctx->Deadline();
      if (until && (!d || *until < *d)) d = until;
      int timeout = 1000;
      if (d) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count() + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
      }
      pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0 && errno != EINTR) return {0, Error::New("poll: " + ErrnoText(errno))};
      if (p[1].revents) DrainWake();
      if (ctx->Done()) return {0, ContextError()};
      if (r > 0 && p[0].revents) return {p[0].revents, Error()};
      if (until && Clock::now() >= *until) return {0, Error()};
    }
  }

  Error Dial() {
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
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    if (rc != 0 && errno != EINPROGRESS) return Error::New("dial tcp " + addr + ": connect: " + ErrnoText(errno));
    if (rc != 0) {
      auto until = Clock::now() + limits.connect;
      auto [ev, err] = Wait(POLLOUT, until);
      if (err) return err;
      if (ev == 0) return Error::New("dial tcp " + addr + ": i/o timeout");
      int so = 0;
      socklen_t len = sizeof so;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      if (so == ECONNREFUSED) return Error::New("dial tcp " + addr + ": connect: connection refused");
      if (so != 0) return Error::New("dial tcp " + addr + ": connect: " + ErrnoText(so));
    }
    return Error();
  }

  Error Handshake() {
    ssl = SSL_new(tls);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return Error::New("TLS: " + sslErrorText());
    if (!parseIP(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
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
      auto [ev, err] = Wait(want, until);
      if (err) return err;
      if (ev == 0) return Error::New("net/http: TLS handshake timeout");
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    if (h2) {
      session = newH2Session();
    }
    keep = true;
    return Error();
  }

  Error Connect() {
    CloseConnection();
    Error e = Dial();
    if (!e) e = Handshake();
    if (e) CloseConnection();
    return e;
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

  std::string Http1Request(const std::string& path, const Request& req) const {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (const auto& [k, v] : req.headers) {
      if (equalFold(k, "Host")) continue;
      r += k + ": " + v + "\r\n";
    }
    return r + "\r\n";
  }

  std::optional<int64_t> http1Left;  // body bytes still owed; none: until the connection closes

  // Takes received bytes: the head first, then the body.
  void Http1Receive(bulkExchange& ex, const char* data, size_t n) {
    if (!ex.headDone) {
      ex.responded = true;
      pending.append(data, n);
      for (;;) {
        http1Head head;
        auto [used, err] = parseHttp1Head(pending, &head);
        if (err) {
          keep = false;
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
        const int code = head.resp.StatusCode;
        http1Left.reset();
        if (code == 204 || code == 304) {
          http1Left = 0;
        } else if (head.resp.ContentLength >= 0) {
          http1Left = head.resp.ContentLength;
        } else {
          keep = false;  // the body ends with the connection
        }
        std::string rest = pending.substr(used);
        pending.clear();
        if (!ex.Head(std::move(head.resp))) {
          keep = false;  // its body was not read
          return;
        }
        if (http1Left && *http1Left == 0) {
          if (!rest.empty()) keep = false;
          return ex.End();
        }
        if (!rest.empty()) Http1Body(ex, rest.data(), rest.size());
        return;
      }
    }
    Http1Body(ex, data, n);
  }

  void Http1Body(bulkExchange& ex, const char* data, size_t n) {
    if (ex.finished) {
      keep = false;  // bytes nobody asked for
      return;
    }
    size_t take = n;
    if (http1Left) take = static_cast<size_t>(std::min<int64_t>(*http1Left, static_cast<int64_t>(n)));
    if (!ex.Body(data, take)) {
      keep = false;
      return;
    }
    if (!http1Left) return;
    *http1Left -= static_cast<int64_t>(take);
    if (take < n) keep = false;
    if (*http1Left == 0) ex.End();
  }

  // Whether the body's next bytes may be read into the sink's own space: a
  // body of known length still owed, and a sink that offers space.
  bool Http1Direct(const bulkExchange& ex) const {
    return !h2 && ex.headDone && !ex.finished && http1Left && *http1Left > 0 && ex.room && *ex.room;
  }

  // The connection ended: the server closed it (`eof`, with or without TLS's
  // close_notify, which `why` then names) or it failed (`why`).
  void Http1Closed(bulkExchange& ex, const Error& why, bool eof) {
    keep = false;
    if (ex.finished) return;
    if (!ex.responded) {
      ex.retry = true;
      return ex.Fail(why ? why : Error::New("connection closed before the response"));
    }
    if (!ex.headDone) return ex.Fail(why ? why : Error::New("connection closed inside the response head"));
    if (http1Left) {
      if (why && !eof) return ex.Fail(why);
      return ex.Fail(Errorf("%w: transfer closed with %d bytes remaining to read", ErrUnexpectedEOF(), *http1Left));
    }
    // A body that ends with the connection is whole only at a clean end.
    if (why) return ex.Fail(why);
    ex.End();
  }

  // ---- both ----

  Error Submit(bulkExchange& ex, const std::string& path, const Request& req) {
    if (h2) {
      if (Error e = session->Submit(authority, path, req.headers, &ex)) return e;
      return session->Send(&out);
    }
    out += Http1Request(path, req);
    return Error();
  }

  Error PhaseError(const bulkExchange& ex, Clock::time_point now) {
    if (!ex.headDone) {
      if (headerDeadline && now >= *headerDeadline) return Error::New("net/http: timeout awaiting response headers");
      return Error();
    }
    if (stallLimit > Duration::zero() && now >= ex.lastData + stallLimit) {
      return Errorf("%w: no data for %d ms", ErrBodyStalled(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit).count());
    }
    return Error();
  }

  // Counts waiting time into the low-speed window and judges a full one.
  Error LowSpeed(bulkExchange& ex, Duration waited) {
    if (lowWindow <= Duration::zero() || !ex.headDone) {
      windowUsed = Duration::zero();
      ex.windowGot = 0;
      return Error();
    }
    windowUsed += waited;
    if (windowUsed < lowWindow) return Error();
    if (ex.windowGot < lowBytes) {
      return Errorf("%w: %d bytes in %d ms", ErrBodyStalled(), ex.windowGot,
                    std::chrono::duration_cast<std::chrono::milliseconds>(windowUsed).count());
    }
    windowUsed = Duration::zero();
    ex.windowGot = 0;
    return Error();
  }

  std::optional<Clock::time_point> NextDeadline(const bulkExchange& ex) const {
    if (!ex.headDone) return headerDeadline;
    std::optional<Clock::time_point> d;
    if (stallLimit > Duration::zero()) d = ex.lastData + stallLimit;
    if (lowWindow > Duration::zero()) {
      auto w = Clock::now() + (lowWindow - windowUsed);
      if (!d || w < *d) d = w;
    }
    return d;
  }

  // Writes what is waiting, as far as the socket takes it. Errors are the
  // connection's.
  Error Flush(bool* blocked) {
    *blocked = false;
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
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        *blocked = true;
        break;
      }
      out.erase(0, off);
      return e == SSL_ERROR_SYSCALL && errno ? Error::New(std::string("Send failure: ") + std::strerror(errno))
                                             : Error::New("OpenSSL SSL_write: " + sslErrorText());
    }
    out.erase(0, off);
    return Error();
  }

  // Hands decrypted bytes to the protocol.
  void Take(bulkExchange& ex, const char* data, size_t n) {
    if (!h2) return Http1Receive(ex, data, n);
    if (Error e = session->Receive(data, n)) {
      keep = false;
      ex.Fail(e);
    }
  }

  // The low-water mark worth waiting for: what the body still owes, less
  // what the TLS library may hold of it already, at most kLowWater; 1 when
  // the length is unknown or the head is still to come.
  int LowWaterFor(const bulkExchange& ex) const {
    if (!kReceiveLowWater || !ex.headDone || ex.finished || ex.resp.ContentLength < 0) return 1;
    const int64_t owed = std::min(ex.resp.ContentLength - ex.got, ex.limit - ex.sunk + 1) - kSocketRead;
    return static_cast<int>(std::clamp<int64_t>(owed, 1, kLowWater));
  }

  void SetLowWater(int bytes) {
    if (bytes == lowat || fd < 0) return;
    if (setReceiveLowWater(static_cast<uintptr_t>(fd), bytes)) lowat = bytes;
  }

  // Drives the exchange to its end: writes, reads the socket dry at each
  // wake-up, keeps the time limits.
  void Run(bulkExchange& ex) {
    bool written = false;
    for (;;) {
      bool blocked = false;
      if (Error e = Flush(&blocked)) {
        keep = false;
        if (!ex.responded) ex.retry = true;
        return ex.Fail(e);
      }
      if (!written && out.empty()) {
        written = true;
        headerDeadline = Clock::now() + limits.headers;
      }
      // Every record that came, in batches: a wake-up costs one wait
      // however much arrived.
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
          if (used == 0 && Http1Direct(ex)) {
            auto [at, free] = (*ex.room)();
            const size_t want = static_cast<size_t>(std::min<int64_t>(*http1Left, static_cast<int64_t>(free)));
            if (SSL_read_ex(ssl, at, want, &n) == 1) {
              direct += n;
              Http1Body(ex, at, n);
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
        if (used > 0) Take(ex, buf.get(), used);
        if (ex.finished || dry || closed) break;
        // A body that never leaves the socket dry still ends with its context.
        if (ctx->Done()) {
          ex.Fail(ContextError());
          break;
        }
      }
      if (h2 && session) {
        if (Error e = session->Send(&out)) {
          keep = false;
          ex.Fail(e);
        }
      }
      if (closed) {
        keep = false;
        if (h2) {
          if (!ex.finished && ex.headDone && ex.resp.ContentLength >= 0 && (eof || !read_err)) {
            ex.Fail(Errorf("%w: connection closed with %d bytes remaining to read", ErrUnexpectedEOF(),
                           ex.resp.ContentLength - ex.got));
          } else if (!ex.finished) {
            ex.retry = !ex.responded;
            ex.Fail(read_err ? read_err : Error::New("HTTP/2 connection closed before the response ended"));
          }
        } else {
          Http1Closed(ex, read_err, eof);
        }
      }
      if (ex.finished) return;
      auto now = Clock::now();
      if (Error e = PhaseError(ex, now)) return ex.Fail(e);
      if (Error e = LowSpeed(ex, Duration::zero())) return ex.Fail(e);
      short events = POLLIN;
      if (!out.empty()) events |= POLLOUT;
      auto start = Clock::now();
      std::optional<Clock::time_point> until = NextDeadline(ex);
      const int low = out.empty() ? LowWaterFor(ex) : 1;
      SetLowWater(low);
      if (low > 1 && (!until || *until > start + kLowWaterWait)) until = start + kLowWaterWait;
      auto [ev, err] = Wait(events, until);
      if (err) return ex.Fail(err);
      if (Error e = LowSpeed(ex, Clock::now() - start)) return ex.Fail(e);
      (void)ev;
    }
  }
};

bulkClient::bulkClient() : impl_(std::make_unique<Impl>()) {}
bulkClient::~bulkClient() = default;

std::pair<int64_t, Error> bulkClient::Get(const Context& ctx, const Request& req,
                                          const std::function<Error(const bulkResponse&)>& check,
                                          const std::function<Error(const char*, size_t)>& sink, int64_t limit,
                                          const std::function<std::pair<char*, size_t>()>& room) {
  Impl& im = *impl_;
  auto [u, perr] = ParseURL(req.url);
  if (perr || u.scheme != "https" || !equalFold(u.host, im.target.host) ||
      (u.port.empty() ? "443" : u.port) != im.target.port || hasUserInfo(req.url) ||
      (req.method != "GET" && !req.method.empty())) {
    return {0, ErrBulkUnsupported()};
  }
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !carriesNoControl(k) || !carriesNoControl(v) || k.find(':') != std::string::npos) {
      return {0, ErrBulkUnsupported()};
    }
  }
  const std::string path = requestTarget(req.url);
  im.buf = std::make_unique<char[]>(kBatch);
  struct release {
    std::unique_ptr<char[]>& buf;
    ~release() { buf.reset(); }
  } released{im.buf};
  im.ctx = &ctx;
  im.DrainWake();
  cancelWake wake(ctx, im.wake[1]);
  im.stallLimit = req.stall_limit;
  im.lowWindow = req.low_speed_window;
  im.lowBytes = req.low_speed_bytes;
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return {0, im.ContextError()};
    const bool reused = im.Reusable();
    if (!reused) {
      if (Error e = im.Connect()) return {0, e};
    }
    bulkExchange ex;
    ex.check = &check;
    ex.sink = &sink;
    ex.room = &room;
    ex.limit = limit;
    im.headerDeadline.reset();
    im.windowUsed = Duration::zero();
    im.http1Left.reset();
    if (Error e = im.Submit(ex, path, req)) {
      im.CloseConnection();
      return {0, e};
    }
    im.Run(ex);
    im.SetLowWater(1);  // a kept connection is checked for readability
    if (im.h2 && im.session) {
      im.session->Drop();
      // The stream's end (a reset, a window update) goes out now if it can.
      bool blocked = false;
      if (!im.session->Send(&im.out) && im.Flush(&blocked)) im.keep = false;
    }
    if (!im.keep) im.CloseConnection();
    im.idleSince = Clock::now();
    // A kept connection the server had already given up on: once more on a
    // new one, as nothing of the request was taken.
    if (ex.retry && reused && attempt == 0 && ex.sunk == 0) continue;
    if (ex.err.Is(ErrBulkUnsupported())) im.CloseConnection();
    return {ex.sunk, ex.err};
  }
}

std::pair<std::unique_ptr<bulkClient>, Error> newBulkClient(const std::string& target_url,
                                                            const std::string& edge_ip,
                                                            const clientLimits& limits) {
  auto [target, err] = parsePinTarget(target_url, edge_ip);
  if (err) return {nullptr, err};
  if (target.dial.empty() || target.scheme != "https") return {nullptr, Error()};
  std::unique_ptr<bulkClient> c(new bulkClient());
  bulkClient::Impl& im = *c->impl_;
  im.target = target;
  im.limits = limits;
  im.authority = urlHost(target.host) + (target.port == "443" ? "" : ":" + target.port);
  if (::pipe2(im.wake, O_NONBLOCK | O_CLOEXEC) != 0) return {nullptr, Error()};
  im.tls = SSL_CTX_new(TLS_client_method());
  if (!im.tls) return {nullptr, Error()};
  SSL_CTX_set_min_proto_version(im.tls, TLS1_2_VERSION);
  SSL_CTX_set_verify(im.tls, SSL_VERIFY_PEER, nullptr);
  const caTrust trust = caTrustFromEnv();
  // Where the general client's CA settings cannot be had the same way, it
  // keeps the requests, and says what is wrong with them.
  if (SSL_CTX_load_verify_locations(im.tls, trust.file.empty() ? nullptr : trust.file.c_str(),
                                    trust.dir.empty() ? nullptr : trust.dir.c_str()) != 1) {
    ERR_clear_error();
    return {nullptr, Error()};
  }
  if (holdToAltNames(im.tls, target.host) != CURLE_OK) return {nullptr, Error()};
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(im.tls, kAlpn, sizeof kAlpn - 1);
  SSL_CTX_set_read_ahead(im.tls, 1);
  SSL_CTX_set_default_read_buffer_len(im.tls, kSocketRead);
  SSL_CTX_set_mode(im.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return {std::move(c), Error()};
}

}  // namespace velquist::probe
