/*
 * Keeps the shared state of one download's workers: the attempts in flight, what is known of each
 * edge, and the pieces queued for others. Bytes enter through admit, close turns a finished
 * attempt into a rating of its edge, and the choices of edge, move and split are left to the
 * functions of plan.h, fed with fresh snapshots. mu_ guards the table and each attempt has its own
 * mu; where both are held, mu_ is taken first. Methods ending in Locked expect mu_ to be held. An
 * attempt goes through prepare, promote and close, in that order, with open doing the first two.
 */
#include "internal/download/inflight.h"

#include <algorithm>

namespace velquist::download {

// `n` must not be negative: std::clamp needs its low bound no higher than its high one. With first
// 100, end 200 and received 80, admit(50) returns 20, and calls after that return 0 and leave
// `last` alone.
int64_t inflight::admit(int64_t n) {
  std::lock_guard<std::mutex> lock(mu);
  const int64_t take = std::clamp<int64_t>(end - first - received, 0, n);
  received += take;
  if (take > 0) {
    last = Clock::now();
    if (!first_byte) first_byte = last;
  }
  return take;
}

int64_t inflight::left() {
  std::lock_guard<std::mutex> lock(mu);
  return end - first - received;
}

// Counts from start, so the wait for the first byte lowers it; close rates from the first byte
// instead.
double inflight::rate() {
  std::lock_guard<std::mutex> lock(mu);
  return RateOver(received, Clock::now() - start);
}

// Members are initialized in the order they are declared, edges_ before ips_, so ips.size() is
// read before ips is moved from. Swapping the two declarations would seed no edges.
rangeTable::rangeTable(std::vector<std::string> ips, const std::vector<double>& speeds, const speedLimits& lim,
                       std::shared_ptr<EdgeFeed> joining)
    : lim_(lim), edges_(seedEdges(ips.size(), speeds)), ips_(std::move(ips)), joining_(std::move(joining)) {}

void rangeTable::roundTripsFrom(std::function<Duration(const std::string& ip)> rtt) {
  std::lock_guard<std::mutex> lock(mu_);
  rttOf_ = std::move(rtt);
}

size_t rangeTable::count() {
  std::lock_guard<std::mutex> lock(mu_);
  joinLocked();
  return ips_.size();
}

// `edge` must be below count(); it is not checked here.
std::string rangeTable::ip(size_t edge) {
  std::lock_guard<std::mutex> lock(mu_);
  return ips_[edge];
}

// Edges are only ever appended, to ips_ and edges_ together, so an index held by a piece or an
// attempt stays valid and means the same edge in both.
void rangeTable::joinLocked() {
  if (!joining_) return;
  for (EdgeFeed::edge& e : joining_->Since(fed_)) {
    // Counted even when the address is a duplicate, so that entry is not looked at again.
    ++fed_;
    if (std::find(ips_.begin(), ips_.end(), e.ip) != ips_.end()) continue;
    ips_.push_back(std::move(e.ip));
    edges_.push_back(seedEdges(1, {e.speed}).front());
  }
}

// The order matters: joining first gives new edges a round trip too, and the round trips must be
// in place before viewLocked copies them and noteFlows uses them to tell which attempts are old
// enough to count. rttOf_ runs under mu_, so it must not call back into this table.
void rangeTable::flowsLocked(Clock::time_point now) {
  joinLocked();
  if (rttOf_) {
    for (size_t i = 0; i < edges_.size(); ++i) edges_[i].rtt = rttOf_(ips_[i]);
  }
  std::vector<attemptView> views;
  for (const auto& a : live_) views.push_back(viewLocked(*a, now));
  noteFlows(edges_, views, lim_);
}

size_t rangeTable::firstEdge(int64_t p, size_t prefer) {
  std::lock_guard<std::mutex> lock(mu_);
  flowsLocked(Clock::now());
  return download::firstEdge(edges_, p, lim_, prefer);
}

void rangeTable::rehome(size_t from, size_t to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (from < edges_.size()) --edges_[from].homed;
  if (to < edges_.size()) ++edges_[to].homed;
}

double rangeTable::rate(size_t edge) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<double> rates = currentRates(edges_);
  return edge < rates.size() ? rates[edge] : 0;
}

size_t rangeTable::fasterEdge(size_t avoid, size_t prefer) {
  std::lock_guard<std::mutex> lock(mu_);
  flowsLocked(Clock::now());
  return download::fasterEdge(edges_, lim_, avoid, prefer);
}

void rangeTable::own() {
  std::lock_guard<std::mutex> lock(mu_);
  ++owned_;
}

void rangeTable::disown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --owned_;
  }
  changed_.notify_all();
}

std::shared_ptr<inflight> rangeTable::open(const piece& pc, size_t edge, const Context& attempt) {
  std::shared_ptr<inflight> a = prepare(pc, edge, attempt);
  promote(a);
  return a;
}

