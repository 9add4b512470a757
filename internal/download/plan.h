// Which edge gets which work in the chunked download, judged from the rates
// the edges deliver while it runs: decisions only, no sockets and no clock
// (callers pass ages and byte counts).
//
// The aim is that more edges never make a download slower: an edge far
// slower than the best one gets no chunk of its own, an attempt that crawls
// while others deliver is abandoned (its bytes are kept, the rest goes to a
// faster edge), and at the end idle workers take over the tail of the range
// that would finish last. Edges of equal speed share the chunks in turn.
#ifndef VELQUIST_DOWNLOAD_PLAN_H_
#define VELQUIST_DOWNLOAD_PLAN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/context.h"

namespace velquist::download {

// An edge whose rate is below this share of the best edge's gets no first
// attempts: a connection to it would fetch a chunk slower than the same
// connection to the best edge.
constexpr double kFirstAttemptShare = 0.5;
// Among those, the edges where a further connection would get at least this
// share of the best such rate take turns; the others wait until the better
// edges fill up (their connections seen sharing a limit), so connections go
// where they get most.
constexpr double kTurnShare = 0.75;
// An attempt delivering below this share of the best other edge's rate is
// abandoned...
constexpr double kSlowShare = 0.25;
// ...but only once it has run this long...
constexpr Duration kSlowJudgeAfter = std::chrono::seconds(1);
// ...and the best other edge would have delivered this much in that time, so
// the handshake and the first bytes of a good edge are not held against it.
constexpr int64_t kSlowJudgeBytes = 2 << 20;
// Failures or abandoned attempts in a row after which an edge gets no first
// attempts (while another edge has not reached as many).
constexpr int kBenchStrikes = 2;
// A completed attempt shorter than this says more about latency than rate.
constexpr int64_t kMinRateBytes = 256 << 10;
// Tail takeover: a range is split only when at least this much of it is left
// (each part gets at least half; with less, the taker takes all of it)...
constexpr int64_t kMinSplitBytes = 1 << 19;
// ...when its attempt has run long enough for its rate to mean something...
constexpr Duration kSplitJudgeAfter = std::chrono::milliseconds(250);
// ...and when splitting finishes it at least this much sooner: about what a
// new request costs before its first byte (the taker has mostly a kept
// connection to its edge), with the victim's bytes already on the wire past
// the split point lost. Less than that, and a split only adds traffic.
constexpr Duration kMinTakeoverTime = std::chrono::milliseconds(100);
// An attempt that has received nothing for this long, with bytes left, is
// taken to deliver no more in time, whatever its rate so far: a packet lost
// at the end of a flow waits for a retransmission timeout (200 ms or more,
// doubling), and its rest may be taken over whole.
constexpr Duration kTailIdle = std::chrono::milliseconds(300);
// A rest taken over that would keep its taker longer than this is shared
// with the next connection to come free: a taken rest is not split again,
// and the taker's edge may deliver less than its rate said.
constexpr Duration kLongTailTime = std::chrono::seconds(1);

// Attempts count towards their edge's flow once they have run this long:
// younger ones are still in their handshake or slow start.
constexpr Duration kFlowJudgeAfter = std::chrono::milliseconds(500);
// Connections to one edge that each deliver below this share of its rate
// are taken to share a limit of the edge (or of the path to it): one more
// connection would then only split it further.
constexpr double kSharedShare = 0.6;

// A connection moves off an edge whose connections share one limit (those
// left there get its share, so the edge loses little) to another edge where
// a further connection would get at least this share of what it gets now.
constexpr double kMoveShare = 0.5;
// While new chunks are still to be handed out, a moving connection gives the
// rest of its range back (the next free connection takes it) and starts a
// new chunk at the edge it moves to, which a tail takeover may still split:
// no range gets stuck on the slower edge, so an edge with this share of the
// rate is worth a connection that its full edge hardly misses.
constexpr double kMoveFreshShare = 0.25;

// Each worker starts with about this many ranges of its own to ask for, one
// behind the other on its connection (chunks are cut in halves, none below
// minSplit, until there are as many): a range asked for ahead keeps the
// connection busy, while the tails of others that a worker takes over once
// none is left cost it a round trip each.
constexpr int kRangesPerWorker = 4;

// On a long route the times above are too short: a connection needs round
// trips to grow its congestion window, and a request a round trip for its
// first byte. Each of them is the larger of its own value and as many of
// the edge's measured round trips as these say.
constexpr double kSlowRoundTrips = 8;      // slowAfter
constexpr double kFlowRoundTrips = 6;      // flowAfter
constexpr double kSplitRoundTrips = 4;     // splitAfter
constexpr double kTakeoverRoundTrips = 2;  // minTakeover: the taker's request, the victim's bytes past the split
constexpr double kTailIdleRoundTrips = 3;  // tailIdle: a retransmission timeout is well over a round trip
constexpr double kLongTailRoundTrips = 4;  // longTail
// The congestion window a new connection starts with (ten segments).
constexpr double kInitialWindow = 14600;

// A connection asks for its next range while the current one still comes,
// once this many round trips of its rate are left of it (or kAheadBytes,
// whichever is more): the next answer's first byte comes about a round trip
// after its request leaves, and a connection that waits idle for it lets
// its congestion window go unused. Asked much earlier, the next range would
// be tied to the connection longer than it needs to be.
constexpr double kAheadRoundTrips = 2;
constexpr int64_t kAheadBytes = 512 << 10;

// The thresholds above; tests use shorter times.
struct speedLimits {
  double firstShare = kFirstAttemptShare;
  double turnShare = kTurnShare;
  double slowShare = kSlowShare;
  Duration slowAfter = kSlowJudgeAfter;
  int64_t slowBytes = kSlowJudgeBytes;
  int strikes = kBenchStrikes;
  int64_t minRateBytes = kMinRateBytes;
  int64_t minSplit = kMinSplitBytes;
  Duration splitAfter = kSplitJudgeAfter;
  Duration minTakeover = kMinTakeoverTime;
  Duration tailIdle = kTailIdle;
  Duration longTail = kLongTailTime;
  double sharedShare = kSharedShare;
  Duration flowAfter = kFlowJudgeAfter;
  double moveShare = kMoveShare;
  double moveFreshShare = kMoveFreshShare;
  int rangesPerWorker = kRangesPerWorker;
  double aheadRoundTrips = kAheadRoundTrips;
  int64_t aheadBytes = kAheadBytes;
  double slowRounds = kSlowRoundTrips;
  double flowRounds = kFlowRoundTrips;
  double splitRounds = kSplitRoundTrips;
  double takeoverRounds = kTakeoverRoundTrips;
  double tailIdleRounds = kTailIdleRoundTrips;
  double longTailRounds = kLongTailRoundTrips;
};

// The larger of `base` and `rounds` round trips of `rtt`.
Duration roundTrips(Duration base, Duration rtt, double rounds);

// What a request costs before it delivers at `rate` when it needs a new
// connection to an edge `rtt` away: the TCP and TLS handshakes and the
// request's own round trip, and the round trips a new congestion window
// takes to grow to the rate (less the bytes it carries meanwhile). Zero for
// an unknown round trip.
Duration startCost(Duration rtt, double rate);

// What the download knows of one edge.
struct edgeState {
  double seed = 0;        // its sample speed; 0: none
  double rate = 0;        // bytes per second over one connection in this download
  double doneBytes = 0;   // of the attempts that rated it: their bytes (each as one connection alone)...
  double doneSecs = 0;    // ...and their time
  bool measured = false;  // rate holds a measurement
  int strikes = 0;        // failed or abandoned attempts since its last good one
  int live = 0;           // attempts in flight
  double flow = 0;        // bytes per second of those of its attempts in flight...
  int flowing = 0;        // ...that have run long enough to be judged (how many)
  bool shared = false;    // its connections were seen to split one limit
  Duration rtt{0};        // its measured round trip; zero: not known
  int homed = 0;          // workers whose connection is to it (their home)
};

// One edge per candidate, seeded with its sample speed where there is one (a
// missing or non-positive speed leaves it unrated).
std::vector<edgeState> seedEdges(size_t n, const std::vector<double>& speeds);

// Each edge's rate as the decisions use it: its measurement, else its sample
// speed scaled by how the measured edges' chunk rates compare with their own
// samples (a sample is short and pays for the connection, so only the
// samples' proportions carry over); 0 for an unrated edge.
std::vector<double> currentRates(const std::vector<edgeState>& edges);

// What one more connection to each edge would deliver: its current rate,
// unless its connections share a limit (edgeState::shared, or its attempts
// in flight each deliver below sharedShare of its rate): then the new one
// would get an equal part of it.
std::vector<double> joinRates(const std::vector<edgeState>& edges, const speedLimits& lim);

// The best rate a further connection would get (joinRates) among edges that
// are not benched, leaving out `except` (pass edges.size() to leave out
// none); 0 when none is known.
double bestRate(const std::vector<edgeState>& edges, const speedLimits& lim, size_t except);

// Edges that may get a first attempt: not benched, and either within
// firstShare of the best rate (both as joinRates) or not rated yet (so it gets rated; while its
// first attempt runs, only when no other edge qualifies). An edge sits out
// for its strikes only while another has fewer, so the list is never empty.
std::vector<size_t> eligibleEdges(const std::vector<edgeState>& edges, const speedLimits& lim);

// The edge of the p-th piece's first attempt, among the eligible edges not
// rated yet and those within turnShare of the best. A worker that asks from
// its home edge `prefer` (counted in its `homed`), while that is eligible
// at all, stays there, its
// connection's window kept, while no other of them (none that failed since
// it last delivered) is home to fewer workers than its edge is besides it;
// otherwise it goes to the one home to fewest (an edge that joined, say)
// that gives a connection at least turnShare of what its own edge does.
// Without a home: edge p mod n when it is one of them (so edges of equal
// speed keep their turns), else they in turn; but when that edge is full
// (see moveTarget), one of them with no attempt in flight at all.
size_t firstEdge(const std::vector<edgeState>& edges, int64_t p, const speedLimits& lim, size_t prefer = SIZE_MAX);

// Whether an attempt with `left` bytes still to come at `rate` bytes a
// second, on a connection whose round trip is `rtt` (zero: not known),
// should have its connection's next range asked for now: once no more than
// aheadRoundTrips of its rate, or aheadBytes, are left.
bool askAhead(int64_t left, double rate, Duration rtt, const speedLimits& lim);

// The edge for work taken away from `avoid` (an abandoned remainder, a
// split-off tail): the eligible edge where a further connection is fastest
// other than it (one measured in this download before one known only by its
// sample), ties going to the one with fewer attempts in flight, then to the
// earlier one; `avoid` itself only when no other edge is eligible. A worker that takes the work from
// its home `prefer` keeps it there when a further connection there gets at
// least turnShare of that: its connection is open already.
size_t fasterEdge(const std::vector<edgeState>& edges, const speedLimits& lim, size_t avoid, size_t prefer = SIZE_MAX);

// How much faster than `edge`'s connections each deliver now one connection
// alone would: the number in flight when they share a limit (joinRates),
// else 1. Rates are kept as one connection alone would see them, so an edge
// whose limit several connections split does not look slow for it.
double aloneScale(const std::vector<edgeState>& edges, size_t edge, const speedLimits& lim);

// Records a finished attempt: `ok` with `bytes` in `took` (from its first
// byte: the wait for that is the route's, not the rate's; times `scale`,
// see aloneScale) rates the edge (all its rated attempts' bytes over all
// their time, so that a short range that came in one burst on a connection
// with a grown window does not make a lossy edge look fast) and clears its
// strikes; otherwise it earns a strike.
void noteAttempt(edgeState& e, bool ok, int64_t bytes, Duration took, const speedLimits& lim, double scale = 1);
// Records an attempt abandoned at `rate`: the edge is rated so and earns a strike.
void noteSlow(edgeState& e, double rate);

// An attempt in flight as the planner sees it.
struct attemptView {
  size_t edge = 0;
  int64_t got = 0;   // bytes received so far
  int64_t left = 0;  // bytes of its range still to come
  Duration age{0};   // since its request was started
  bool retaken = false;  // its bytes were asked for before: never split again
  Duration idle{0};  // since its last byte arrived (or its request, before any)
  bool moved = false;  // a moved connection's new chunk (see slowAttempt)
  // Of got and age, what came before it was last left alone on its edge:
  // until then it had a share of the edge, and a new connection beside a
  // busy one may get next to none, so slowAttempt leaves them out.
  int64_t sharedGot = 0;
  Duration sharedAge{0};
  Duration rtt{0};  // its edge's round trip
};

// Bytes per second of an attempt so far; 0 before any time has passed.
double attemptRate(const attemptView& a);

// Sets each edge's flow and flowing from the attempts in flight (those that
// have run flowAfter count), and marks an edge shared once two or more of
// them each deliver below sharedShare of its rate. An edge stays marked for
// the download: its young attempts count against it at once.
void noteFlows(std::vector<edgeState>& edges, const std::vector<attemptView>& live, const speedLimits& lim);

// True when the attempt, as one connection alone would see it (aloneScale;
// since it was left alone, if it was; on a full edge, the edge's attempts
// on average when that is more), is far slower than the best other edge
// measured in this download (below slowShare of it; a moved connection's new chunk only below half of
// moveFreshShare, the share it was moved for), judged only after slowAfter
// (in round trips too) and once that edge would have delivered slowBytes,
// and only when its rest would come sooner there, a new connection's cost
// (startCost) included.
bool slowAttempt(const attemptView& a, const std::vector<edgeState>& edges, const speedLimits& lim);

// Where the attempt's connection would do more good: another eligible edge
// that is not full (the fastest for a further connection) when the
// attempt's own edge is full (shared, or its attempts in flight each deliver
// below sharedShare of its rate) with other connections there, the attempt
// has run flowAfter, has at least minSplit left and is not retaken, and the
// other edge would give a further connection at least moveShare of the
// attempt's rate (when `fresh`, new chunks are left: the connection starts
// one there and its range's rest goes to another, so any edge not benched
// will do, at moveFreshShare), and the move pays for a new connection's
// cost (startCost) there: the rest comes sooner (when not `fresh`), or the
// cost is less than the rest would take where it is; edges.size() when it
// is best where it is.
size_t moveTarget(const attemptView& a, const std::vector<edgeState>& edges, const speedLimits& lim,
                  bool fresh = false);

// The move judge's pick among the attempts in flight: one that moveTarget
// would move, from the edge with the most attempts in flight (there the
// others lose least by it, and an edge just filled by a move does not give
// it away; the first such on ties), to an edge not `blocked` and with no
// attempt younger than twice flowAfter (its flow does not show that one
// yet: it counts after flowAfter, and is past its slow start in as long
// again). `attempt` indexes `live`; -1: no move.
struct move {
  int attempt = -1;
  size_t to = 0;
};
move chooseMove(const std::vector<attemptView>& live, const std::vector<edgeState>& edges, const speedLimits& lim,
                bool fresh, const std::vector<bool>& blocked);

// An idle worker's takeover: `victim` indexes the views (-1: none worth it)
// and `keep` is how much of its remaining range it keeps, counted from what it
// has received; the rest goes to the idle worker.
struct takeover {
  int victim = -1;
  int64_t keep = 0;
};

// The range that would finish last on its own, if splitting it pays: keep is
// chosen so that it and a taker at `takerRate` (0: as fast as the victim)
// finish together, and leaves the taker at least half of minSplit; a keep
// below that half, or a range with less than minSplit left, becomes 0: the
// victim stops where it is and the taker takes the rest. A split pays when
// it finishes the range at least minTakeover (in round trips of the
// taker's edge, `takerRtt`, too) sooner. An attempt idle for tailIdle (in
// its edge's round trips too) counts as one that would not finish: its rest
// is taken whole. Attempts at retaken ranges are never victims: no byte is
// asked for a third time.
takeover chooseTakeover(const std::vector<attemptView>& live, double takerRate, const speedLimits& lim,
                        Duration takerRtt = Duration::zero());

// An idle worker's takeover with its taker found. A range is taken over
// only when splitting it pays with a taker no faster than its own
// connection (chooseTakeover with no taker rate), or when it has gone
// quiet: what a slow but live connection has left is mostly on its way
// already (in flight, being retransmitted, in the server's send buffer),
// and a faster taker of all of it would fetch those bytes twice. Then the
// taker is the edge fasterEdge picks away from the victim's (the worker's
// home `prefer` first), and its rate (as joinRates) and round trip decide
// how the range is split (chooseTakeover).
struct tailTakeover {
  takeover split;
  size_t taker = 0;
  double takerRate = 0;
  Duration takerRtt{0};
};
tailTakeover planTakeover(const std::vector<attemptView>& live, const std::vector<edgeState>& edges,
                          const speedLimits& lim, size_t prefer);

// How much of a rest of `rest` bytes, taken over by a connection at
// `takerRate` on an edge `takerRtt` away, it fetches itself: all, or its
// first half (the other goes to the next connection to come free) when it
// would take longer than longTail (in round trips too) and each half is at
// least minSplit.
int64_t takerPart(int64_t rest, double takerRate, const speedLimits& lim, Duration takerRtt = Duration::zero());

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_PLAN_H_
