// The pinned client on libcurl.
//
// Each Client owns one multi handle and one reused easy handle and drives
// them on the calling thread (curl_multi_perform / curl_multi_poll), so the
// phase limits are watchdogs of our own loop and another thread can cancel a
// request at once through curl_multi_wakeup. Redirects are followed by our own
// loop rather than by libcurl: libcurl would switch SNI and the certificate
// name to the redirect's host, while a pinned client must keep the site's.
#include "internal/probe/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/ca_trust.h"
#include "internal/probe/client_impl.h"
#include "internal/probe/client_rules.h"
#include "internal/probe/inet.h"
#include "internal/probe/ipaddr.h"
#include "internal/probe/peer_names.h"
#include "internal/probe/tls_reads.h"

namespace velquist::probe {

namespace {

constexpr int kMaxRedirects = 10;
// A redirect's body up to this size is read off so the connection stays usable.
constexpr int64_t kRedirectDrainMax = 2048;
constexpr long kIdleConnections = 16;

// A URL parse error: the input quoted, then what is wrong with it.
Error urlParseError(const std::string& url, const std::string& why) {
  return Error::New(Sprintf("parse %q: %s", RedactURL(url), why));
}

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// "Get", "Head": the operation word of a request error.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string s = lower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string curlURLGet(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

struct UrlHandle {
  CURLU* u = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(u); }
};

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

void slistAppend(Slist& l, const std::string& s) {
  curl_slist* n = curl_slist_append(l.get(), s.c_str());
  if (n) {
    (void)l.release();
    l.reset(n);
  }
}

}  // namespace

const Error& ErrBodyTooLong() {
  static const Error e = Error::New("response body longer than expected");
  return e;
}

const Error& ErrBodyStalled() {
  static const Error e = Error::New("response body stalled");
  return e;
}

std::pair<pinTarget, Error> parsePinTarget(const std::string& target_url, const std::string& edge_ip) {
  pinTarget t;
  auto [parts, perr] = ParseURL(target_url);
  if (perr) return {t, Errorf("解析地址: %w", perr)};
  if (parts.host.empty()) return {t, Error::New("地址缺少域名")};
  t.scheme = parts.scheme;
  t.host = parts.host;
  t.port = !parts.port.empty() ? parts.port : (t.scheme == "http" ? "80" : "443");
  if (!edge_ip.empty()) {
    std::optional<std::string> ip = canonicalIP(edge_ip);
    if (!ip) return {pinTarget{}, Error::New(Sprintf("无效入口地址 %q", edge_ip))};
    std::string addr = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    t.dial = addr + ":" + t.port;
    t.connect_to = "::" + t.dial;
  }
  return {t, Error()};
}

CURLM* Client::Impl::NewMulti() {
  CURLM* m = curl_multi_init();
  if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kIdleConnections);
  return m;
}

Error Client::Impl::Init() {
  multi = NewMulti();
  easy = curl_easy_init();
  if (!multi || !easy) return Error::New("curl: cannot create a transfer handle");
  CURL* e = easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.empty() ? nullptr : ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, ca_path.empty() ? nullptr : ca_path.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  long keepalive = Pinned() ? kKeepAliveSeconds : 15L;
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
  if (Pinned()) {
    // Backstop only: the watchdogs below end connect and handshake first.
    auto backstop = std::chrono::duration_cast<std::chrono::milliseconds>(
        limits.connect + limits.tls + std::chrono::seconds(1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
    slistAppend(connect_to, target.connect_to);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  ssl_ctx_hook = curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslCtx) == CURLE_OK;
  read_ahead = ssl_ctx_hook && tlsReadAheadUsable();
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  const bool prereq_hook = curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq) == CURLE_OK;
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  if (!altNamesHeld(ssl_ctx_hook, prereq_hook)) {
    return Error::New("curl: this libcurl cannot check certificates by subjectAltName");
  }
  return Error();
}

int Client::Impl::OnSockopt(void* p, curl_socket_t, curlsocktype purpose) {
  auto* self = static_cast<Impl*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || !self->cur) return CURL_SOCKOPT_OK;
  Transfer& t = *self->cur;
  if (!t.conn_start) t.conn_start = Clock::now();
  if (t.trace.connect_start) t.trace.connect_start();
  return CURL_SOCKOPT_OK;
}

