#include "tools/edgefarm/farm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "tools/edgefarm/pacer.h"
#include "tools/edgefarm/response_plan.h"

namespace velquist::edgefarm {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Body bytes go out in slices this large, so pacing stays smooth and a stop
// is noticed between slices.
constexpr size_t kMaxSlice = 16 * 1024;
// A capped edge makes up for connections that woke up late by this much,
// so the total holds under load; more would let a pause turn into a burst.
constexpr std::chrono::milliseconds kCapBurst{50};
// Idle keep-alive connections are dropped after this long without a request.
constexpr int kIdleSeconds = 75;

// A blocking TLS connection on a socket, in the shape Beast's synchronous
// read algorithms expect.
class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      size_t n = 0;
      if (SSL_read_ex(ssl_, b.data(), b.size(), &n) == 1) return n;
      int e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      ec = e == SSL_ERROR_ZERO_RETURN ? error_code(net::error::eof) : error_code(net::error::connection_reset);
      return 0;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes everything; false when the connection failed.
  bool WriteAll(const char* data, size_t n) {
    while (n > 0) {
      size_t done = 0;
      if (SSL_write_ex(ssl_, data, n, &done) != 1) {
        ERR_clear_error();
        return false;
      }
      data += done;
      n -= done;
    }
    return true;
  }

