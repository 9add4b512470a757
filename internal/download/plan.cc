#include "internal/download/plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquist::download {

namespace {

// Two or more of the edge's attempts in flight each deliver below
// sharedShare of its rate: they split one limit.
bool flowsSplitLimit(const edgeState& e, double rate, const speedLimits& lim) {
  return e.flowing >= 2 && rate > 0 && e.flow / e.flowing < lim.sharedShare * rate;
}

// The edge is full: its connections split one limit (seen so before, or its
// attempts in flight now), so one more would only take a share.
bool edgeFull(const edgeState& e, double rate, const speedLimits& lim) {
  return e.shared || flowsSplitLimit(e, rate, lim);
}

// An edge with too many strikes sits out while some edge has fewer.
std::vector<bool> benchedEdges(const std::vector<edgeState>& edges, const speedLimits& lim) {
  // With a limit of 2, strikes of {2, 0} bench the first edge, while {2, 3, 2} bench none, so
  // there is always an edge left to use.
  bool any_fit = std::any_of(edges.begin(), edges.end(), [&](const edgeState& e) { return e.strikes < lim.strikes; });
  std::vector<bool> out(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) out[i] = any_fit && edges[i].strikes >= lim.strikes;
  return out;
}

// A measured rate of 0 still counts as rated, so a dead edge gets no trial attempts.
bool rated(const edgeState& e) { return e.measured || e.seed > 0; }

}  // namespace

Duration roundTrips(Duration base, Duration rtt, double rounds) {
  const auto scaled = Duration(static_cast<Duration::rep>(static_cast<double>(rtt.count()) * rounds));
  return std::max(base, scaled);
}

Duration startCost(Duration rtt, double rate) {
  if (rtt <= Duration::zero()) return Duration::zero();
  // The window doubles each round trip from the initial one to the
  // bandwidth-delay product; what it carries meanwhile makes up for about
  // one of those round trips.
  const double window = std::max(rate * Seconds(rtt), 1.0);
  const double growth = std::max(0.0, std::log2(window / kInitialWindow) - 1);
  return Duration(static_cast<Duration::rep>(static_cast<double>(rtt.count()) * (3 + growth)));
}

std::vector<edgeState> seedEdges(size_t n, const std::vector<double>& speeds) {
  std::vector<edgeState> out(n);
  for (size_t i = 0; i < n && i < speeds.size(); ++i) out[i].seed = std::max(0.0, speeds[i]);
  return out;
}

std::vector<double> currentRates(const std::vector<edgeState>& edges) {
  // How much faster the edges deliver chunks than they did their samples.
  double ratio_sum = 0;
  int ratios = 0;
  for (const edgeState& e : edges) {
    if (e.measured && e.strikes == 0 && e.seed > 0 && e.rate > 0) {
      ratio_sum += e.rate / e.seed;
      ++ratios;
    }
  }
  // Seeds 10 and 4 measured at 20 and 16 give ratios 2 and 4, so scale is 3 and an unmeasured seed
  // of 2 counts as 6. With no usable ratio the samples stand as they are.
  const double scale = ratios > 0 ? ratio_sum / ratios : 1;
  std::vector<double> out;
  for (const edgeState& e : edges) out.push_back(e.measured ? e.rate : e.seed * scale);
  return out;
}

std::vector<double> joinRates(const std::vector<edgeState>& edges, const speedLimits& lim) {
  std::vector<double> rate = currentRates(edges);
  for (size_t i = 0; i < edges.size(); ++i) {
    const edgeState& e = edges[i];
    if (rate[i] <= 0) continue;
    if (e.shared) {
      // An edge rated 10 with four attempts in flight offers a fifth one 10 / 5 = 2.
      rate[i] /= e.live + 1;
    } else if (e.flowing > 0 && e.flow / e.flowing < lim.sharedShare * rate[i]) {
      // Here the limit is estimated from the observed flow, not the rating: one attempt running at
      // 4 on an edge rated 10 leaves a second one 4 * 1 / 2 = 2.
      rate[i] = e.flow / e.flowing * e.live / (e.live + 1);
    }
  }
  return rate;
}