// Call it once per attempt: each call adds an entry to live_ and raises the edge's live count,
// while close takes back just one.
void rangeTable::promote(const std::shared_ptr<inflight>& a) {
  const Clock::time_point now = Clock::now();
  {
    // Its age counts from now: until now it waited behind another answer.
    std::lock_guard<std::mutex> alock(a->mu);
    a->start = now;
    a->last = now;
    a->since = now;
    // Bytes admitted before now are left out when slowAttempt judges it, as their time is not
    // counted either.
    a->sinceReceived = a->received;
  }
  std::lock_guard<std::mutex> lock(mu_);
  live_.push_back(a);
  ++edges_[a->edge].live;
}

// No lock is needed while filling it in, as no other thread has the pointer yet. `requested` keeps
// the original end, so that close can tell whether a split lowered it.
std::shared_ptr<inflight> rangeTable::prepare(const piece& pc, size_t edge, const Context& attempt) {
  auto a = std::make_shared<inflight>();
  a->chunk = pc.chunk;
  a->edge = edge;
  a->first = pc.first;
  a->end = pc.end;
  a->requested = pc.end;
  a->retaken = pc.retaken;
  a->moved = pc.moved;
  a->attempt = attempt;
  a->start = Clock::now();
  a->last = a->start;
  a->since = a->start;
  return a;
}

// `a` must have been promoted and not closed before: erasing a missing entry from live_ is
// undefined.
rangeTable::closed rangeTable::close(const std::shared_ptr<inflight>& a, int64_t got, bool clean) {
  closed out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Judged with the attempt still counted among those sharing its edge.
    flowsLocked(Clock::now());
    const double scale = aloneScale(edges_, a->edge, lim_);
    live_.erase(std::find(live_.begin(), live_.end(), a));
    edgeState& e = edges_[a->edge];
    --e.live;
    {
      std::lock_guard<std::mutex> alock(a->mu);
      out.end = a->end;
      out.abandoned = a->abandoned;
      out.moveTo = a->moveTo;
    }
    // For a request of [0, 100) split at 60, 60 bytes are whole even if the attempt ended in an
    // error. Unsplit, it takes all 100 and a clean end.
    out.whole = got == out.end - a->first && (clean || out.end < a->requested);
    Clock::time_point from = a->start;
    {
      std::lock_guard<std::mutex> alock(a->mu);
      if (a->first_byte) from = *a->first_byte;
    }
    // An abandoned attempt was rated when it was judged.
    if (!out.abandoned) noteAttempt(e, out.whole, got, Clock::now() - from, lim_, scale);
    // One attempt is left on the edge. Its count restarts here, so slowAttempt does not hold
    // against it the time when it had only a share.
    if (e.live == 1) {
      const Clock::time_point now = Clock::now();
      for (const auto& o : live_) {
        if (o->edge != a->edge) continue;
        std::lock_guard<std::mutex> olock(o->mu);
        o->since = now;
        o->sinceReceived = o->received;
      }
    }
  }
  changed_.notify_all();
  return out;
}

// Locks a.mu itself, and std::mutex is not recursive: call it before taking that lock, as the
// loops below do.
attemptView rangeTable::viewLocked(inflight& a, Clock::time_point now) {
  std::lock_guard<std::mutex> alock(a.mu);
  return attemptView{a.edge,        a.received, a.end - a.first - a.received, now - a.start,
                     a.retaken,     now - a.last, a.moved,                     a.sinceReceived,
                     a.since - a.start, a.edge < edges_.size() ? edges_[a.edge].rtt : Duration::zero()};
}

void rangeTable::judge(bool fresh) {
  const Clock::time_point now = Clock::now();
  const int64_t t = now.time_since_epoch().count();
  int64_t last = lastJudge_.load();
  // Of several threads arriving together one wins the exchange; the others return without waiting
  // for mu_.
  if (t - last < kJudgeEvery.count() || !lastJudge_.compare_exchange_strong(last, t)) return;
  std::lock_guard<std::mutex> lock(mu_);
  judgeLocked(now, true, fresh);
}

// The queue counts as an owner. Called before the worker's own disown, this keeps owned_ above 0,
// so waiters do not leave while the piece is still to be fetched.
void rangeTable::giveBack(piece pc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    returned_.push_back(pc);
    ++owned_;
  }
  changed_.notify_all();
}

// owned_ stays as it is: the queue's count passes to the taker, whose disown ends it.
bool rangeTable::takeBack(piece* out, size_t prefer) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<piece>& from = returned_.empty() ? halves_ : returned_;
  if (from.empty()) return false;
  *out = from.front();
  from.erase(from.begin());
  flowsLocked(Clock::now());
  // A half is taken once there are no new chunks: where a connection gets
  // most. A moved connection's rest, while there are: by turns, as its
  // chunk would have gone (at that time an edge that only just joined may
  // look fastest, and the rest is not split again).
  out->edge = &from == &halves_ ? download::fasterEdge(edges_, lim_, edges_.size(), prefer)
                                : download::firstEdge(edges_, out->chunk, lim_, prefer);
  return true;
}

