// What the halves of the bulk reader share: one request's exchange, which
// the protocol halves report into, and the HTTP/2 session (bulk_h2.cc)
// that bulk.cc drives over its TLS connection.
#ifndef VELQUIST_PROBE_BULK_INTERNAL_H_
#define VELQUIST_PROBE_BULK_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/bulk.h"

namespace velquist::probe {

// A response head past kMaxResponseHead, in either protocol.
const Error& errHeadTooLarge();  // "Too large response headers: more than 102400 bytes"

// One request from its submission to the end of its body.
struct bulkExchange {
  const std::function<Error(const bulkResponse&)>* check = nullptr;
  const std::function<Error(const char*, size_t)>* sink = nullptr;
  const std::function<std::pair<char*, size_t>()>* room = nullptr;  // see bulkClient::Get; may be empty
  int64_t limit = 0;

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

  void Fail(Error e) {
    if (finished) return;
    err = std::move(e);
    finished = true;
  }
  // The final head: checked here. False when the exchange ended with it.
  bool Head(bulkResponse r);
  // Body bytes for the sink, within the limit; the exchange fails with the
  // sink's error or ErrBodyTooLong(). False once it has ended.
  bool Body(const char* data, size_t n);
  // The body ended where the protocol says it did.
  void End();
};

// An HTTP/2 client session over a byte stream: bulk.cc moves the bytes,
// this side frames them. One request at a time.
class h2Session {
 public:
  virtual ~h2Session() = default;
  // Queues a GET for `ex` (the connection's preface and settings go first).
  // ErrBulkUnsupported() for headers HTTP/2 cannot carry.
  virtual Error Submit(const std::string& authority, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers, bulkExchange* ex) = 0;
  // Takes bytes received; reports into the current exchange. An error is the
  // connection's: it is not used again.
  virtual Error Receive(const char* data, size_t n) = 0;
  // Appends the frames waiting to go out to `out`.
  virtual Error Send(std::string* out) = 0;
  // Ends the current exchange's stream, if it is open (its rest unread).
  virtual void Drop() = 0;
  // Whether a new request may go on this session (no GOAWAY, no error).
  virtual bool Open() const = 0;
};

std::unique_ptr<h2Session> newH2Session();

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_BULK_INTERNAL_H_