double bestRate(const std::vector<edgeState>& edges, const speedLimits& lim, size_t except) {
  std::vector<bool> benched = benchedEdges(edges, lim);
  std::vector<double> rate = joinRates(edges, lim);
  double best = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i != except && !benched[i]) best = std::max(best, rate[i]);
  }
  return best;
}

std::vector<size_t> eligibleEdges(const std::vector<edgeState>& edges, const speedLimits& lim) {
  std::vector<bool> benched = benchedEdges(edges, lim);
  const double best = bestRate(edges, lim, edges.size());
  std::vector<double> rate = joinRates(edges, lim);
  std::vector<size_t> out;
  // The second pass runs only when the first finds nothing, and then also admits unrated edges
  // that already have an attempt in flight.
  for (bool on_trial_too : {false, true}) {
    for (size_t i = 0; i < edges.size(); ++i) {
      if (benched[i]) continue;
      const edgeState& e = edges[i];
      // An unrated edge gets one attempt at a time until it is rated: a slow
      // one then holds at most one chunk.
      if (!rated(e) ? (e.live == 0 || on_trial_too) : rate[i] >= lim.firstShare * best) out.push_back(i);
    }
    if (!out.empty()) return out;
  }
  // The best edge always passes; only an empty list has none.
  out.push_back(0);
  return out;
}

size_t firstEdge(const std::vector<edgeState>& edges, int64_t p, const speedLimits& lim, size_t prefer) {
  std::vector<size_t> all = eligibleEdges(edges, lim);
  const std::vector<double> rate = joinRates(edges, lim);
  const double best = bestRate(edges, lim, edges.size());
  std::vector<size_t> el;
  for (size_t i : all) {
    const edgeState& e = edges[i];
    if (!rated(e) || rate[i] >= lim.turnShare * best) el.push_back(i);
  }
  // Only when every eligible edge is rated 0 (none is known to deliver).
  if (el.empty()) el = all;
  // A worker that stays keeps its connection's window (one more request on
  // its edge is not one more connection there); it moves only to even out
  // the workers of edges that take turns, as an edge that joined has none.
  // Homes change seldom, unlike the attempts in flight from one moment to
  // the next, so the workers do not hop between edges.
  // Staying asks less than joining (eligible rather than within turnShare):
  // an edge whose connections are seen to split one limit offers a further
  // connection its share, while one not yet seen so still shows a whole
  // connection's rate, and workers that left the first for it would only
  // find it as full and come back.
  if (prefer < edges.size() && std::find(all.begin(), all.end(), prefer) != all.end()) {
    const int mine = edges[prefer].homed - 1;
    const std::vector<double> now = currentRates(edges);
    size_t fewest = prefer;
    for (size_t i : el) {
      // Not to an edge that failed since it last delivered, nor to one where
      // its connection would get clearly less.
      if (i != prefer && (edges[i].strikes > 0 || now[i] < lim.turnShare * now[prefer])) continue;
      const int theirs = i == prefer ? mine : edges[i].homed;
      if (theirs < (fewest == prefer ? mine : edges[fewest].homed)) fewest = i;
    }
    return fewest;
  }
  const size_t turn = static_cast<size_t>(p) % edges.size();
  size_t out = std::find(el.begin(), el.end(), turn) != el.end() ? turn : el[static_cast<size_t>(p) % el.size()];
  // A full edge gains nothing from one more connection while an edge that
  // takes turns has none at all (its connections moved on or finished).
  if (edgeFull(edges[out], currentRates(edges)[out], lim)) {
    for (size_t i : el) {
      if (edges[i].live == 0 && rated(edges[i])) return i;
    }
  }
  return out;
}

bool askAhead(int64_t left, double rate, Duration rtt, const speedLimits& lim) {
  const double window = std::max(static_cast<double>(lim.aheadBytes), rate * Seconds(rtt) * lim.aheadRoundTrips);
  return static_cast<double>(left) <= window;
}