// Called once per new TLS connection when TCP is up and the handshake is
// about to begin (and by PollPhases, without an SSL_CTX, where libcurl
// cannot call it).
CURLcode Client::Impl::OnSslCtx(CURL*, void* ssl_ctx, void* p) {
  auto* self = static_cast<Impl*>(p);
  if (ssl_ctx) {
    if (CURLcode rc = holdToAltNames(ssl_ctx, self->CertHost()); rc != CURLE_OK) return rc;
    if (self->read_ahead) tlsReadAhead(ssl_ctx);
  }
  if (!self->cur) return CURLE_OK;
  Transfer& t = *self->cur;
  if (t.conn_start && !t.conn_done) {
    t.conn_done = true;
    if (t.trace.connect_done) t.trace.connect_done(Error());
  }
  if (!t.tls_start) {
    t.tls_start = Clock::now();
    if (t.trace.tls_start) t.trace.tls_start();
  }
  return CURLE_OK;
}

// Called when a connection (new or reused) is ready and the request is about
// to go out on it; the TLS server name is always the target's host.
int Client::Impl::OnPrereq(void* p, char*, char*, int, int) {
  auto* self = static_cast<Impl*>(p);
  if (!self->cur) return CURL_PREREQFUNC_OK;
  Transfer& t = *self->cur;
  // A refused certificate fails the handshake's phase, as it does where the
  // TLS library refuses it itself.
  t.refused = checkAltNames(self->easy, self->CertHost());
  self->PollPhases(t);
  return t.refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t Client::Impl::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Impl*>(p);
  size_t len = size * n;
  if (!self->cur) return len;
  Transfer& t = *self->cur;
  t.taken += static_cast<int64_t>(len);
  if (t.headers_complete) return len;  // trailers
  std::string_view line(data, len);
  self->PollPhases(t);
  if (!t.saw_status) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": a new response (maybe after a 1xx).
    std::string_view v = trimSpace(line);
    size_t sp = v.find(' ');
    std::string_view ver = v.substr(0, sp);
    t.protocol = ver == "HTTP/2" ? "HTTP/2.0" : ver == "HTTP/3" ? "HTTP/3.0" : std::string(ver);
    t.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(v.substr(sp + 1, 3)).c_str());
    t.saw_status = true;
    t.headers.clear();
    if (!t.first_byte_fired && !isRedirectStatus(t.status)) self->FireFirstByte(t);
    return len;
  }
  if (trimSpace(line).empty()) {
    if (t.status >= 100 && t.status < 200 && t.status != 101) {
      t.saw_status = false;  // an interim response: the real one follows
      return len;
    }
    t.headers_complete = true;
    t.last_data = Clock::now();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().second += " ";
    t.headers.back().second += trimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers.emplace_back(CanonicalHeaderKey(trimSpace(line.substr(0, colon))),
                         std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

size_t Client::Impl::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Impl*>(p);
  size_t len = size * n;
  if (!self->cur) return len;
  Transfer& t = *self->cur;
  t.taken += static_cast<int64_t>(len);
  t.headers_complete = true;
  if (len > 0) {
    t.last_data = Clock::now();
    t.window_got += static_cast<int64_t>(len);
  }
  if (t.discard) return len;
  if (t.sink) {
    // A count other than len aborts the transfer.
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), t.sink_left));
    if (take > 0) {
      if (Error e = (*t.sink)(data, take)) {
        t.sink_err = e;
        return 0;
      }
      t.sunk += static_cast<int64_t>(take);
      t.sink_left -= static_cast<int64_t>(take);
    }
    if (take < len) {
      t.too_long = true;
      return 0;
    }
    return len;
  }
  if (len > 0 && t.available() >= kBufferHigh) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t.off > 0 && t.off >= t.buf.size() / 2) {
    t.buf.erase(0, t.off);
    t.off = 0;
  }
  t.buf.append(data, len);
  return len;
}

