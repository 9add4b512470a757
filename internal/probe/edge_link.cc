/*
 * Lends out connections to one edge address and takes them back for reuse. A borrower gets a
 * linkConn from Take or TakeNew, starts and finishes requests on it, and its destructor or a move
 * assignment over it returns what it holds through giveBack. Requests go to the bulk reader first;
 * once that declines one, the connection switches to the general client, and keep passes this on
 * to later borrowers of the link. EdgeLink guards its idle lists, TLS state and shortest round
 * trip with a mutex, while a linkConn has no lock and belongs to one thread at a time.
 */
#include "internal/probe/edge_link.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/url.h"

namespace velquist::probe {

namespace {

// Connections an edge keeps idle between borrowers: as many as a download
// has workers.
constexpr size_t kMaxIdle = 8;

}  // namespace

// A started request, and what a later Finish needs to make it through the
// general client.
struct linkConn::call {
  Context ctx;
  Request req;
  std::function<Error(const bulkResponse&)> check;
  std::function<Error(const char*, size_t)> sink;
  std::function<std::pair<char*, size_t>()> room;
  int64_t limit = 0;
  bulkClient::Stream bulk = 0;  // on the bulk reader; 0: not there
  bool checked = false;         // check has seen a head
  bool done = false;            // made through the general client, before its Finish
  // With err, the result of a request made ahead of its turn, held until its own Finish collects
  // it.
  int64_t n = 0;
  Error err;
};

linkConn::linkConn(std::shared_ptr<EdgeLink> link, std::unique_ptr<bulkClient> bulk, std::unique_ptr<Client> client,
                   bool refused)
    : link_(std::move(link)), bulk_(std::move(bulk)), client_(std::move(client)), refused_(refused) {}

linkConn::linkConn() = default;
linkConn::~linkConn() { giveBack(); }

// The members' defaults leave link_ null, so the giveBack inside the assignment does nothing here.
linkConn::linkConn(linkConn&& other) noexcept { *this = std::move(other); }

linkConn& linkConn::operator=(linkConn&& other) noexcept {
  if (this == &other) return *this;
  // What this object already holds goes back to its link first; overwriting the pointers would
  // close it instead.
  giveBack();
  link_ = std::move(other.link_);
  bulk_ = std::move(other.bulk_);
  client_ = std::move(other.client_);
  refused_ = other.refused_;
  once_ = other.once_;
  calls_ = std::move(other.calls_);
  next_ = other.next_;
  // A null link_ turns the source's destructor into a no-op, so the connection is given back once.
  other.link_.reset();
  other.calls_.clear();
  return *this;
}

void linkConn::giveBack() {
  if (!link_) return;
  // The bulk reader's check callbacks hold raw pointers into calls_, so its streams are dropped
  // before the map is cleared.
  for (auto& [id, c] : calls_) {
    if (c->bulk && bulk_) bulk_->Drop(c->bulk);
  }
  calls_.clear();
  if (once_) {
    // The measurement is saved before the connection goes, since this path bypasses keep.
    if (bulk_) link_->noteRoundTrip(bulk_->RoundTrip());
    bulk_.reset();
    client_.reset();
  } else {
    link_->keep(std::move(bulk_), std::move(client_), refused_);
  }
  link_.reset();
}

// bulk_ stays set after a refusal, so the flag has to be tested too.
bool linkConn::Bulk() const { return bulk_ && !refused_; }

// Takes the smaller of the link's and this connection's own value, with zero counting as unknown:
// 0 and 40 ms give 40 ms, 30 and 40 ms give 30 ms.
Duration linkConn::RoundTrip() const {
  Duration d = link_ ? link_->RoundTrip() : Duration::zero();
  if (bulk_) {
    const Duration mine = bulk_->RoundTrip();
    if (mine > Duration::zero() && (d == Duration::zero() || mine < d)) d = mine;
  }
  return d;
}

const std::string& linkConn::IP() const {
  // Static, so the returned reference stays valid when there is no link.
  static const std::string none;
  return link_ ? link_->IP() : none;
}

size_t linkConn::Pending() const { return calls_.size(); }

linkConn::Stream linkConn::Start(const Context& ctx, const Request& req,
                                 std::function<Error(const bulkResponse&)> check,
                                 std::function<Error(const char*, size_t)> sink, int64_t limit,
                                 std::function<std::pair<char*, size_t>()> room) {
  auto c = std::make_unique<call>();
  c->ctx = ctx;
  c->req = req;
  c->check = std::move(check);
  c->sink = std::move(sink);
  c->room = std::move(room);
  c->limit = limit;
  // Ids grow with each start, so the map's order is the order of starting, which Finish relies on.
  const Stream id = next_++;
  // The map owns the call through a unique_ptr, so this pointer survives other insertions and a
  // move of the linkConn.
  call* p = c.get();
  calls_[id] = std::move(c);
  if (Bulk()) {
    // The callbacks are copied, not moved, because viaClient needs them again if the bulk reader
    // declines the request.
    p->bulk = bulk_->Start(
        ctx, req,
        [p](const bulkResponse& r) {
          p->checked = true;
          return p->check ? p->check(r) : Error();
        },
        p->sink, limit, p->room);
  }
  return id;
}

std::pair<int64_t, Error> linkConn::viaClient(call& c) {
  // The general client is made on first need and then kept for this connection's later requests.
  if (!client_) {
    auto [cl, err] = link_->newClient();
    if (err) return {0, err};
    client_ = std::move(cl);
  }
  auto [resp, err] = client_->Do(c.ctx, c.req);
  if (err) return {0, err};
  bulkResponse head{resp.StatusCode, resp.Protocol, resp.Headers, resp.ContentLength};
  c.checked = true;
  if (Error e = c.check ? c.check(head) : Error()) {
    resp.body.Close();
    return {0, e};
  }
  // A request without a sink still has its body read, up to the limit, and the bytes discarded.
  auto [n, werr] = resp.body.WriteTo(c.sink ? c.sink : [](const char*, size_t) { return Error(); }, c.limit);
  resp.body.Close();
  return {n, werr};
}

std::pair<int64_t, Error> linkConn::Finish(Stream s) {
  auto it = calls_.find(s);
  // An id that was already finished or dropped ends here as well.
  if (it == calls_.end()) return {0, ErrCanceled()};
  // Taken out of the map first, so the loops below see just the other requests; the local owner
  // keeps the call alive while the bulk reader runs its callbacks.
  std::unique_ptr<call> c = std::move(it->second);
  calls_.erase(it);
  if (c->bulk) {
    auto [n, err] = bulk_->Finish(c->bulk);
    c->bulk = 0;
    // The edge's round trip is known from the first request on, not only
    // once the connection is given back.
    link_->noteRoundTrip(bulk_->RoundTrip());
    // Falling back is possible only while the caller has seen neither a head nor a byte; otherwise
    // a second try would deliver them twice.
    if (!err.Is(ErrBulkUnsupported()) || c->checked || n > 0) {
      // The general client names the request in what goes wrong before
      // its answer.
      if (err && !c->checked) err = Errorf("Get %q: %w", RedactURL(c->req.url), err);
      return {n, err};
    }
    // From now on, the general client's: the bulk reader would refuse the
    // edge's answers again.
    refused_ = true;
    // The remaining streams move to the general client too. With 1, 2 and 3 started and 2 refused
    // in its Finish, 1 is made and its result stored, then 2 is made, and 3 waits for its own
    // Finish.
    for (auto& [id, other] : calls_) {
      if (other->bulk) bulk_->Drop(other->bulk);
      other->bulk = 0;
    }
  }
  if (c->done) return {c->n, c->err};
  // Those started before it go first, as they would on one connection.
  for (auto& [id, other] : calls_) {
    if (id > s) break;
    if (other->done || other->bulk) continue;
    std::tie(other->n, other->err) = viaClient(*other);
    other->done = true;
  }
  return viaClient(*c);
}

void linkConn::Rebind(Stream s, const Context& ctx) {
  auto it = calls_.find(s);
  if (it == calls_.end()) return;
  // The stored context is replaced as well, since viaClient reads it if the request ends up there.
  it->second->ctx = ctx;
  if (it->second->bulk && bulk_) bulk_->Rebind(it->second->bulk, ctx);
}

void linkConn::Drop(Stream s) {
  auto it = calls_.find(s);
  if (it == calls_.end()) return;
  if (it->second->bulk && bulk_) bulk_->Drop(it->second->bulk);
  calls_.erase(it);
}

std::pair<int64_t, Error> linkConn::Get(const Context& ctx, const Request& req,
                                        const std::function<Error(const bulkResponse&)>& check,
                                        const std::function<Error(const char*, size_t)>& sink, int64_t limit,
                                        const std::function<std::pair<char*, size_t>()>& room) {
  return Finish(Start(ctx, req, check, sink, limit, room));
}

// Shared by the heldAnswer and the callbacks it hands out, so those keep working after the
// heldAnswer is gone.
struct heldAnswer::state {
  bool answered = false;
  bulkResponse head;
  std::string body;  // what came before Adopt
  std::function<Error(const bulkResponse&)> check;
  std::function<Error(const char*, size_t)> sink;
  bool adopted = false;
};

heldAnswer::heldAnswer() : st_(std::make_shared<state>()) {}

std::function<Error(const bulkResponse&)> heldAnswer::Check() {
  return [st = st_](const bulkResponse& head) {
    // Tested on each call, not when the callback is made, so an Adopt in mid-request takes effect
    // from the next call.
    if (st->adopted) return st->check ? st->check(head) : Error();
    st->answered = true;
    st->head = head;
    return Error();
  };
}

std::function<Error(const char*, size_t)> heldAnswer::Sink() {
  return [st = st_](const char* data, size_t n) {
    if (st->adopted) return st->sink ? st->sink(data, n) : Error();
    st->body.append(data, n);
    return Error();
  };
}

Error heldAnswer::Adopt(std::function<Error(const bulkResponse&)> check, std::function<Error(const char*, size_t)> sink) {
  state& st = *st_;
  st.check = std::move(check);
  st.sink = std::move(sink);
  st.adopted = true;
  if (!st.answered) return Error();
  // The head is judged before any held byte is passed on; a refusal leaves the sink uncalled.
  if (Error e = st.check ? st.check(st.head) : Error()) return e;
  if (!st.body.empty() && st.sink) {
    // Held pieces arrive as one: "ab" and "cd" reach the sink as a single "abcd".
    if (Error e = st.sink(st.body.data(), st.body.size())) return e;
  }
  st.body.clear();
  // Clearing alone may keep the capacity, and the state lives as long as the callbacks do.
  st.body.shrink_to_fit();
  return Error();
}

EdgeLink::EdgeLink(std::string url, std::string ip, clientLimits limits)
    : url_(std::move(url)), ip_(std::move(ip)), limits_(limits) {}

EdgeLink::~EdgeLink() = default;

// Reads only const members, so it needs no lock.
std::pair<std::unique_ptr<Client>, Error> EdgeLink::newClient() const {
  return newClientWithLimits(url_, ip_, Duration::zero(), limits_);
}

linkConn EdgeLink::Take() { return take(false); }

linkConn EdgeLink::TakeNew() {
  linkConn c = take(true);
  c.once_ = true;
  return c;
}

linkConn EdgeLink::take(bool fresh) {
  std::unique_ptr<bulkClient> bulk;
  std::unique_ptr<Client> client;
  bool refused = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    refused = refused_;
    if (!idle_.empty() && !fresh) {
      bulk = std::move(idle_.back());
      idle_.pop_back();
    } else if (!noBulk_ && !refused_) {
      auto [b, err] = newBulkClient(url_, ip_, limits_, shared_);
      (void)err;  // the general client reports it, on the first request
      if (!b) {
        // Remembered for good: later calls skip the attempt and lend connections that use the
        // general client.
        noBulk_ = true;
      } else {
        // The first bulk client's TLS state is passed to those made later, which lets them resume
        // its session.
        if (!shared_) shared_ = b->Shared();
        bulk = std::move(b);
      }
    }
    if (!idleClients_.empty() && !fresh) {
      client = std::move(idleClients_.back());
      idleClients_.pop_back();
    }
  }
  // The connection shares ownership of the link, so the link outlives its borrowers and can take
  // the connection back.
  return linkConn(shared_from_this(), std::move(bulk), std::move(client), refused);
}