namespace {

// The eligible edge where a further connection is fastest, other than `avoid`.
size_t fastestOther(const std::vector<edgeState>& edges, const speedLimits& lim, size_t avoid) {
  std::vector<size_t> el = eligibleEdges(edges, lim);
  std::vector<double> rate = joinRates(edges, lim);
  // An edge whose chunks have shown its rate goes before one known only by
  // its sample.
  const bool any_measured =
      std::any_of(el.begin(), el.end(), [&](size_t i) { return i != avoid && edges[i].measured; });
  size_t best = edges.size();
  for (size_t i : el) {
    if (i == avoid || (any_measured && !edges[i].measured)) continue;
    if (best == edges.size()) {
      best = i;
      continue;
    }
    if (rate[i] > rate[best] || (rate[i] == rate[best] && edges[i].live < edges[best].live)) best = i;
  }
  return best == edges.size() ? (avoid < edges.size() ? avoid : el.front()) : best;
}

}  // namespace

size_t fasterEdge(const std::vector<edgeState>& edges, const speedLimits& lim, size_t avoid, size_t prefer) {
  std::vector<size_t> el = eligibleEdges(edges, lim);
  std::vector<double> rate = joinRates(edges, lim);
  const size_t best = fastestOther(edges, lim, avoid);
  if (prefer < edges.size() && prefer != best && std::find(el.begin(), el.end(), prefer) != el.end() &&
      (prefer != avoid || best == avoid) && rate[prefer] >= lim.turnShare * rate[best]) {
    return prefer;
  }
  return best;
}

double aloneScale(const std::vector<edgeState>& edges, size_t edge, const speedLimits& lim) {
  const edgeState& e = edges[edge];
  const double rate = currentRates(edges)[edge];
  if (e.live <= 1 || rate <= 0) return 1;
  // Uses the same sharing test as joinRates. Four attempts at 2.5 each scale back to 10, the rate
  // of one connection alone; live must therefore still include the attempt being rated.
  if (e.shared || (e.flowing > 0 && e.flow / e.flowing < lim.sharedShare * rate)) return e.live;
  return 1;
}

void noteAttempt(edgeState& e, bool ok, int64_t bytes, Duration took, const speedLimits& lim, double scale) {
  if (!ok) {
    ++e.strikes;
    return;
  }
  e.strikes = 0;
  const double secs = Seconds(took);
  if (bytes < lim.minRateBytes || secs <= 0) return;
  e.doneBytes += static_cast<double>(bytes) * scale;
  e.doneSecs += secs;
  e.rate = e.doneBytes / e.doneSecs;
  e.measured = true;
}

void noteSlow(edgeState& e, double rate) {
  // What it delivers now outweighs what it did before.
  e.rate = rate;
  e.doneBytes = rate;
  e.doneSecs = 1;
  e.measured = true;
  ++e.strikes;
}

double attemptRate(const attemptView& a) {
  const double secs = Seconds(a.age);
  return secs > 0 ? static_cast<double>(a.got) / secs : 0;
}

void noteFlows(std::vector<edgeState>& edges, const std::vector<attemptView>& live, const speedLimits& lim) {
  for (edgeState& e : edges) {
    e.flow = 0;
    e.flowing = 0;
  }
  for (const attemptView& a : live) {
    if (a.edge >= edges.size() || a.age < roundTrips(lim.flowAfter, edges[a.edge].rtt, lim.flowRounds)) continue;
    edges[a.edge].flow += attemptRate(a);
    ++edges[a.edge].flowing;
  }
  const std::vector<double> rate = currentRates(edges);
  for (size_t i = 0; i < edges.size(); ++i) {
    edgeState& e = edges[i];
    if (flowsSplitLimit(e, rate[i], lim)) e.shared = true;
  }
}