void Client::Impl::FireFirstByte(Transfer& t) {
  t.first_byte_fired = true;
  if (t.trace.first_byte) t.trace.first_byte();
}

// Phase progress that libcurl reports only through its timers.
void Client::Impl::PollPhases(Transfer& t) {
  if (t.https && !ssl_ctx_hook && t.conn_start && !t.conn_done) {
    curl_off_t c = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &c);
    if (c > 0) OnSslCtx(easy, nullptr, this);  // TCP is up: the handshake has begun
  }
  if (!t.https && t.conn_start && !t.conn_done) {
    curl_off_t c = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &c);
    if (c > 0) {
      t.conn_done = true;
      if (t.trace.connect_done) t.trace.connect_done(Error());
    }
  }
  if (t.tls_start && !t.tls_done) {
    curl_off_t a = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &a);
    if (a > 0) {
      t.tls_done = true;
      if (t.trace.tls_done) t.trace.tls_done(t.refused);
    }
  }
  if (!t.req_written) {
    curl_off_t w = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &w);
    if (w > 0) t.req_written = Clock::now();
  }
}

// Failure events for the phase that was under way when the hop failed.
void Client::Impl::FireFailedPhase(Transfer& t) {
  if (t.conn_start && !t.conn_done) {
    t.conn_done = true;
    if (t.trace.connect_done) t.trace.connect_done(t.err);
  } else if (t.tls_start && !t.tls_done) {
    t.tls_done = true;
    if (t.trace.tls_done) t.trace.tls_done(t.err);
  }
}

void Client::Impl::Detach(Transfer& t) {
  if (t.in_multi) {
    curl_multi_remove_handle(multi, easy);
    t.in_multi = false;
  }
}

// Ends the current hop with `err`; an unfinished transfer is aborted.
void Client::Impl::Abort(Transfer& t, Error err) {
  Detach(t);
  if (!t.finished) {
    t.finished = true;
    t.err = std::move(err);
    FireFailedPhase(t);
  }
}

Error Client::Impl::MapCurlError(const Transfer& t, CURLcode rc) {
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::string addr = Pinned() ? target.dial : "";
  if (addr.empty()) {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip) addr = urlHost(ip) + ":" + std::to_string(port);
  }
  switch (rc) {
    case CURLE_PARTIAL_FILE:
      return Errorf("%w: %s", ErrUnexpectedEOF(), detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New("dial tcp: lookup " + (t.tls_host.empty() ? target.host : t.tls_host) + ": " + detail);
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
      if (connectionRefused(os)) return Error::New("dial tcp " + addr + ": connect: connection refused");
      return Error::New("dial tcp " + addr + ": " + detail);
    }
    case CURLE_OUT_OF_MEMORY:
      // libcurl holds each header line in a buffer of CURL_MAX_HTTP_HEADER
      // bytes and reports a longer line as out of memory; say what it is,
      // as libcurl itself does for too many header bytes in all.
      if (!t.headers_complete) {
        return Error::New(Sprintf("Too large response headers: a header line over %d bytes",
                                  static_cast<int64_t>(CURL_MAX_HTTP_HEADER)));
      }
      return Error::New(detail);
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.tls_done && !t.conn_done) return Error::New("dial tcp " + addr + ": i/o timeout");
      if (!t.tls_done && t.tls_start) return Error::New("net/http: TLS handshake timeout");
      return Error::New(detail);
    default:
      return Error::New(detail);
  }
}

void Client::Impl::CollectDone(Transfer& t) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
    CURLcode rc = msg->data.result;
    PollPhases(t);
    Detach(t);
    t.finished = true;
    if (rc != CURLE_OK) {
      t.err = t.refused ? t.refused : MapCurlError(t, rc);
      FireFailedPhase(t);
    } else {
      t.headers_complete = true;
    }
  }
}

// Drops the current request: aborts its hop and forgets the cancel hook.
void Client::Impl::EndTransfer() {
  if (!cur) return;
  Detach(*cur);
  cur->ctx.RemoveOnCancel(cur->cancel_id);
  cur.reset();
  if (body) {
    body->closed = true;
    body->client = nullptr;
    body = nullptr;
  }
}