void EdgeLink::noteRoundTrip(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  // Zero means not measured and is ignored; readings of 50, 30 and 40 ms leave 30 ms.
  if (d > Duration::zero() && (rtt_ == Duration::zero() || d < rtt_)) rtt_ = d;
}

void EdgeLink::keep(std::unique_ptr<bulkClient> bulk, std::unique_ptr<Client> client, bool refused) {
  // Done before locking, because noteRoundTrip takes the same non-recursive mutex.
  if (bulk) noteRoundTrip(bulk->RoundTrip());
  std::lock_guard<std::mutex> l(mu_);
  // Set but not cleared again, so one refusal moves the whole edge to the general client.
  if (refused) refused_ = true;
  if (bulk) {
    // A connection that fails any of these tests is closed when the parameter goes out of scope.
    if (!refused_ && bulk->Pending() == 0 && bulk->Connected() && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(bulk));
    }
  }
  if (client && idleClients_.size() < kMaxIdle) idleClients_.push_back(std::move(client));
}

Duration EdgeLink::RoundTrip() const {
  std::lock_guard<std::mutex> l(mu_);
  return rtt_;
}

size_t EdgeLink::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

EdgeLinks::EdgeLinks(std::string url, clientLimits limits) : url_(std::move(url)), limits_(limits) {}

std::shared_ptr<EdgeLink> EdgeLinks::For(const std::string& ip) {
  std::lock_guard<std::mutex> l(mu_);
  // Indexing inserts a null pointer for a new address, filled in under the same lock, so two
  // threads asking at once get the same link.
  std::shared_ptr<EdgeLink>& link = links_[ip];
  if (!link) link = std::make_shared<EdgeLink>(url_, ip, limits_);
  return link;
}

}  // namespace velquist::probe
