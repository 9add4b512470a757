// The bulk reader: a pinned connection of our own for the bodies of GETs,
// where the general client (libcurl) costs the most per byte. libcurl takes
// one TLS record per read and asks the socket again after each, a system
// call per 16 KiB; this reader wakes when the socket is readable, reads it
// until it is empty, decrypts every record that came and hands the body to
// the sink straight from its buffer. HTTP/2 or HTTP/1.1, as the server picks
// by ALPN; TLS 1.2 or later through OpenSSL, with the general client's
// certificate rules (its CA settings, the host's name in a subjectAltName).
//
// It takes only what the download and the probes ask for: GETs of the
// client's own site, answered without a redirect, with a body framed by its
// length or by the stream's end. Anything else is left to the general
// client (ErrBulkUnsupported).
//
// Several requests may be in flight on one connection: HTTP/2 streams, or
// HTTP/1.1 requests pipelined once the connection has shown it is kept
// alive. A further connection of the same edge resumes the TLS session of
// an earlier one (bulkShared), so it costs a round trip less.
#ifndef VELQUIST_PROBE_BULK_H_
#define VELQUIST_PROBE_BULK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/client.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

// The final response's head.
struct bulkResponse {
  int StatusCode = 0;
  std::string Protocol;        // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  HeaderMap Headers;           // canonical names, values in arrival order
  int64_t ContentLength = -1;  // declared body length, -1 when unknown
};

// The request is one for the general client: not a GET of the client's
// site, or answered by a redirect (3xx), or a body framed another way than
// by its length or its end (chunked). Nothing went to the sink.
const Error& ErrBulkUnsupported();  // "not for the bulk reader"

// What the bulk clients of one edge share: the TLS settings, and the
// session that a new connection resumes.
class bulkShared;

class bulkClient {
 public:
  // A request started on the client (Start); 0 is none.
  using Stream = uint64_t;

  ~bulkClient();
  bulkClient(const bulkClient&) = delete;
  bulkClient& operator=(const bulkClient&) = delete;

  // Sends `req` (a GET; its url of the client's site) on the client's
  // connection, opening one when it has none that can take it, and waits for
  // the final response's head, which `check` sees: an error from it ends the
  // body unread and is returned. Then the body goes to `sink` as it arrives,
  // at most `limit` bytes in all. Returns the bytes the sink took, and: ok at
  // the end of the body; ErrBodyTooLong() when it holds more than `limit`;
  // the sink's error; ErrBulkUnsupported(); or the transport's error, with
  // the general client's texts for its phase limits, stalls (ErrBodyStalled()
  // wrapped), a body shorter than declared (ErrUnexpectedEOF() wrapped) and
  // the end of `ctx`. req.stall_limit and the low-speed rule hold as for the
  // general client; req.trace's hooks fire as they would there (connect and
  // TLS only for the request that opened the connection). A request on a
  // kept connection that the server had closed is sent once more on a new
  // one. `room`, when set, offers free space of the sink's own (never
  // empty): an HTTP/1.1 body is then decrypted straight into it, and `sink`
  // gets a pointer into that space.
  std::pair<int64_t, Error> Get(const Context& ctx, const Request& req,
                                const std::function<Error(const bulkResponse&)>& check,
                                const std::function<Error(const char*, size_t)>& sink, int64_t limit,
                                const std::function<std::pair<char*, size_t>()>& room = {});

  // Get in two steps: Start sends the request behind those in flight (on
  // HTTP/1.1 only once the connection has said it stays open; until then it
  // waits for the answer before it) and returns at once; Finish drives the
  // connection until that request has ended and returns what Get would.
  // Whoever drives the connection serves every request in flight on it, so
  // `check` and `sink` (copied here; what they refer to must stay) may run
  // inside another request's Finish, and from inside a check or sink a next
  // request may be started. Every started request is finished or dropped.
  Stream Start(const Context& ctx, const Request& req, std::function<Error(const bulkResponse&)> check,
               std::function<Error(const char*, size_t)> sink, int64_t limit,
               std::function<std::pair<char*, size_t>()> room = {});
  std::pair<int64_t, Error> Finish(Stream s);
  // Ends a started request without waiting: nothing more reaches its check
  // or sink (an HTTP/1.1 connection whose answer to it has begun or is
  // still due is closed, the requests behind it sent again).
  void Drop(Stream s);
  // From now on `ctx` bounds the started request `s` in place of the one it
  // was started under (its taker's, when one thread starts it for another).
  void Rebind(Stream s, const Context& ctx);

  // Requests started and not yet finished or dropped.
  size_t Pending() const;
  // Whether the client holds an open connection that may take a request.
  bool Connected();
  // The shortest round trip its connections have measured (the TCP
  // handshake and the kernel's estimate); zero before any.
  Duration RoundTrip() const;
  // For a further client of the same edge.
  std::shared_ptr<bulkShared> Shared() const;

 private:
  friend std::pair<std::unique_ptr<bulkClient>, Error> newBulkClient(const std::string&, const std::string&,
                                                                     const clientLimits&,
                                                                     std::shared_ptr<bulkShared>);
  bulkClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bulk client for `target_url` through `edge_ip`, with the general
// client's phase limits. No client and ok where there is no bulk path: no
// edge address, a URL that is not https, a platform whose TLS library is
// not OpenSSL, or CA settings that OpenSSL cannot load (the general client
// then says what is wrong with them). Errors as NewClient's. Nothing is
// dialled here. With `shared` (another client's of the same target and
// edge), its TLS settings and sessions are used.
std::pair<std::unique_ptr<bulkClient>, Error> newBulkClient(const std::string& target_url,
                                                            const std::string& edge_ip,
                                                            const clientLimits& limits,
                                                            std::shared_ptr<bulkShared> shared = nullptr);

// ---- HTTP/1.1 on the wire (bulk_http1.cc) ----

// A response head read off an HTTP/1.1 connection.
struct http1Head {
  bulkResponse resp;
  bool chunked = false;     // Transfer-Encoding other than identity
  bool keepAlive = true;    // the connection may carry the next request
};

// The largest response head taken, as libcurl's limit.
constexpr size_t kMaxResponseHead = 100 * 1024;

// Parses the response head at the start of `data`: the status line, header
// lines (continuation lines joined to the line before, as the general client
// does) and the empty line after them; lines end in CRLF or LF. Returns the
// bytes the head takes and ok; 0 and ok while it is incomplete; or an
// error for a malformed head, one larger than kMaxResponseHead, or two
// different Content-Length values. A 1xx head parses as any other: the
// caller skips it.
std::pair<size_t, Error> parseHttp1Head(std::string_view data, http1Head* out);

// The request-target of an absolute URL: its path and query as written
// (with "/" for none), without the fragment.
std::string requestTarget(std::string_view url);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_BULK_H_