// Starts one hop: `logical` is what the request is for; the wire request
// goes to the target's host with the logical host in the Host header.
Error Client::Impl::StartHop(Transfer& t, CURLU* logical, const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string scheme = lower(curlURLGet(logical, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return Error::New(Sprintf("unsupported protocol scheme %q", scheme));
  std::string lhost = stripBrackets(curlURLGet(logical, CURLUPART_HOST));
  std::string lport = curlURLGet(logical, CURLUPART_PORT);
  if (lhost.empty()) return Error::New("http: no Host in request URL");

  UrlHandle phys;
  curl_url_cleanup(phys.u);
  phys.u = curl_url_dup(logical);
  curl_url_set(phys.u, CURLUPART_FRAGMENT, nullptr, 0);
  // Another host is another origin: its requests go to its own address,
  // resolved as any name is, under its own name for TLS and HTTP, so that
  // its certificate is the one checked. Only the site's own host is pinned
  // to the edge.
  const bool same_host = equalFold(lhost, target.host);
  t.tls_host = same_host ? target.host : lhost;
  std::string url = curlURLGet(phys.u, CURLUPART_URL);

  req_headers.reset();
  bool has_accept = false;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) continue;
    if (equalFold(k, "Accept")) has_accept = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    slistAppend(req_headers, v.empty() ? k + ";" : k + ": " + v);
  }
  if (!has_accept) slistAppend(req_headers, "Accept:");

  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, Pinned() && same_host ? connect_to.get() : nullptr);

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, req_headers.get());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && !method.empty()) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  t.ResetHop(scheme == "https");
  errbuf[0] = 0;
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  t.in_multi = true;
  return Error();
}

Response Client::Impl::MakeResponse(Transfer& t, const std::string& method) {
  Response r;
  r.StatusCode = t.status;
  r.Protocol = t.protocol;
  for (auto& [k, v] : t.headers) r.Headers[k].push_back(v);
  curl_off_t cl = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (method == "HEAD") {
    cl = parseContentLength(HeaderGet(r.Headers, "Content-Length"));
  } else if ((t.status >= 100 && t.status < 200) || t.status == 204 || t.status == 304) {
    cl = 0;
  }
  r.ContentLength = cl;
  return r;
}

// Reads off a small redirect body so its connection can be reused;
// anything larger or slower is dropped with the connection.
void Client::Impl::DrainRedirect(Transfer& t) {
  curl_off_t cl = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (!t.finished && cl >= 0 && cl <= kRedirectDrainMax) {
    t.discard = true;
    Pump(t, Until::kEnd);
  }
  Detach(t);
}

