// What the two halves of the pinned client share: the state of one request
// (Transfer) and the client's libcurl handles (Client::Impl). client.cc sets
// requests up, follows redirects and hands out bodies; transfer.cc drives a
// transfer: its waits, its time limits and the receive low-water mark.
#ifndef VELQUIST_PROBE_CLIENT_IMPL_H_
#define VELQUIST_PROBE_CLIENT_IMPL_H_

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/probe/client.h"

namespace velquist::probe {

// A body holds at most about this much unread data before the transfer is
// paused; reading below half of it resumes the transfer.
constexpr size_t kBufferHigh = 256 * 1024;
constexpr size_t kBufferLow = kBufferHigh / 2;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One request from Do until its body is finished: the current hop's state,
// the body buffer, and the request-wide limits.
struct Transfer {
  Context ctx;
  ClientTrace trace;
  Clock::time_point start;
  std::optional<Clock::time_point> overall_deadline;
  Duration stall_limit{0};
  Clock::time_point last_data;  // last body byte, or the start of a wait for one
  Duration low_window{0};
  int64_t low_bytes = 0;
  Duration window_used{0};      // waiting time in the current low-speed window
  int64_t window_got = 0;       // body bytes in it
  std::optional<Clock::time_point> window_mark;  // the waiting time is counted up to here
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
  uint64_t cancel_id = 0;

  // The current hop.
  std::string tls_host;  // the host its connection's certificate must name
  bool https = false;
  bool in_multi = false;
  bool finished = false;
  Error err;
  Error refused;  // the connection's certificate, refused before the request went out
  std::optional<Clock::time_point> conn_start;
  bool conn_done = false;
  std::optional<Clock::time_point> tls_start;
  bool tls_done = false;
  std::optional<Clock::time_point> req_written;
  bool headers_complete = false;
  bool saw_status = false;
  bool first_byte_fired = false;
  int status = 0;
  std::string protocol;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool discard = false;
  int64_t taken = 0;  // bytes libcurl has handed over (header lines and body), this request

  // While a WriteTo runs: where the body goes instead of `buf`.
  const std::function<Error(const char*, size_t)>* sink = nullptr;
  int64_t sink_left = 0;  // bytes the sink may still take
  int64_t sunk = 0;       // bytes the sink took
  bool too_long = false;  // the body went on past the sink's limit
  Error sink_err;
  int lowat = 1;           // the socket's receive low-water mark, raised only during our waits
  curl_socket_t lowat_sock = CURL_SOCKET_BAD;
  bool lowat_off = false;  // the platform refused it

  size_t available() const { return buf.size() - off; }

  void ResetHop(bool is_https) {
    https = is_https;
    finished = false;
    err = Error();
    refused = Error();
    conn_start.reset();
    conn_done = false;
    tls_start.reset();
    tls_done = false;
    req_written.reset();
    headers_complete = false;
    saw_status = false;
    first_byte_fired = false;
    status = 0;
    protocol.clear();
    headers.clear();
    buf.clear();
    off = 0;
    paused = false;
    discard = false;
  }
};

struct Body::Impl {
  Client::Impl* client = nullptr;
  uint64_t gen = 0;
  bool closed = false;
};

struct Client::Impl {
  pinTarget target;
  Duration overall{0};
  clientLimits limits;
  std::string ca_file;  // empty: the TLS library's own store
  std::string ca_path;  // empty: none
  // False when the TLS library cannot call OnSslCtx (Schannel): the
  // handshake's start is then read from the transfer's connect time.
  bool ssl_ctx_hook = false;
  bool read_ahead = false;  // new TLS connections read ahead (tls_reads.h)

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist connect_to;
  Slist req_headers;

  std::unique_ptr<Transfer> cur;  // the request under way, if any
  uint64_t gen = 0;
  Body::Impl* body = nullptr;

  ~Impl() {
    EndTransfer();
    if (body) body->client = nullptr;
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  bool Pinned() const { return !target.dial.empty(); }
  // The host the current hop's certificate must name.
  const std::string& CertHost() const { return cur && !cur->tls_host.empty() ? cur->tls_host : target.host; }

  CURLM* NewMulti();

  Error Init();

  // --- libcurl callbacks (run inside curl_multi_perform on our thread) ---

  static int OnSockopt(void* p, curl_socket_t, curlsocktype purpose);

  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* p);

  static int OnPrereq(void* p, char*, char*, int, int);

  static size_t OnHeader(char* data, size_t size, size_t n, void* p);

  static size_t OnWrite(char* data, size_t size, size_t n, void* p);

  void FireFirstByte(Transfer& t);

  void PollPhases(Transfer& t);

  // --- the loop (transfer.cc): waits, limits, the low-water mark ---

  Error RequestLimitError(Transfer& t);

  Error PhaseLimitError(Transfer& t);

  static bool StallWatched(const Transfer& t);
  static bool LowSpeedWatched(const Transfer& t);
  Error LowSpeedError(Transfer& t);

  std::optional<Clock::time_point> NextDeadline(Transfer& t);

  void FireFailedPhase(Transfer& t);

  void Detach(Transfer& t);

  void Abort(Transfer& t, Error err);

  Error MapCurlError(const Transfer& t, CURLcode rc);

  void CollectDone(Transfer& t);

  enum class Until { kHeaders, kData, kEnd };

  void Pump(Transfer& t, Until until);

  int LowWaterFor(const Transfer& t, bool buffered);

  void SetLowWater(Transfer& t, int bytes);

  curl_socket_t TransferSocket();

  void MaybeResume(Transfer& t);

  void EndTransfer();

  Error StartHop(Transfer& t, CURLU* logical, const std::string& method,
                 const std::vector<std::pair<std::string, std::string>>& headers);

  Response MakeResponse(Transfer& t, const std::string& method);

  void DrainRedirect(Transfer& t);

  std::pair<Response, Error> Do(const Context& ctx, const Request& req);
};

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CLIENT_IMPL_H_
