// The transfer loop of the pinned client: drives one request's libcurl
// transfer on the calling thread until the wanted state, waiting in
// curl_multi_poll between steps, and ends it at the first time limit, stall
// or cancellation.
#include <algorithm>
#include <chrono>

#include "internal/base/format.h"
#include "internal/probe/client_impl.h"
#include "internal/probe/client_rules.h"
#include "internal/probe/inet.h"
#include "internal/probe/tls_reads.h"

namespace velquist::probe {

namespace {

// While a body streams into a sink, the socket is reported readable only
// once this much (or the rest of the body) has arrived, and a wait for that
// is cut short after kLowWaterWaitMs. A paced sender's records then wake the
// reader once per batch instead of once each; the short wait bounds the delay
// when less arrives than the body still owes.
constexpr int kLowWater = 256 * 1024;
constexpr int kLowWaterWaitMs = 20;
// The longest wait for the socket while the TLS library holds received
// bytes that libcurl could not take (see Pump).
constexpr int kBufferedWaitMs = 50;

}  // namespace

// The context's or the overall limit's error, if either has ended.
Error Client::Impl::RequestLimitError(Transfer& t) {
  if (t.canceled->load(std::memory_order_acquire) || t.ctx.Done()) {
    Error e = t.ctx.Err();
    return e ? e : ErrCanceled();
  }
  if (t.overall_deadline && Clock::now() >= *t.overall_deadline) return overallLimitError(t.headers_complete);
  return Error();
}

Error Client::Impl::PhaseLimitError(Transfer& t) {
  auto now = Clock::now();
  if (Pinned() && t.conn_start && !t.conn_done && now >= *t.conn_start + limits.connect)
    return Error::New(Sprintf("dial tcp %s: i/o timeout", target.dial));
  if (t.tls_start && !t.tls_done && now >= *t.tls_start + limits.tls)
    return Error::New("net/http: TLS handshake timeout");
  if (t.req_written && !t.headers_complete && now >= *t.req_written + limits.headers)
    return Error::New("net/http: timeout awaiting response headers");
  if (StallWatched(t) && now >= t.last_data + t.stall_limit)
    return Errorf("%w: no data for %d ms", ErrBodyStalled(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(t.stall_limit).count());
  return Error();
}

bool Client::Impl::LowSpeedWatched(const Transfer& t) {
  return t.low_window > Duration::zero() && t.headers_complete && !t.finished;
}

// Counts the time since the last call into the current window (only while
// the body is being waited for: Pump sets the mark on entry), and judges a
// window once it is full: too few bytes is a stall, enough starts the next.
Error Client::Impl::LowSpeedError(Transfer& t) {
  auto now = Clock::now();
  if (!LowSpeedWatched(t)) {
    t.window_mark = now;
    t.window_used = Duration::zero();
    t.window_got = 0;
    return Error();
  }
  if (t.window_mark) t.window_used += now - *t.window_mark;
  t.window_mark = now;
  if (t.window_used < t.low_window) return Error();
  if (t.window_got < t.low_bytes) {
    return Errorf("%w: %d bytes in %d ms", ErrBodyStalled(), t.window_got,
                  std::chrono::duration_cast<std::chrono::milliseconds>(t.window_used).count());
  }
  t.window_used = Duration::zero();
  t.window_got = 0;
  return Error();
}

bool Client::Impl::StallWatched(const Transfer& t) {
  return t.stall_limit > Duration::zero() && t.headers_complete && !t.finished;
}

std::optional<Clock::time_point> Client::Impl::NextDeadline(Transfer& t) {
  std::optional<Clock::time_point> d = t.ctx.Deadline();
  auto take = [&d](Clock::time_point x) {
    if (!d || x < *d) d = x;
  };
  if (t.overall_deadline) take(*t.overall_deadline);
  if (Pinned() && t.conn_start && !t.conn_done) take(*t.conn_start + limits.connect);
  if (t.tls_start && !t.tls_done) take(*t.tls_start + limits.tls);
  if (t.req_written && !t.headers_complete) take(*t.req_written + limits.headers);
  if (StallWatched(t)) take(t.last_data + t.stall_limit);
  if (LowSpeedWatched(t)) take(Clock::now() + (t.low_window - t.window_used));
  return d;
}

// Drives the transfer until the wanted state, the end of the hop, or a
// limit or cancellation (which aborts the hop).
void Client::Impl::Pump(Transfer& t, Until until) {
  // Time away from Pump is the reader's, not the server's.
  t.window_mark = Clock::now();
  // True once there is nothing more to wait for: the wanted state is
  // reached, or a limit has ended the hop.
  auto settled = [&] {
    if (t.finished) return true;
    if (until == Until::kHeaders && t.headers_complete) return true;
    if (until == Until::kData && t.available() > 0) return true;
    Error e = RequestLimitError(t);
    if (!e) e = PhaseLimitError(t);
    if (!e) e = LowSpeedError(t);
    if (!e) return false;
    Abort(t, e);
    return true;
  };
  // What libcurl had handed over when it was last told to read again, and
  // whether the last wait ended without an event.
  int64_t reread_at = -1;
  bool quiet = false;
  for (;;) {
    if (settled()) return;
    int running = 0;
    errbuf[0] = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Abort(t, Error::New(curl_multi_strerror(mc)));
    PollPhases(t);
    CollectDone(t);
    if (settled()) return;
    // Records that read-ahead took in wait in the TLS library, where libcurl
    // does not look: have it read again rather than wait for the socket,
    // which may stay quiet (at the end of a body, for good). Once a re-read
    // brings nothing, what is left is most likely the start of a record whose
    // rest is still on its way, so the socket is waited for; but only
    // briefly, and a wait that ends quiet is followed by one more re-read.
    const bool buffered = read_ahead && t.in_multi && !t.paused && tlsBuffered(easy);
    if (buffered && (t.taken != reread_at || quiet)) {
      reread_at = t.taken;
      quiet = false;
      // Resuming a transfer makes libcurl read its connection at once.
      curl_easy_pause(easy, CURLPAUSE_RECV);
      curl_easy_pause(easy, CURLPAUSE_CONT);
      continue;
    }
    int timeout_ms = 1000;
    if (auto d = NextDeadline(t)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count() + 1;
      timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    }
    int low_water = LowWaterFor(t, buffered);
    if (low_water > 1) timeout_ms = std::min(timeout_ms, kLowWaterWaitMs);
    if (buffered) timeout_ms = std::min(timeout_ms, kBufferedWaitMs);
    SetLowWater(t, low_water);
    int events = 0;
    curl_multi_poll(multi, nullptr, 0, timeout_ms, &events);
    quiet = events == 0;
    // libcurl reads while the socket looks readable: back to 1, so it
    // drains everything that has arrived.
    SetLowWater(t, 1);
  }
}

// The low-water mark worth waiting for: 1 unless a body streams into a
// sink over HTTP/1.1 or HTTP/2; never more than the body still owes, whose
// bytes on the wire (framed, encrypted) are at least as many, less what the
// TLS library may already hold when it holds some.
int Client::Impl::LowWaterFor(const Transfer& t, bool buffered) {
  if (!kReceiveLowWater || !t.sink || t.finished || !t.headers_complete || t.lowat_off) return 1;
  if (t.protocol != "HTTP/1.1" && t.protocol != "HTTP/2.0") return 1;
  int64_t left = t.sink_left;
  curl_off_t length = -1, got = 0;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
  if (length >= 0) left = std::min<int64_t>(left, length - got);
  if (buffered) left -= kTlsReadBuffer;
  return static_cast<int>(std::clamp<int64_t>(left, 1, kLowWater));
}

void Client::Impl::SetLowWater(Transfer& t, int bytes) {
  if (bytes == t.lowat) return;
  curl_socket_t sock = bytes > 1 ? TransferSocket() : t.lowat_sock;
  if (sock == CURL_SOCKET_BAD) return;
  if (!setReceiveLowWater(static_cast<uintptr_t>(sock), bytes)) {
    t.lowat_off = true;
    return;
  }
  t.lowat = bytes;
  t.lowat_sock = sock;
}

// The one socket the transfer waits to read from, if there is exactly one
// (libcurl reports it only for a finished transfer).
curl_socket_t Client::Impl::TransferSocket() {
  fd_set r, w, x;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&x);
  int maxfd = -1;
  if (curl_multi_fdset(multi, &r, &w, &x, &maxfd) != CURLM_OK) return CURL_SOCKET_BAD;
  curl_socket_t found = CURL_SOCKET_BAD;
  for (int fd = 0; fd <= maxfd; ++fd) {
    if (!FD_ISSET(fd, &r)) continue;
    if (found != CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
    found = static_cast<curl_socket_t>(fd);
  }
  return found;
}

// After a hop's data was consumed, let a paused transfer go on.
void Client::Impl::MaybeResume(Transfer& t) {
  if (t.paused && !t.finished && t.available() <= kBufferLow) {
    t.paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
}

}  // namespace velquist::probe