std::pair<Response, Error> Client::Impl::Do(const Context& ctx, const Request& req) {
  if (cur) EndTransfer();
  ++gen;
  cur = std::make_unique<Transfer>();
  Transfer& tr = *cur;
  tr.ctx = ctx;
  tr.trace = req.trace;
  tr.start = Clock::now();
  if (const Duration limit = req.overall_limit > Duration::zero() ? req.overall_limit : overall; limit > Duration::zero()) {
    tr.overall_deadline = tr.start + limit;
  }
  tr.stall_limit = req.stall_limit;
  tr.low_window = req.low_speed_window;
  tr.low_bytes = req.low_speed_bytes;
  {
    auto flag = tr.canceled;
    CURLM* m = multi;
    tr.cancel_id = ctx.OnCancel([flag, m] {
      flag->store(true, std::memory_order_release);
      curl_multi_wakeup(m);
    });
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  auto headers = req.headers;
  UrlHandle logical;
  std::string url_text = req.url;
  auto fail = [&](Error e) -> std::pair<Response, Error> {
    EndTransfer();
    return {Response{}, Errorf("%s %q: %w", opName(method), RedactURL(url_text), e)};
  };
  if (CURLUcode rc = curl_url_set(logical.u, CURLUPART_URL, req.url.c_str(), kUrlFlags); rc != CURLUE_OK)
    return fail(urlParseError(req.url, curl_url_strerror(rc)));
  std::string first_host = stripBrackets(curlURLGet(logical.u, CURLUPART_HOST));

  for (int redirects = 0;; ++redirects) {
    if (Error e = RequestLimitError(tr)) return fail(e);
    if (Error e = StartHop(tr, logical.u, method, headers)) return fail(e);
    Pump(tr, Until::kHeaders);
    // A failure after the headers belongs to the body and shows when it is read.
    if (!tr.headers_complete) return fail(tr.err ? tr.err : Error::New("no response"));

    std::string loc = isRedirectStatus(tr.status) ? [&] {
      for (auto& [k, v] : tr.headers)
        if (k == "Location") return v;
      return std::string();
    }() : std::string();
    if (loc.empty()) {
      // libcurl takes "+5", "5x" or an overflowing number as a length, or as
      // none; a body whose length is in doubt is not read at all.
      std::vector<std::string> lengths;
      for (auto& [k, v] : tr.headers)
        if (k == "Content-Length") lengths.push_back(v);
      if (Error e = checkContentLength(lengths)) return fail(e);
      if (!tr.first_byte_fired) FireFirstByte(tr);
      Response r = MakeResponse(tr, method);
      auto b = std::make_unique<Body::Impl>();
      b->client = this;
      b->gen = gen;
      body = b.get();
      r.body.impl_ = std::move(b);
      return {std::move(r), Error()};
    }

    std::string prev = curlURLGet(logical.u, CURLUPART_URL);
    CURLUcode rc = curl_url_set(logical.u, CURLUPART_URL, loc.c_str(), kUrlFlags);
    if (rc != CURLUE_OK) {
      return fail(Error::New(Sprintf("failed to parse Location header %q: %s", RedactURL(loc), curl_url_strerror(rc))));
    }
    // Refused while the error still names the request that got the redirect,
    // and before anything is sent to the new address.
    std::string next = curlURLGet(logical.u, CURLUPART_URL);
    if (Error e = checkRedirectTarget(next)) return fail(e);
    url_text = next;
    if (redirects == kMaxRedirects) return fail(Error::New("stopped after 10 redirects"));
    DrainRedirect(tr);

    if ((tr.status == 301 || tr.status == 302 || tr.status == 303) && method != "GET" && method != "HEAD")
      method = "GET";
    std::string next_host = stripBrackets(curlURLGet(logical.u, CURLUPART_HOST));
    std::erase_if(headers, [&](const auto& h) {
      return equalFold(h.first, "Referer") ||
             (!sameOrSubdomain(first_host, next_host) && isSensitiveHeader(h.first));
    });
    // The previous address, as a browser would send it (the next one is
    // https, so it never leaks into cleartext).
    UrlHandle ref;
    curl_url_set(ref.u, CURLUPART_URL, prev.c_str(), kUrlFlags);
    curl_url_set(ref.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(ref.u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(ref.u, CURLUPART_FRAGMENT, nullptr, 0);
    headers.emplace_back("Referer", curlURLGet(ref.u, CURLUPART_URL));
  }
}

// --- Body ---

Body::Body() = default;
Body::~Body() { Close(); }
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

std::pair<size_t, Error> Body::Read(char* buf, size_t n) {
  if (!impl_) return {0, ErrEOF()};
  Client::Impl* c = impl_->client;
  if (impl_->closed || !c || c->gen != impl_->gen || !c->cur)
    return {0, Error::New("http: read on closed response body")};
  Transfer& t = *c->cur;
  if (n == 0) return {0, Error()};
  if (!t.finished) {
    if (Error e = c->RequestLimitError(t)) {
      // What is buffered is not handed out any more: the request is over.
      c->Abort(t, e);
      t.buf.clear();
      t.off = 0;
    }
  }
  if (t.available() == 0 && !t.finished) {
    // Time the caller spent away from the body is not a stall of the server.
    t.last_data = std::max(t.last_data, Clock::now());
    c->Pump(t, Client::Impl::Until::kData);
  }
  if (t.available() > 0) {
    size_t k = std::min(n, t.available());
    std::memcpy(buf, t.buf.data() + t.off, k);
    t.off += k;
    if (t.off == t.buf.size()) {
      t.buf.clear();
      t.off = 0;
    }
    c->MaybeResume(t);
    return {k, Error()};
  }
  Error err = t.err ? t.err : ErrEOF();
  // The transfer is over: its connection is back in the pool (or closed).
  c->Detach(t);
  return {0, err};
}

std::pair<int64_t, Error> Body::WriteTo(const std::function<Error(const char*, size_t)>& sink, int64_t limit) {
  if (!impl_) return {0, Error()};
  Client::Impl* c = impl_->client;
  if (impl_->closed || !c || c->gen != impl_->gen || !c->cur)
    return {0, Error::New("http: read on closed response body")};
  Transfer& t = *c->cur;
  if (!t.finished) {
    if (Error e = c->RequestLimitError(t)) {
      c->Abort(t, e);
      t.buf.clear();
      t.off = 0;
    }
  }
  // What arrived with the headers, or before, waits in the buffer.
  int64_t passed = 0;
  if (t.available() > 0) {
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(t.available()), limit));
    if (take > 0) {
      if (Error e = sink(t.buf.data() + t.off, take)) {
        c->Abort(t, e);
        return {0, e};
      }
      passed = static_cast<int64_t>(take);
    }
    bool beyond = t.available() > take;
    t.buf.clear();
    t.off = 0;
    if (beyond) {
      c->Abort(t, ErrBodyTooLong());
      return {passed, ErrBodyTooLong()};
    }
  }
  if (!t.finished) {
    t.sink = &sink;
    t.sink_left = limit - passed;
    t.sunk = 0;
    t.too_long = false;
    t.sink_err = Error();
    t.last_data = std::max(t.last_data, Clock::now());
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(c->easy, CURLPAUSE_CONT);  // may deliver into the sink at once
    }
    c->Pump(t, Client::Impl::Until::kEnd);
    t.sink = nullptr;
    passed += t.sunk;
  }
  c->Detach(t);
  if (t.sink_err) return {passed, t.sink_err};
  if (t.too_long) return {passed, ErrBodyTooLong()};
  return {passed, t.err};
}

