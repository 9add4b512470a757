// The pinned edge client.
//
// A Client sends HTTP/1.1 or HTTP/2 requests (by ALPN) for one target URL's
// site. With an edge address, every TCP connection goes to that address and
// the URL's port, redirects included, while the request line, Host, TLS SNI
// and certificate check keep the site's host name. Certificates are always
// verified. A Client is used by one thread at a time; different Clients are
// independent.
#ifndef VELQUIST_PROBE_CLIENT_H_
#define VELQUIST_PROBE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

// Connection events of one request. Hooks may be empty. They run on the
// thread that drives the request (Do or Body::Read). A hook for an event that
// fails gets that error; a reused connection fires no connect or TLS events.
struct ClientTrace {
  std::function<void()> connect_start;
  std::function<void(const Error&)> connect_done;
  std::function<void()> tls_start;
  std::function<void(const Error&)> tls_done;
  std::function<void()> first_byte;  // first byte of the final response
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra request headers in order, e.g. {"Range", "bytes=0-65535"},
  // {"Accept-Encoding", "identity"}.
  std::vector<std::pair<std::string, std::string>> headers;
  ClientTrace trace;
  // Once the response headers are in, a body that delivers no byte for this
  // long while it is being read fails with ErrBodyStalled(). 0: no limit.
  Duration stall_limit{0};
  // Once the response headers are in, a body that delivers fewer than
  // low_speed_bytes in low_speed_window of reading fails with
  // ErrBodyStalled() too: a trickle is as useless as silence. The window
  // counts only time spent waiting for the body, not time the reader spent
  // away from it. A zero window: no such rule.
  Duration low_speed_window{0};
  int64_t low_speed_bytes = 0;
  // Bounds this request from its start to the end of its body in place of
  // the client's own overall limit; 0: the client's.
  Duration overall_limit{0};
};

// Wrapped by the error of a body that stopped delivering data.
const Error& ErrBodyStalled();  // "response body stalled"
// A body that held more than the reader's limit (WriteTo).
const Error& ErrBodyTooLong();  // "response body longer than expected"

class Client;
struct clientLimits;

// The body of a response: read it in blocks, close it when done. Destroying
// an open Body closes it. Only valid while its Client is alive.
class Body {
 public:
  Body();
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;

  // Reads up to `n` bytes into `buf`. Returns the count read (> 0) and ok;
  // or 0 and ErrEOF() at the end of the body; or 0 and the transport error
  // (time limit, cancellation, connection reset, a body shorter than its
  // declared length as ErrUnexpectedEOF() wrapped, ...). Blocks until data
  // arrives, the body ends or the request's context ends.
  std::pair<size_t, Error> Read(char* buf, size_t n);
  // Hands the body to `sink` as it arrives, without buffering it, until the
  // body ends, the sink fails or the transfer does. The sink gets at most
  // `limit` bytes in all; a body that goes on beyond them is ended. Returns
  // the bytes the sink took and: ok at the end of the body; ErrBodyTooLong();
  // the sink's error; or the transport error, as Read would. The body is
  // finished afterwards.
  std::pair<int64_t, Error> WriteTo(const std::function<Error(const char*, size_t)>& sink, int64_t limit);
  // Ends the transfer; an unread rest is dropped (an HTTP/1.1 connection is
  // then closed, an HTTP/2 stream reset). Returns an error only if closing
  // itself failed.
  Error Close();

 private:
  friend class Client;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int StatusCode = 0;
  std::string Protocol;       // "HTTP/1.1", "HTTP/2.0" (or "HTTP/1.0")
  HeaderMap Headers;          // canonical names, values in arrival order
  int64_t ContentLength = -1; // declared body length, -1 when unknown
  Body body;
};

class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request under `ctx` (and the client's overall time limit) and
  // waits for the final response's headers, following at most 10 redirects.
  // On error no response is returned. The returned body must be read or
  // closed before the next Do on this client (Do closes one still open).
  std::pair<Response, Error> Do(const Context& ctx, const Request& req);

  // Closes the pooled connections that are not in use. Does nothing while a
  // body is still being received: call it between requests.
  void CloseIdleConnections();

 private:
  friend std::pair<std::unique_ptr<Client>, Error> NewClient(const std::string&, const std::string&,
                                                             Duration);
  friend std::pair<std::unique_ptr<Client>, Error> newClientWithLimits(const std::string&,
                                                                       const std::string&, Duration,
                                                                       const clientLimits&);
  friend class Body;
  Client();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a pinned client for `target_url` (its host and port are taken once,
// here). `edge_ip` empty means no pinning (DNS decides). `overall_limit` bounds
// each request from its start to the end of reading its body; 0 means none.
// Errors: "解析地址: %w", "地址缺少域名", "无效入口地址 %q" (checked in that order).
// Nothing is dialled here.
std::pair<std::unique_ptr<Client>, Error> NewClient(const std::string& target_url,
                                                    const std::string& edge_ip,
                                                    Duration overall_limit);

// Where a client's connections go, worked out once from the target URL and
// the edge address.
struct pinTarget {
  std::string scheme;      // lower case; empty for a scheme-less "//host" URL
  std::string host;        // without port and IPv6 brackets; the TLS server name
  std::string port;        // the URL's port, else "80" for "http" and "443" otherwise
  std::string dial;        // "IP:port" or "[IPv6]:port"; empty without an edge address
  std::string connect_to;  // libcurl CONNECT_TO entry for `dial`; empty without an edge
};

// The checks and pinning arithmetic of NewClient, without building anything;
// same errors, same order.
std::pair<pinTarget, Error> parsePinTarget(const std::string& target_url,
                                           const std::string& edge_ip);

// Phase time limits of every client. NewClient uses these defaults.
struct clientLimits {
  Duration connect = std::chrono::seconds(5);   // TCP connect (pinned dial only)
  Duration tls = std::chrono::seconds(5);       // TLS handshake
  Duration headers = std::chrono::seconds(10);  // request written -> response headers
};

// NewClient with other phase limits, so tests need not wait for the defaults.
std::pair<std::unique_ptr<Client>, Error> newClientWithLimits(const std::string& target_url,
                                                              const std::string& edge_ip,
                                                              Duration overall_limit,
                                                              const clientLimits& limits);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CLIENT_H_
