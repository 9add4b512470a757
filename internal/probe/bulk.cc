// The bulk reader's requests (POSIX, OpenSSL): every request in flight on
// the client's connection, from its start to its end, what the connection
// reads handed to HTTP/1.1 (here) or HTTP/2 (bulk_h2.cc), and the loop that
// reads the socket dry at each wake-up and keeps every request's limits.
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

namespace {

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

// ---- the requests on the connection ----

bulkExchange* bulkClient::Impl::Find(Stream s) {
  for (auto& ex : live) {
    if (ex->id == s) return ex.get();
  }
  return nullptr;
}

// Whether requests are in flight on the connection.
bool bulkClient::Impl::InUse() const {
  if (!pipe.empty()) return true;
  for (const auto& ex : live) {
    if (ex->sent && !ex->finished) return true;
  }
  return false;
}

// ---- HTTP/1.1 ----
std::string bulkClient::Impl::Http1Request(const bulkExchange& ex) const {
  std::string r = "GET " + ex.path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  for (const auto& [k, v] : ex.headers) {
    if (equalFold(k, "Host")) continue;
    r += k + ": " + v + "\r\n";
  }
  return r + "\r\n";
}

// The answer being received ends: the next one in the pipe is due.
void bulkClient::Impl::Http1Next() {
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
void bulkClient::Impl::Http1Receive(const char* data, size_t n) {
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
size_t bulkClient::Impl::Http1Body(bulkExchange& ex, const char* data, size_t n) {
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
bulkExchange* bulkClient::Impl::Http1Direct() const {
  if (h2 || pipe.empty() || !pipe.front()) return nullptr;
  bulkExchange* ex = pipe.front();
  return ex->headDone && !ex->finished && http1Left && *http1Left > 0 && ex->room ? ex : nullptr;
}

// ---- both ----
// Puts the requests not yet sent on the connection, as far as it takes
// them now: every one on HTTP/2; on HTTP/1.1 the next one when nothing is
// due, and those after it once an answer said the connection stays open.
void bulkClient::Impl::Submit() {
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
void bulkClient::Impl::ArmHeaderDeadlines(Clock::time_point now) {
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
void bulkClient::Impl::Broken(const Error& why) {
  keep = false;
  Lost(why, false);
}

// The connection ended: the server closed it (`eof`, with or without TLS's
// close_notify, which `why` then names) or it failed (`why`). Requests
// the server had not begun to answer are sent again on a new connection
// when it had answered others before, or when they were pipelined behind
// another; the rest fail.
void bulkClient::Impl::Lost(const Error& why, bool eof) {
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
void bulkClient::Impl::Unsend() {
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

Error bulkClient::Impl::PhaseError(const bulkExchange& ex, Clock::time_point now) const {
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
Error bulkClient::Impl::LowSpeed(bulkExchange& ex, Duration waited) {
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
bool bulkClient::Impl::Receiving(const bulkExchange& ex) const {
  if (!ex.sent || ex.finished || ex.dropped) return false;
  return h2 || (!pipe.empty() && pipe.front() == &ex);
}

// Ends an exchange early on the connection: its stream is reset, or, as
// HTTP/1.1 cannot skip an answer, the connection closes once that answer
// is next.
void bulkClient::Impl::Abort(bulkExchange& ex, Error why) {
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
void bulkClient::Impl::Judge(Duration waited) {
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

std::optional<Clock::time_point> bulkClient::Impl::NextDeadline() const {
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

// Hands decrypted bytes to the protocol.
void bulkClient::Impl::Take(const char* data, size_t n) {
  if (!h2) return Http1Receive(data, n);
  if (Error e = session->Receive(data, n)) Broken(e);
}

// The low-water mark worth waiting for: what the one body being received
// still owes, less what the TLS library may hold of it already, at most
// kLowWater; 1 when that is not known, or when several bodies come at once.
int bulkClient::Impl::LowWater() const {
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

// Everything ready goes out: requests not yet on the connection, HTTP/2
// frames, the bytes waiting.
void bulkClient::Impl::Pump() {
  Submit();
  if (fd < 0) return;
  if (Error e = Flush()) Broken(e);
}

// Reads what has arrived, in batches, until the socket is dry, the
// connection ends or `until` has. A wake-up costs one wait however much
// arrived.
void bulkClient::Impl::ReadAll(const bulkExchange& until) {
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
bool bulkClient::Impl::Receiving1() const {
  return !h2 && !pipe.empty() && pipe.front() && !pipe.front()->finished;
}

// Drives the connection until `want` has ended: connects when it must,
// sends, reads the socket dry at each wake-up, keeps every request's time
// limits.
void bulkClient::Impl::Drive(bulkExchange& want) {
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
void bulkClient::Impl::Forget(bulkExchange* ex) {
  ex->ctx.RemoveOnCancel(ex->cancelHook);
  if (ex->sent && h2 && session) session->Drop(ex);
  auto it = std::find_if(live.begin(), live.end(), [ex](const auto& p) { return p.get() == ex; });
  if (it != live.end()) live.erase(it);
}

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

void bulkClient::Rebind(Stream s, const Context& ctx) {
  Impl& im = *impl_;
  bulkExchange* ex = im.Find(s);
  if (!ex || ex->finished) return;
  ex->ctx.RemoveOnCancel(ex->cancelHook);
  ex->ctx = ctx;
  ex->cancelHook = ctx.OnCancel([fd = im.wake[1]] {
    char b = 1;
    (void)::write(fd, &b, 1);
  });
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

}  // namespace velquist::probe