Error Body::Close() {
  if (!impl_ || impl_->closed) return Error();
  impl_->closed = true;
  Client::Impl* c = impl_->client;
  if (c && c->gen == impl_->gen && c->body == impl_.get()) {
    c->body = nullptr;
    c->EndTransfer();
  }
  impl_->client = nullptr;
  return Error();
}

// --- Client ---

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::pair<Response, Error> Client::Do(const Context& ctx, const Request& req) { return impl_->Do(ctx, req); }

void Client::CloseIdleConnections() {
  // Replacing the multi handle closes its connection cache. A request still
  // in flight keeps its connection; its pool goes when it is done.
  if (!impl_ || (impl_->cur && impl_->cur->in_multi)) return;
  if (impl_->cur) {
    // A finished transfer whose body is still being read needs no wake-ups
    // any more, and the hook must not outlive the multi handle it names.
    impl_->cur->ctx.RemoveOnCancel(impl_->cur->cancel_id);
    impl_->cur->cancel_id = 0;
  }
  CURLM* m = impl_->NewMulti();
  if (!m) return;
  curl_multi_cleanup(impl_->multi);
  impl_->multi = m;
}

std::pair<std::unique_ptr<Client>, Error> newClientWithLimits(const std::string& target_url,
                                                              const std::string& edge_ip,
                                                              Duration overall_limit,
                                                              const clientLimits& limits) {
  auto [target, err] = parsePinTarget(target_url, edge_ip);
  if (err) return {nullptr, err};
  std::unique_ptr<Client> c(new Client());
  Client::Impl& im = *c->impl_;
  im.target = std::move(target);
  im.overall = overall_limit;
  im.limits = limits;
  caTrust trust = caTrustFromEnv();
  im.ca_file = std::move(trust.file);
  im.ca_path = std::move(trust.dir);
  if (Error e = im.Init()) return {nullptr, e};
  return {std::move(c), Error()};
}

std::pair<std::unique_ptr<Client>, Error> NewClient(const std::string& target_url, const std::string& edge_ip,
                                                    Duration overall_limit) {
  return newClientWithLimits(target_url, edge_ip, overall_limit, clientLimits{});
}

}  // namespace velquist::probe