void rangeTable::judgeLocked(Clock::time_point now, bool moves, bool fresh) {
  flowsLocked(now);
  for (const auto& a : live_) {
    attemptView v = viewLocked(*a, now);
    if (!slowAttempt(v, edges_, lim_)) continue;
    {
      std::lock_guard<std::mutex> alock(a->mu);
      // An abandoned attempt stays in live_ until its worker closes it; skipping it here keeps its
      // edge from getting a strike at every look.
      if (a->abandoned) continue;
      a->abandoned = true;
    }
    // Recorded as what one connection would get alone: with three attempts splitting one limit,
    // one at 2 MB/s is noted as 6 MB/s.
    noteSlow(edges_[a->edge], attemptRate(v) * aloneScale(edges_, a->edge, lim_));
    a->attempt.Cancel();
  }
  // One move at a time, so the next look sees the edges as the move left
  // them; and to each edge one move per flowAfter, so that the connections
  // it has gained show in its flow before it is offered another (edges that
  // joined with room fill side by side).
  if (!moves) return;
  for (const auto& a : live_) {
    std::lock_guard<std::mutex> alock(a->mu);
    if (a->moveTo != SIZE_MAX) return;
  }
  // Edges that joined since the last look get an entry here; the others keep theirs.
  lastMoveTo_.resize(edges_.size(), Clock::time_point{});
  std::vector<bool> spaced(edges_.size());
  for (size_t i = 0; i < edges_.size(); ++i) {
    spaced[i] = now - lastMoveTo_[i] < roundTrips(lim_.flowAfter, edges_[i].rtt, lim_.flowRounds);
  }
  std::vector<attemptView> views;
  // Runs parallel to views, so an index chosen from views finds its attempt. The raw pointers hold
  // while mu_ is held, since live_ owns the attempts.
  std::vector<inflight*> which;
  for (const auto& a : live_) {
    attemptView v = viewLocked(*a, now);
    std::lock_guard<std::mutex> alock(a->mu);
    if (a->abandoned) continue;
    views.push_back(v);
    which.push_back(a.get());
  }
  const move m = chooseMove(views, edges_, lim_, fresh, spaced);
  if (m.attempt < 0) return;
  inflight& mover = *which[static_cast<size_t>(m.attempt)];
  {
    std::lock_guard<std::mutex> alock(mover.mu);
    if (mover.abandoned) return;
    mover.abandoned = true;
    mover.moveTo = m.to;
  }
  mover.attempt.Cancel();
  lastMoveTo_[m.to] = now;
}

bool rangeTable::takeOver(piece* out, size_t prefer) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  // Slow attempts are abandoned first, so the loop below leaves them out as victims. This also
  // refreshes the flows planTakeover reads.
  judgeLocked(now, false, false);
  std::vector<attemptView> views;
  std::vector<inflight*> which;
  for (const auto& a : live_) {
    attemptView v = viewLocked(*a, now);
    std::lock_guard<std::mutex> alock(a->mu);
    if (a->abandoned) continue;
    views.push_back(v);
    which.push_back(a.get());
  }
  // Who would take it decides how much the victim keeps.
  const tailTakeover plan = planTakeover(views, edges_, lim_, prefer);
  const takeover& t = plan.split;
  const size_t taker = plan.taker;
  const double taker_rate = plan.takerRate;
  const Duration taker_rtt = plan.takerRtt;
  if (t.victim < 0) return false;
  inflight& v = *which[static_cast<size_t>(t.victim)];
  std::lock_guard<std::mutex> alock(v.mu);
  // It has received more since it was viewed: it keeps as much again, from
  // where it is now.
  const int64_t at = v.first + v.received + t.keep;
  if (v.end <= at || (t.keep > 0 && v.end - at < lim_.minSplit / 2)) return false;
  *out = piece{v.chunk, at, v.end, taker, true};
  // A tail [70, 270) of which takerPart gives 100 goes out as [70, 170), and [170, 270) is queued
  // with an owner of its own. Both are marked retaken, so chooseTakeover passes them over.
  if (const int64_t part = takerPart(v.end - at, taker_rate, lim_, taker_rtt); part < v.end - at) {
    out->end = at + part;
    halves_.push_back(piece{v.chunk, out->end, v.end, taker, true});
    ++owned_;
    changed_.notify_all();
  }
  // Lowered only now, as the pieces above are built from the old end. From here on admit cuts the
  // victim off at the split.
  v.end = at;
  ++owned_;
  // Stopped where it is: it need not wait for its next bytes to notice.
  if (t.keep == 0) v.attempt.Cancel();
  return true;
}

// Waits once, without a loop, so true may also follow a timeout or a spurious wakeup: the caller
// has to look for work again.
bool rangeTable::waitForWork(Duration poll) {
  std::unique_lock<std::mutex> lock(mu_);
  if (owned_ == 0) return false;
  changed_.wait_for(lock, poll);
  return owned_ > 0;
}

void rangeTable::wake() { changed_.notify_all(); }

}  // namespace velquist::download
