// What the two halves of the bulk reader's client share (bulk.cc drives
// the requests, bulk_conn.cc the connection under them): the client's
// state, and the TLS settings the clients of one edge share.
#ifndef VELQUIST_PROBE_BULK_IMPL_H_
#define VELQUIST_PROBE_BULK_IMPL_H_

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/bulk.h"
#include "internal/probe/bulk_internal.h"
#include "internal/probe/client.h"

namespace velquist::probe {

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

// The text of OpenSSL's oldest queued error, which it clears.
std::string sslErrorText();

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

// The TLS settings of one edge's clients, and the latest session the edge
// gave them, which a new connection resumes.
class bulkShared {
 public:
  bulkShared() = default;
  ~bulkShared() {
    if (session_) SSL_SESSION_free(session_);
    if (tls) SSL_CTX_free(tls);
  }
  bulkShared(const bulkShared&) = delete;
  bulkShared& operator=(const bulkShared&) = delete;

  SSL_CTX* tls = nullptr;
  std::string host;  // the TLS server name the sessions are for

  // A new connection offers the latest session the edge gave: resumed, its
  // handshake takes a round trip less and no certificate is sent again (the
  // session holds the check made of it).
  void Offer(SSL* ssl) {
    std::lock_guard<std::mutex> l(mu_);
    if (!session_) return;
    // Each connection resumes from a copy of its own: a TLS 1.3 connection
    // rewrites the session it holds when new tickets come, and connections
    // driven by other threads must not share that object.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session_)) {
      SSL_set_session(ssl, copy);
      SSL_SESSION_free(copy);
    }
  }
  void Keep(SSL_SESSION* s) {
    std::lock_guard<std::mutex> l(mu_);
    if (session_) SSL_SESSION_free(session_);
    session_ = s;
  }

  static int OnNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* self = static_cast<bulkShared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return 0;
    self->Keep(s);
    return 1;  // the session is ours now
  }

 private:
  std::mutex mu_;
  SSL_SESSION* session_ = nullptr;  // guarded by mu_
};

struct bulkClient::Impl {
  pinTarget target;
  clientLimits limits;
  std::string authority;  // host[:port] as the request names it
  std::shared_ptr<bulkShared> shared;
  int wake[2] = {-1, -1};

  // The connection, if one is open.
  int fd = -1;
  SSL* ssl = nullptr;
  bool h2 = false;
  std::unique_ptr<h2Session> session;
  bool keep = false;    // it may carry further requests
  bool stays = false;   // HTTP/1.1: an answer said it stays open, so requests may be pipelined
  int answered = 0;     // answers completed on it
  Clock::time_point idleSince;
  std::string out;      // bytes waiting to be written
  std::string pending;  // HTTP/1.1: received bytes of a head not yet complete
  std::optional<int64_t> http1Left;  // the front answer's body bytes still owed; none: until the close
  // HTTP/1.1: the requests on the connection whose answers are due, in
  // order; null where the request's caller is gone but its answer is still
  // to come (that connection is closed when it is next).
  std::deque<bulkExchange*> pipe;
  // Held only while a request runs: a worker keeps a client for every edge
  // it has used, and idle ones should cost little.
  std::unique_ptr<char[]> buf;
  int lowat = 1;  // the socket's receive low-water mark
  Duration rtt{0};

  std::vector<std::unique_ptr<bulkExchange>> live;  // started, not yet collected, in order
  uint64_t nextId = 1;
  bool driving = false;  // inside Finish: a request started now goes out with the loop's next send

  ~Impl();

  bulkExchange* Find(Stream s);

  void CloseConnection();

  void DrainWake();

  static Error ContextError(const Context& c);

  // The exchanges still to be settled, and whether any of them has ended
  // its context.
  bool AnyContextDone() const;

  std::optional<Clock::time_point> EarliestContextDeadline() const;

  // Waits until `events` on the socket, the end of a waiting exchange's
  // context (or `ctx`'s, while connecting for it), or `until`. Returns the
  // socket's events (0 at `until`, or when a context ended).
  short Wait(short events, std::optional<Clock::time_point> until, const Context* ctx = nullptr);