bool slowAttempt(const attemptView& attempt, const std::vector<edgeState>& edges, const speedLimits& lim) {
  attemptView a = attempt;
  a.got -= a.sharedGot;
  a.age -= a.sharedAge;
  if (a.left <= 0 || a.age < roundTrips(lim.slowAfter, a.rtt, lim.slowRounds)) return false;
  // Only an edge that has delivered chunks here is a reference: a sample's
  // speed, scaled by what another edge's chunks made of its own, says
  // little of a lossy route, where what a connection carries is bounded by
  // its loss and round trip, not by the sample's slow start.
  const std::vector<bool> benched = benchedEdges(edges, lim);
  const std::vector<double> join = joinRates(edges, lim);
  double ref = 0;
  Duration ref_rtt{0};
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i == a.edge || benched[i] || !edges[i].measured || join[i] <= ref) continue;
    ref = join[i];
    ref_rtt = edges[i].rtt;
  }
  if (ref <= 0 || ref * Seconds(a.age) < static_cast<double>(lim.slowBytes)) return false;
  // On an edge whose connections split one limit, each gets only its share:
  // judged by what it would get alone, so a full edge is not taken for a
  // slow one (its connections move by moveTarget instead, without strikes).
  // A connection moved to a slower edge for its room is expected to get
  // about moveFreshShare there; judged by the usual share, one that got a
  // little less would be abandoned at once, and the bytes its edge still had
  // queued for it would slow the next attempt there too.
  const double share = a.moved ? lim.moveFreshShare / 2 : lim.slowShare;
  const double scale = aloneScale(edges, a.edge, lim);
  double alone = attemptRate(a) * scale;
  // Beside a busy connection to a full edge a new one may get next to
  // nothing for a while (a drop-tail queue favours the flow already there):
  // there it is judged by the edge's connections on average.
  const edgeState& e = edges[a.edge];
  if (scale > 1 && e.flowing > 0) alone = std::max(alone, e.flow / e.flowing * scale);
  if (alone >= share * ref) return false;
  // Given up, its rest waits for a new connection there: only worth it when
  // that still brings the rest in sooner.
  const double left = static_cast<double>(a.left);
  return alone <= 0 || left / alone > Seconds(startCost(ref_rtt, ref)) + left / ref;
}

size_t moveTarget(const attemptView& a, const std::vector<edgeState>& edges, const speedLimits& lim,
                  bool fresh) {
  const size_t none = edges.size();
  if (a.edge >= edges.size() || a.retaken || a.age < roundTrips(lim.flowAfter, a.rtt, lim.flowRounds) ||
      a.left < lim.minSplit) {
    return none;
  }
  const std::vector<double> rate = currentRates(edges);
  auto full = [&](size_t i) { return edgeFull(edges[i], rate[i], lim); };
  if (edges[a.edge].live < 2 || !full(a.edge)) return none;
  // A full edge gains nothing from one more connection: its share would be
  // taken from the others there.
  const std::vector<double> join = joinRates(edges, lim);
  // A new chunk on a slower edge is still split at the end, so while there
  // are new chunks any edge not benched may take one.
  std::vector<size_t> candidates;
  if (fresh) {
    const std::vector<bool> benched = benchedEdges(edges, lim);
    for (size_t i = 0; i < edges.size(); ++i) {
      if (!benched[i]) candidates.push_back(i);
    }
  } else {
    candidates = eligibleEdges(edges, lim);
  }
  size_t to = none;
  for (size_t i : candidates) {
    if (i == a.edge || full(i) || join[i] <= 0) continue;
    if (to == none || join[i] > join[to]) to = i;
  }
  const double share = fresh ? lim.moveFreshShare : lim.moveShare;
  const double now = attemptRate(a);
  if (to == none || join[to] < share * now) return none;
  // A move opens a connection there: its cost must be worth it.
  const double here = now > 0 ? static_cast<double>(a.left) / now : std::numeric_limits<double>::infinity();
  const double cost = Seconds(startCost(edges[to].rtt, join[to]));
  if (fresh ? cost >= here : cost + static_cast<double>(a.left) / join[to] >= here) return none;
  return to;
}

