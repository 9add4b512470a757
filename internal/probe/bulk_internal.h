// What the halves of the bulk reader share: one request's exchange, which
// the protocol halves report into, and the HTTP/2 session (bulk_h2.cc)
// that bulk.cc drives over its TLS connection.
#ifndef VELQUIST_PROBE_BULK_INTERNAL_H_
#define VELQUIST_PROBE_BULK_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/bulk.h"

namespace velquist::probe {

// A response head past kMaxResponseHead, in either protocol.
const Error& errHeadTooLarge();  // "Too large response headers: more than 102400 bytes"

// One request from its start to the end of its body. Several may be in
// flight on one connection: streams of an HTTP/2 session, or requests
// pipelined on an HTTP/1.1 connection, answered in order.
struct bulkExchange {
  uint64_t id = 0;
  Context ctx;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  ClientTrace trace;
  std::function<Error(const bulkResponse&)> check;
  std::function<Error(const char*, size_t)> sink;
  std::function<std::pair<char*, size_t>()> room;  // see bulkClient::Get; may be empty
  int64_t limit = 0;
  Duration stallLimit{0};
  Duration lowWindow{0};
  int64_t lowBytes = 0;
  uint64_t cancelHook = 0;

  bulkResponse resp;
  bool responded = false;  // some of the response arrived: it may not be sent again
  bool headDone = false;   // the final head arrived and passed the check
  bool finished = false;   // over, with `err` or ok
  bool retry = false;      // the server took nothing of it: it may go on a new connection
  Error err;
  int64_t got = 0;         // body bytes received
  int64_t sunk = 0;        // body bytes the sink took
  size_t headBytes = 0;    // header bytes received (HTTP/2), for the head's limit
  Clock::time_point lastData;  // the last body byte, or the head
  int64_t windowGot = 0;       // body bytes in the current low-speed window
  Duration windowUsed{0};      // time spent waiting for the body in it

  // On the current connection.
  bool sent = false;       // its request is on the connection (queued to go out, or gone)
  bool behind = false;     // sent while another request was unanswered there
  bool dropped = false;    // its caller is gone: nothing more is reported into it
  bool firstByte = false;  // trace.first_byte has fired
  int tries = 0;           // connections it was sent on
  std::optional<Clock::time_point> headerDeadline;
  std::optional<Clock::time_point> overallDeadline;  // Request::overall_limit, from its start

  void Fail(Error e) {
    if (finished) return;
    err = std::move(e);
    finished = true;
  }
  // The first byte of its answer arrived.
  void Answering();
  // The final head: checked here. False when the exchange ended with it.
  bool Head(bulkResponse r);
  // Body bytes for the sink, within the limit; the exchange fails with the
  // sink's error or ErrBodyTooLong(). False once it has ended.
  bool Body(const char* data, size_t n);
  // The body ended where the protocol says it did.
  void End();
  // Back to unsent, for another connection.
  void Resend();
};

// An HTTP/2 client session over a byte stream: bulk.cc moves the bytes,
// this side frames them and routes each stream's frames to its exchange.
class h2Session {
 public:
  virtual ~h2Session() = default;
  // Queues a GET for `ex` as a stream of its own (the connection's preface
  // and settings go first). ErrBulkUnsupported() for headers HTTP/2 cannot
  // carry.
  virtual Error Submit(const std::string& authority, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers, bulkExchange* ex) = 0;
  // Takes bytes received; reports into the exchanges. An error is the
  // connection's: it is not used again.
  virtual Error Receive(const char* data, size_t n) = 0;
  // Appends the frames waiting to go out to `out`.
  virtual Error Send(std::string* out) = 0;
  // Forgets `ex`, ending its stream if it is open (its rest unread).
  virtual void Drop(bulkExchange* ex) = 0;
  // Whether a new request may go on this session (no GOAWAY, no error).
  virtual bool Open() const = 0;
};

std::unique_ptr<h2Session> newH2Session();

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_BULK_INTERNAL_H_