  void NoteRoundTrip(Duration d);

  Error Dial(const Context& ctx);

  Error Handshake(const Context& ctx);

  // Opens a connection for `ex`, whose trace hears of it and whose context
  // bounds it.
  Error Connect(bulkExchange& ex);

  // What the kernel measured of the connection's round trip.
  void NoteKernelRoundTrip();

  // Whether requests are in flight on the connection.
  bool InUse() const;

  // Whether the kept connection may take the next request: not too old,
  // and (HTTP/1.1) with nothing to read, since a server that closed it or
  // sent something unasked leaves it readable.
  bool Reusable();

  // ---- HTTP/1.1 ----

  std::string Http1Request(const bulkExchange& ex) const;

  // The answer being received ends: the next one in the pipe is due.
  void Http1Next();

  // Takes received bytes: each answer's head, then its body, in the order
  // the requests went out.
  void Http1Receive(const char* data, size_t n);

  // Body bytes of the front answer; returns how many were its own.
  size_t Http1Body(bulkExchange& ex, const char* data, size_t n);

  // Whether the front answer's next bytes may be read into its sink's own
  // space: a body of known length still owed, and a sink that offers space.
  bulkExchange* Http1Direct() const;

  // ---- both ----

  // Puts the requests not yet sent on the connection, as far as it takes
  // them now: every one on HTTP/2; on HTTP/1.1 the next one when nothing is
  // due, and those after it once an answer said the connection stays open.
  void Submit();

  // Starts the header time limit of the answers now due: on HTTP/2 every
  // request written; on HTTP/1.1 the front one, as the server answers in turn.
  void ArmHeaderDeadlines(Clock::time_point now);

  // The connection cannot go on: what it carried fails, and what the server
  // never took goes again on a new one.
  void Broken(const Error& why);

  // The connection ended: the server closed it (`eof`, with or without TLS's
  // close_notify, which `why` then names) or it failed (`why`). Requests
  // the server had not begun to answer are sent again on a new connection
  // when it had answered others before, or when they were pipelined behind
  // another; the rest fail.
  void Lost(const Error& why, bool eof);

  // Requests the server never took, to go again on the next connection; and
  // those whose callers are gone, forgotten.
  void Unsend();

  Error PhaseError(const bulkExchange& ex, Clock::time_point now) const;

  // Counts waiting time into the low-speed window and judges a full one.
  static Error LowSpeed(bulkExchange& ex, Duration waited);

  // Whether the exchange's body is what the connection delivers now (the
  // only one whose waits count against its limits).
  bool Receiving(const bulkExchange& ex) const;

  // Ends an exchange early on the connection: its stream is reset, or, as
  // HTTP/1.1 cannot skip an answer, the connection closes once that answer
  // is next.
  void Abort(bulkExchange& ex, Error why);

  // Applies the contexts and time limits of every exchange in flight.
  void Judge(Duration waited);

  std::optional<Clock::time_point> NextDeadline() const;

  // Writes what is waiting, as far as the socket takes it. Errors are the
  // connection's.
  Error Flush();

  // Hands decrypted bytes to the protocol.
  void Take(const char* data, size_t n);

  // The low-water mark worth waiting for: what the one body being received
  // still owes, less what the TLS library may hold of it already, at most
  // kLowWater; 1 when that is not known, or when several bodies come at once.
  int LowWater() const;

  void SetLowWater(int bytes);

  // Everything ready goes out: requests not yet on the connection, HTTP/2
  // frames, the bytes waiting.
  void Pump();

  // Reads what has arrived, in batches, until the socket is dry, the
  // connection ends or `until` has. A wake-up costs one wait however much
  // arrived.
  void ReadAll(const bulkExchange& until);

  // HTTP/1.1: an answer is being received that the connection still owes
  // (one whose end the close will tell needs no more requests).
  bool Receiving1() const;

  // Drives the connection until `want` has ended: connects when it must,
  // sends, reads the socket dry at each wake-up, keeps every request's time
  // limits.
  void Drive(bulkExchange& want);

  // Forgets a collected exchange.
  void Forget(bulkExchange* ex);
};

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_BULK_IMPL_H_