move chooseMove(const std::vector<attemptView>& live, const std::vector<edgeState>& edges, const speedLimits& lim,
                bool fresh, const std::vector<bool>& blocked) {
  std::vector<bool> settling(edges.size());
  for (const attemptView& a : live) {
    if (a.edge < edges.size() && a.age < 2 * roundTrips(lim.flowAfter, a.rtt, lim.flowRounds)) settling[a.edge] = true;
  }
  move out;
  for (size_t i = 0; i < live.size(); ++i) {
    const attemptView& a = live[i];
    if (a.edge >= edges.size()) continue;
    if (out.attempt >= 0 && edges[a.edge].live <= edges[live[static_cast<size_t>(out.attempt)].edge].live) continue;
    const size_t to = moveTarget(a, edges, lim, fresh);
    if (to >= edges.size() || settling[to] || (to < blocked.size() && blocked[to])) continue;
    out = move{static_cast<int>(i), to};
  }
  return out;
}

takeover chooseTakeover(const std::vector<attemptView>& live, double takerRate, const speedLimits& lim,
                        Duration takerRtt) {
  const double min_takeover = Seconds(roundTrips(lim.minTakeover, takerRtt, lim.takeoverRounds));
  takeover out;
  double longest = 0;
  double victim_rate = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    const attemptView& a = live[i];
    const double v = attemptRate(a);
    if (a.retaken || a.age < roundTrips(lim.splitAfter, a.rtt, lim.splitRounds) || a.left <= 0 || v <= 0) continue;
    const double alone = a.idle >= roundTrips(lim.tailIdle, a.rtt, lim.tailIdleRounds)
                             ? std::numeric_limits<double>::infinity()
                             : static_cast<double>(a.left) / v;
    if (alone < min_takeover || alone <= longest) continue;
    longest = alone;
    victim_rate = v;
    out.victim = static_cast<int>(i);
  }
  if (out.victim < 0) return out;
  const attemptView& a = live[static_cast<size_t>(out.victim)];
  const double u = takerRate > 0 ? takerRate : victim_rate;
  const int64_t half = lim.minSplit / 2;
  const auto keep = static_cast<int64_t>(static_cast<double>(a.left) * victim_rate / (victim_rate + u));
  // A victim that would finish its share long after the taker finishes its
  // own is better stopped where it is.
  // Too little left to give both parts half of minSplit, or a victim that
  // has stopped delivering: the taker takes it all.
  const bool stopped = std::isinf(longest);
  out.keep = stopped || keep < half || a.left < 2 * half ? 0 : std::min(keep, a.left - half);
  // A new request costs about minTakeover before its first byte (and the
  // victim's bytes already on the wire past the split are lost): a split
  // that saves less than that only adds traffic.
  const double after = std::max(static_cast<double>(out.keep) / victim_rate, static_cast<double>(a.left - out.keep) / u);
  if (longest - after < min_takeover) return takeover{};
  return out;
}

tailTakeover planTakeover(const std::vector<attemptView>& live, const std::vector<edgeState>& edges,
                          const speedLimits& lim, size_t prefer) {
  tailTakeover out;
  out.taker = edges.size();
  const takeover alike = chooseTakeover(live, 0, lim);
  if (alike.victim < 0 || edges.empty()) return out;
  out.taker = fasterEdge(edges, lim, live[static_cast<size_t>(alike.victim)].edge, prefer);
  out.takerRate = joinRates(edges, lim)[out.taker];
  out.takerRtt = edges[out.taker].rtt;
  out.split = chooseTakeover(live, out.takerRate, lim, out.takerRtt);
  return out;
}

int64_t takerPart(int64_t rest, double takerRate, const speedLimits& lim, Duration takerRtt) {
  if (rest < 2 * lim.minSplit || takerRate <= 0) return rest;
  if (static_cast<double>(rest) / takerRate <= Seconds(roundTrips(lim.longTail, takerRtt, lim.longTailRounds))) {
    return rest;
  }
  return rest / 2;
}

}  // namespace velquist::download
