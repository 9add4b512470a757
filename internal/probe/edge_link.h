// The connections of one edge address for a whole command.
//
// Every stage that talks to an edge (the pre-screen, the sample, the
// download's chunks) borrows a connection from the edge's link and gives it
// back when it is done, so the first connection, opened once, carries each
// stage's requests in turn: no stage waits for a handshake that another
// already made, and a connection whose congestion window has grown keeps
// it. Further connections to the edge resume the first one's TLS session.
// On a long route each handshake saved is a round trip or two.
//
//   EdgeLinks links(url);
//   linkConn c = links.For("203.0.113.7")->Take();
//   c.Get(ctx, req, check, sink, limit);   // given back when c goes
#ifndef VELQUIST_PROBE_EDGE_LINK_H_
#define VELQUIST_PROBE_EDGE_LINK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/bulk.h"
#include "internal/probe/client.h"

namespace velquist::probe {

class EdgeLink;

// One borrowed connection of a link, for one thread at a time. Requests go
// through the bulk reader where there is one and it takes them, otherwise
// through the general client (from the first request the bulk reader
// refuses on, every request of this connection). Given back to its link
// when destroyed: kept for the next borrower when it can take another
// request.
class linkConn {
 public:
  using Stream = uint64_t;

  linkConn();
  ~linkConn();
  linkConn(linkConn&& other) noexcept;
  linkConn& operator=(linkConn&& other) noexcept;
  linkConn(const linkConn&) = delete;
  linkConn& operator=(const linkConn&) = delete;

  explicit operator bool() const { return link_ != nullptr; }

  // bulkClient::Get's contract for either client, with the general client's
  // error texts: a failure before the response's head is "Get %q: %w" with
  // the URL (password hidden); a failure of `check` or `sink`, or of the
  // body, is as it came. `room` is used only by the bulk reader.
  std::pair<int64_t, Error> Get(const Context& ctx, const Request& req,
                                const std::function<Error(const bulkResponse&)>& check,
                                const std::function<Error(const char*, size_t)>& sink, int64_t limit,
                                const std::function<std::pair<char*, size_t>()>& room = {});

  // Get in two steps, as bulkClient's Start and Finish: pipelined behind the
  // requests in flight on the bulk reader; on the general client a started
  // request is only sent by its Finish (or by the Finish of one after it,
  // which makes those before it first), one at a time.
  Stream Start(const Context& ctx, const Request& req, std::function<Error(const bulkResponse&)> check,
               std::function<Error(const char*, size_t)> sink, int64_t limit,
               std::function<std::pair<char*, size_t>()> room = {});
  std::pair<int64_t, Error> Finish(Stream s);
  void Drop(Stream s);
  // As bulkClient::Rebind.
  void Rebind(Stream s, const Context& ctx);

  // Requests started and not yet finished or dropped.
  size_t Pending() const;
  // Whether its requests go through the bulk reader (until it refuses one).
  bool Bulk() const;
  const std::string& IP() const;
  // The shortest round trip the edge's connections have measured; zero
  // when not known.
  Duration RoundTrip() const;

 private:
  friend class EdgeLink;
  struct call;
  linkConn(std::shared_ptr<EdgeLink> link, std::unique_ptr<bulkClient> bulk, std::unique_ptr<Client> client,
           bool refused);
  void giveBack();
  std::pair<int64_t, Error> viaClient(call& c);

  std::shared_ptr<EdgeLink> link_;
  std::unique_ptr<bulkClient> bulk_;
  std::unique_ptr<Client> client_;
  bool refused_ = false;  // the bulk reader left a request to the general client
  bool once_ = false;     // TakeNew's: not kept when given back
  std::map<Stream, std::unique_ptr<call>> calls_;
  Stream next_ = 1;
};

// The answer to a request started on a connection ahead of whoever will
// take it over: its head and the body bytes that come before then are held
// in memory, then handed over in order, and what comes later goes straight
// on. A connection's next requester thus needs no round trip of its own.
// Callbacks and Adopt are called by whichever thread drives the connection
// at the time, never two at once.
class heldAnswer {
 public:
  heldAnswer();
  // The check and sink to start the request with (linkConn::Start).
  std::function<Error(const bulkResponse&)> Check();
  std::function<Error(const char*, size_t)> Sink();
  // From now on the head goes to `check` (at once if it came already; its
  // error is returned, and the request is to be dropped), the body to
  // `sink`, what came already first.
  Error Adopt(std::function<Error(const bulkResponse&)> check, std::function<Error(const char*, size_t)> sink);

 private:
  struct state;
  std::shared_ptr<state> st_;
};

class EdgeLink : public std::enable_shared_from_this<EdgeLink> {
 public:
  // Connections for `url`'s site through `ip`; nothing is dialled here.
  EdgeLink(std::string url, std::string ip, clientLimits limits = clientLimits{});
  ~EdgeLink();
  EdgeLink(const EdgeLink&) = delete;
  EdgeLink& operator=(const EdgeLink&) = delete;

  const std::string& IP() const { return ip_; }
  const std::string& URL() const { return url_; }

  // A connection for the calling thread alone: an idle one kept from an
  // earlier borrower when there is one, else a new one (dialled on its first
  // request, resuming the edge's TLS session when an earlier connection
  // left one). The link must be held by a shared_ptr.
  linkConn Take();
  // A connection dialled anew (resuming the edge's TLS session when there
  // is one) and closed when given back: for a measurement of fresh
  // connections, which must not inherit another's congestion window.
  linkConn TakeNew();

  // The shortest round trip its connections have measured; zero before any
  // (and where the platform does not tell).
  Duration RoundTrip() const;
  // Connections kept idle for the next borrower now.
  size_t Idle() const;

 private:
  friend class linkConn;
  linkConn take(bool fresh);
  void keep(std::unique_ptr<bulkClient> bulk, std::unique_ptr<Client> client, bool refused);
  // What a connection of the link's measured (the kept shortest).
  void noteRoundTrip(Duration d);
  // A general client of the link's own, for a connection without one.
  std::pair<std::unique_ptr<Client>, Error> newClient() const;

  const std::string url_;
  const std::string ip_;
  const clientLimits limits_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<bulkClient>> idle_;  // guarded by mu_: connected, nothing in flight
  std::vector<std::unique_ptr<Client>> idleClients_;  // guarded by mu_: the general client's, with their pools
  std::shared_ptr<bulkShared> shared_;              // guarded by mu_: the edge's TLS settings and session
  bool noBulk_ = false;                             // guarded by mu_: no bulk path to the edge
  bool refused_ = false;                            // guarded by mu_: the bulk reader left a request to the general client
  Duration rtt_{0};                                 // guarded by mu_
};

// The links of one command, one per edge address, made on first use.
// Thread-safe.
class EdgeLinks {
 public:
  explicit EdgeLinks(std::string url, clientLimits limits = clientLimits{});
  std::shared_ptr<EdgeLink> For(const std::string& ip);

 private:
  const std::string url_;
  const clientLimits limits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<EdgeLink>> links_;  // guarded by mu_
};

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_EDGE_LINK_H_