 private:
  SSL* ssl_;
};

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on without ALPN
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Error SslError(const char* what) {
  char buf[256] = "unknown error";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("%s: %s", what, buf);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const char* Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// The head of a cleartext HTTP request on `fd` (as much as came of it).
std::string ReadCleartextHead(int fd) {
  std::string head;
  char buf[1024];
  while (head.size() < 16 * 1024 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// Answers a cleartext request with bytes that are no object's.
void AnswerCleartext(int fd) {
  static const std::string kBody = "cleartext answer: not the content\n";
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

class Farm::Log {
 public:
  explicit Log(FILE* f) : f_(f) {}
  ~Log() { std::fclose(f_); }
  void Write(nlohmann::json entry) {
    entry["time"] = UnixNow();
    // Header values are outside input: never let bad UTF-8 abort the server.
    std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mu_);
    std::fputs(line.c_str(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  FILE* f_;
};

struct Farm::Edge {
  EdgeSpec spec;
  int listen_fd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::vector<int64_t> matched;  // per fault: matching requests (connections for silent) so far; guarded by mu
  int64_t content_requests = 0;  // requests for an existing object so far; guarded by mu
  Pacer cap{0};                  // the edge's total rate, shared by its connections; guarded by mu
};

struct Farm::Conn {
  std::thread thread;
  std::atomic<bool> done{false};
};

Farm::Farm(ContentStore* store) : store_(store) {}

Farm::~Farm() { Stop(); }

Error Farm::Start(const FarmConfig& config) {
  if (config.edges.empty()) return Error::New("no edge addresses");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return Errorf("eventfd: %s", std::strerror(errno));

  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  if (ssl_ctx_ == nullptr) return SslError("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_alpn_select_cb(ssl_ctx_, AlpnSelect, nullptr);
  {
    BIO* bio = BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = cert != nullptr && SSL_CTX_use_certificate(ssl_ctx_, cert) == 1;
    X509_free(cert);
    if (!ok) return SslError("load certificate");
    bio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ok = key != nullptr && SSL_CTX_use_PrivateKey(ssl_ctx_, key) == 1 && SSL_CTX_check_private_key(ssl_ctx_) == 1;
    EVP_PKEY_free(key);
    if (!ok) return SslError("load private key");
  }

  FILE* f = std::fopen(config.log_path.c_str(), "ae");
  if (f == nullptr) return Errorf("open log %s: %s", config.log_path, std::strerror(errno));
  log_ = std::make_unique<Log>(f);

  // Binding every edge on one port: when the port was left to us and a later
  // edge finds it taken, start over with a new one.
  for (int attempt = 0;; attempt++) {
    int port = config.port;
    std::vector<std::unique_ptr<Edge>> edges;
    Error failure;
    for (const EdgeSpec& spec : config.edges) {
      auto e = std::make_unique<Edge>();
      e->spec = spec;
      e->matched.assign(spec.faults.size(), 0);
      e->cap = Pacer(spec.cap, kCapBurst);
      sockaddr_storage ss{};
      socklen_t len = 0;
      bool v6 = spec.addr.find(':') != std::string::npos;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, spec.addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, spec.addr.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        failure = Errorf("socket: %s", std::strerror(errno));
        break;
      }
      e->listen_fd = fd;
      edges.push_back(std::move(e));
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        failure = Errorf("bind %s port %d: %s", spec.addr, port, std::strerror(errno));
        break;
      }
      if (port == 0) {
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      }
    }
    if (!failure) {
      port_ = port;
      edges_ = std::move(edges);
      break;
    }
    for (auto& e : edges) ::close(e->listen_fd);
    if (config.port != 0 || attempt >= 20) return failure;
  }
  for (auto& e : edges_) {
    Edge* edge = e.get();
    edge->acceptor = std::thread([this, edge] { AcceptLoop(edge); });
  }
  return Error();
}

void Farm::Stop() {
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    // Wakes reads and writes blocked on live connections.
    for (auto& [id, fd] : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& e : edges_) {
    if (e->acceptor.joinable()) e->acceptor.join();
    ::close(e->listen_fd);
  }
  // Acceptors have ended, so the list no longer grows.
  for (auto& c : conns_) c->thread.join();
  conns_.clear();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  ssl_ctx_ = nullptr;
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
  log_.reset();
}

bool Farm::WaitStop(int64_t ms, int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!stopping_) {
    pollfd p[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLRDHUP, 0}};
    int timeout = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    int n = ::poll(p, fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return stopping_;
    if (fd >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return true;
}

void Farm::ReapFinished() {
  std::lock_guard<std::mutex> lock(conns_mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Farm::AcceptLoop(Edge* edge) {
  while (!stopping_) {
    pollfd p[2] = {{stop_fd_, POLLIN, 0}, {edge->listen_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0 || stopping_) return;
    if ((p[1].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(edge->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[INET6_ADDRSTRLEN] = "";
    int peer_port = 0;
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      peer_port = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      peer_port = ntohs(a->sin_port);
    }
    std::string peer = std::string(host) + ":" + std::to_string(peer_port);
    ReapFinished();
    std::lock_guard<std::mutex> lock(conns_mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    uint64_t id = next_conn_++;
    live_fds_[id] = fd;
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    conn->thread = std::thread([this, edge, fd, id, peer, c] {
      Serve(edge, fd, id, peer);
      {
        std::lock_guard<std::mutex> l(conns_mu_);
        live_fds_.erase(id);
        ::close(fd);
      }
      c->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

void Farm::Serve(Edge* edge, int fd, uint64_t id, std::string peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const EdgeSpec& spec = edge->spec;
  nlohmann::json conn_entry = {{"event", "conn"}, {"edge", spec.addr}, {"port", port_}, {"conn", id}, {"peer", peer}};
  bool silent = false;
  {
    std::lock_guard<std::mutex> lock(edge->mu);
    for (size_t i = 0; i < spec.faults.size(); i++) {
      const Fault& f = spec.faults[i];
      if (f.kind != FaultKind::kSilent) continue;
      int64_t seen = edge->matched[i]++;
      if (f.count < 0 || seen < f.count) silent = true;
    }
  }
  if (silent) {
    // A black hole: the connection is taken and then never answered, not
    // even the TLS handshake, until the client gives up or the farm stops.
    conn_entry["silent"] = true;
    log_->Write(conn_entry);
    WaitStop(-1, fd);
    return;
  }
  // A TLS client opens with a handshake record (0x16); anything else is a
  // client that was talked into cleartext. It is logged apart, so a test can
  // tell that one ever came, and never gets the content.
  unsigned char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first != 0x16) {
    // Logged before the answer, so a client holding it finds the line.
    std::string head = ReadCleartextHead(fd);
    log_->Write({{"event", "cleartext"}, {"edge", spec.addr}, {"port", port_}, {"conn", id}, {"peer", peer},
                 {"request", head.substr(0, head.find("\r\n"))}});
    AnswerCleartext(fd);
    return;
  }
  SSL* ssl = SSL_new(ssl_ctx_);
  if (ssl == nullptr) return;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_owner(ssl, SSL_free);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    char buf[256] = "handshake failed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    conn_entry["error"] = buf;
    // A client that refuses the certificate does so once the hello, and
    // the name in it, has arrived.
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) conn_entry["sni"] = sni;
    log_->Write(conn_entry);
    return;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string sni_text = sni ? sni : "";
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  conn_entry["sni"] = sni_text;
  conn_entry["alpn"] = std::string(reinterpret_cast<const char*>(alpn), alpn_len);
  conn_entry["tls"] = SSL_get_version(ssl);
  conn_entry["resumed"] = SSL_session_reused(ssl) == 1;
  log_->Write(conn_entry);

  TlsStream stream(ssl);
  boost::beast::flat_buffer buffer;
  std::vector<char> body(kMaxSlice);
  bool graceful = true;  // send close_notify at the end
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(32 * 1024);
    parser.body_limit(64 * 1024);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string method(req.method_string());
    Request request{.method = method,
                    .path = path,
                    .target = target,
                    .host = std::string(req[http::field::host]),
                    .keep_alive = req.keep_alive()};
    if (auto it = req.find(http::field::range); it != req.end()) request.range = std::string(it->value());
    if (auto it = req.find(http::field::if_range); it != req.end()) request.if_range = std::string(it->value());

    nlohmann::json entry = {{"event", "request"}, {"edge", spec.addr}, {"conn", id},
                            {"sni", sni_text},    {"host", std::string(req[http::field::host])},
                            {"method", method},  {"path", path},
                            {"target", target},  {"range", request.range.value_or("")}};
    if (request.if_range) entry["if_range"] = *request.if_range;
    if (auto ae = req[http::field::accept_encoding]; !ae.empty()) entry["accept_encoding"] = std::string(ae);
    if (auto au = req[http::field::authorization]; !au.empty()) entry["authorization"] = std::string(au);
    entry["received"] = UnixNow();

    // Faults that apply to this request, each counted against its limit.
    std::vector<const Fault*> applied;
    {
      std::lock_guard<std::mutex> lock(edge->mu);
      for (size_t i = 0; i < spec.faults.size(); i++) {
        const Fault& f = spec.faults[i];
        if (!FaultMatches(f, request)) continue;
        int64_t seen = edge->matched[i]++;
        if (f.count >= 0 && seen >= f.count) continue;
        applied.push_back(&f);
      }
    }
    nlohmann::json fault_names = nlohmann::json::array();
    bool stall = false;
    for (const Fault* f : applied) {
      fault_names.push_back(f->text);
      stall = stall || f->kind == FaultKind::kStall;
    }
    entry["faults"] = fault_names;

    if (stall) {
      entry["status"] = 0;
      entry["bytes_sent"] = 0;
      entry["stalled"] = true;
      log_->Write(entry);
      WaitStop(-1, fd);
      graceful = false;
      break;
    }
    if (spec.delay_ms > 0 && WaitStop(spec.delay_ms)) break;

    Content content;
    bool found = store_->Find(path, &content);
    if (found) {
      std::lock_guard<std::mutex> lock(edge->mu);
      int64_t seen = edge->content_requests++;
      if (spec.v2_after >= 0 && seen >= spec.v2_after) content = SecondVersion(content);
    }
    ResponsePlan plan = PlanResponse(spec, request, found ? &content : nullptr, applied);
    std::string headers;
    for (const auto& [name, value] : plan.headers) headers.append(name).append(": ").append(value).append("\r\n");
    std::string head_text = "HTTP/1.1 " + std::to_string(plan.status) + " " + Reason(plan.status) + "\r\n" +
                            "Date: " + HttpDate() + "\r\nServer: velquist-edgefarm\r\n" + headers + "\r\n";
    entry["status"] = plan.status;
    if (plan.stall_after) entry["stalled"] = true;
    if (plan.trickle_from >= 0) entry["trickle_from"] = plan.trickle_from;
    // The request's line is written before the last byte of its response
    // leaves, so a client holding a complete response finds it in the log.
    // A response that breaks off earlier is logged with the bytes it got.
    bool logged = false;
    auto log_once = [&](int64_t bytes) {
      if (logged) return;
      entry["bytes_sent"] = bytes;
      // Whether the client's next request had come before this answer's
      // end: one that asks before the answer ends keeps the pipe full.
      pollfd readable{fd, POLLIN, 0};
      entry["next_waiting"] = buffer.size() > 0 || SSL_pending(ssl) > 0 || ::poll(&readable, 1, 0) > 0;
      log_->Write(entry);
      logged = true;
    };
    if (plan.send == 0) log_once(0);
    bool ok = stream.WriteAll(head_text.data(), head_text.size());

    int64_t sent = 0;
    auto started = std::chrono::steady_clock::now();
    size_t slice = kMaxSlice;
    const int64_t rate = plan.rate >= 0 ? plan.rate : spec.rate;
    for (int64_t r : {rate, spec.cap}) {
      if (r > 0) slice = std::min(slice, static_cast<size_t>(std::clamp<int64_t>(r / 20, 1024, kMaxSlice)));
    }
    int64_t flip_at = plan.length / 2;
    while (ok && sent < plan.send && !stopping_) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slice), plan.send - sent));
      if (plan.trickle_from >= 0) {
        if (sent >= plan.trickle_from) {
          // One byte a second: the connection lives, the transfer does not.
          n = 1;
          if (WaitStop(1000, fd)) {
            ok = false;
            break;
          }
        } else {
          n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), plan.trickle_from - sent));
        }
      }
      // Bytes within the true body come from the content; any beyond it
      // (extra, overflow) continue the /gen pattern.
      size_t from_content = static_cast<size_t>(std::clamp<int64_t>(plan.length - sent, 0, static_cast<int64_t>(n)));
      if (!plan.is_content) {
        std::memcpy(body.data(), plan.text.data() + sent, from_content);
      } else if (from_content > 0 && !content.read(plan.first + sent, body.data(), from_content)) {
        ok = false;
        break;
      }
      for (size_t j = from_content; j < n; j++) body[j] = GenByte(sent + static_cast<int64_t>(j));
      if (plan.flip && flip_at >= sent && flip_at < sent + static_cast<int64_t>(n) && flip_at < plan.length) {
        body[static_cast<size_t>(flip_at - sent)] ^= 0x01;
      }
      if (const int64_t at = plan.flip_at - plan.first; plan.flip_at >= 0 && at >= sent && at < sent + static_cast<int64_t>(from_content)) {
        body[static_cast<size_t>(at - sent)] ^= 0x01;
      }
      if (rate > 0) {
        // Hold the average: the slice may leave only when the bytes before it
        // have had their time at the configured rate.
        auto due = started + std::chrono::microseconds(sent * 1000000 / rate);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && WaitStop(wait.count())) break;
      }
      if (spec.cap > 0) {
        // Booked only once the connection's own pace lets the slice go, so
        // a slow connection holds no share of the edge it does not use.
        Pacer::Clock::time_point due;
        {
          std::lock_guard<std::mutex> lock(edge->mu);
          due = edge->cap.Reserve(Pacer::Clock::now(), static_cast<int64_t>(n));
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Pacer::Clock::now());
        if (wait.count() > 0 && WaitStop(wait.count())) break;
      }
      if (sent + static_cast<int64_t>(n) == plan.send) log_once(plan.send);
      if (!stream.WriteAll(body.data(), n)) {
        ok = false;
        break;
      }
      sent += static_cast<int64_t>(n);
    }
    if (!logged) {
      if (!ok) entry["error"] = "response broke off";
      log_once(sent);
    } else if (sent < plan.send) {
      // Logged as complete just before the last write, which then failed.
      log_->Write({{"event", "error"}, {"edge", spec.addr}, {"conn", id}, {"path", path}, {"bytes_sent", sent},
                   {"error", "response broke off"}});
    }
    if (plan.stall_after && ok && !stopping_) {
      WaitStop(-1, fd);
      graceful = false;
      break;
    }
    if (!ok) {
      graceful = false;
      break;
    }
    if (plan.cut) {
      // No close_notify: the client must see a connection that broke off.
      graceful = false;
      break;
    }
    if (plan.close) break;
  }
  if (graceful && !stopping_) SSL_shutdown(ssl);
  ERR_clear_error();
  ::shutdown(fd, SHUT_WR);
}

}  // namespace velquist::edgefarm
