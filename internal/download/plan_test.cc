// The speed-aware distribution's decisions, without sockets.
#include "internal/download/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velquist::download {
namespace {

using std::chrono::milliseconds;
constexpr double kM = 1048576;

edgeState rated(double mibps, int strikes = 0) {
  edgeState e;
  e.rate = mibps * kM;
  e.measured = true;
  e.strikes = strikes;
  return e;
}

TEST(PlanTest, SeedsComeFromTheSampleSpeeds) {
  std::vector<edgeState> e = seedEdges(3, {5 * kM, -1});
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].seed, 5 * kM);
  EXPECT_EQ(e[1].seed, 0);
  EXPECT_EQ(e[2].seed, 0);
  EXPECT_FALSE(e[0].measured);
  EXPECT_EQ(currentRates(e), (std::vector<double>{5 * kM, 0, 0}));
}

// Samples are short and pay for the connection: a measured edge shows how
// much faster chunks come, and the other samples are scaled by that.
TEST(PlanTest, MeasuredEdgesCalibrateTheSamples) {
  speedLimits lim;
  std::vector<edgeState> e = seedEdges(4, {10 * kM, 10 * kM, 2 * kM, 4 * kM});
  noteAttempt(e[0], true, 20 << 20, std::chrono::seconds(1), lim);  // twice its sample
  EXPECT_EQ(currentRates(e), (std::vector<double>{20 * kM, 20 * kM, 4 * kM, 8 * kM}));
  // The sample edge of equal speed keeps its turn.
  EXPECT_EQ(firstEdge(e, 1, lim), 1u);
  noteAttempt(e[3], true, 16 << 20, std::chrono::seconds(1), lim);  // four times its sample
  EXPECT_EQ(currentRates(e), (std::vector<double>{20 * kM, 30 * kM, 6 * kM, 16 * kM}));
  // A struck edge's measurement says nothing about samples.
  noteSlow(e[3], 1000);
  EXPECT_EQ(currentRates(e), (std::vector<double>{20 * kM, 20 * kM, 4 * kM, 1000}));
}

// Edges whose connections split one limit: rates are kept as one connection
// alone would see them, and a further connection is judged by its share.
TEST(PlanTest, ConnectionsThatShareAnEdgesLimitAreJudgedByTheirShare) {
  speedLimits lim;
  auto attempt = [](size_t edge, double mibps) {
    return attemptView{edge, static_cast<int64_t>(mibps * kM), 8 << 20, std::chrono::seconds(1)};
  };
  // Edge 0: rated 10 MiB/s alone, four connections at 2.5 each (a shared
  // limit). Edge 1: 40 MiB/s per connection, two running at full speed.
  // Edge 2: rated 10, idle.
  std::vector<edgeState> e = {rated(10), rated(40), rated(10)};
  e[0].live = 4;
  e[1].live = 2;
  std::vector<attemptView> live = {attempt(0, 2.5), attempt(0, 2.5), attempt(0, 2.5), attempt(0, 2.5),
                                   attempt(1, 40), attempt(1, 40)};
  noteFlows(e, live, lim);
  std::vector<double> join = joinRates(e, lim);
  EXPECT_DOUBLE_EQ(join[0], 2 * kM);  // a fifth connection: 10 / 5
  EXPECT_DOUBLE_EQ(join[1], 40 * kM);  // connections that do not slow each other
  EXPECT_DOUBLE_EQ(join[2], 10 * kM);
  EXPECT_EQ(aloneScale(e, 0, lim), 4);
  EXPECT_EQ(aloneScale(e, 1, lim), 1);
  // A share is judged as the connection would fare alone: a quarter of a
  // limit is no crawl next to an idle edge of the same limit, nor at the
  // boundary next to 40 MiB/s a connection; less than that next to it is
  // (the edge is judged by its connections on average, so they all crawl).
  std::vector<edgeState> same = {e[0], e[2]};
  EXPECT_FALSE(slowAttempt(attempt(0, 2.5), same, lim));
  EXPECT_FALSE(slowAttempt(attempt(0, 2.5), e, lim));
  for (double crawl : {2.4, 1.0}) {
    std::vector<edgeState> slower = e;
    slower[0].flow = 4 * crawl * kM;
    EXPECT_TRUE(slowAttempt(attempt(0, crawl), slower, lim)) << crawl;
  }
  // A finished share rates the edge at its whole limit.
  edgeState after = e[0];
  noteAttempt(after, true, 5 << 19, std::chrono::seconds(1), lim, aloneScale(e, 0, lim));
  EXPECT_DOUBLE_EQ(after.rate, 10 * kM);
  // Young attempts are not judged yet: an edge not seen sharing counts at
  // its rate, one seen sharing before counts them against it at once.
  std::vector<attemptView> young = {attemptView{0, 1000, 8 << 20, milliseconds(100)},
                                    attemptView{2, 1000, 8 << 20, milliseconds(100)}};
  e[0].live = 1;
  e[2].live = 1;
  noteFlows(e, young, lim);
  EXPECT_TRUE(e[0].shared);
  EXPECT_FALSE(e[2].shared);
  EXPECT_DOUBLE_EQ(joinRates(e, lim)[0], 5 * kM);
  EXPECT_DOUBLE_EQ(joinRates(e, lim)[2], 10 * kM);
}

// An edge rated `mibps` alone whose `live` connections were seen to share
// that limit: a further one would get a share of it.
edgeState fullEdge(double mibps, int live) {
  edgeState e = rated(mibps);
  e.live = live;
  e.shared = true;
  return e;
}

// The edge `rtt_ms` away.
edgeState far(edgeState e, int rtt_ms) {
  e.rtt = milliseconds(rtt_ms);
  return e;
}

// An edge rated `mibps` alone with `live` connections in flight, not seen
// sharing a limit.
edgeState edgeAt(double mibps, int live) {
  edgeState e = rated(mibps);
  e.live = live;
  return e;
}

// A full edge whose `flowing` attempts deliver `mibps_flow` together.
edgeState flowingEdge(double mibps, int flowing, double mibps_flow) {
  edgeState e = fullEdge(mibps, flowing);
  e.flowing = flowing;
  e.flow = mibps_flow * kM;
  return e;
}

TEST(PlanTest, FirstAttemptsFollowTheEdgesSpeeds) {
  struct Case {
    std::string what;
    std::vector<edgeState> edges;
    std::vector<size_t> want;  // first edges of chunks 0, 1, 2, ...
  };
  edgeState unknown;
  edgeState busy;
  busy.live = 1;
  edgeState dead = rated(0);
  const Case cases[] = {
      {"nothing known: in turn", {unknown, unknown, unknown}, {0, 1, 2, 0, 1}},
      {"equal edges: in turn", {rated(40), rated(40), rated(40)}, {0, 1, 2, 0}},
      {"near enough counts as equal", {rated(40), rated(32), rated(31)}, {0, 1, 2, 0}},
      {"slower edges wait for the best to fill up", {rated(40), rated(25), rated(21)}, {0, 0, 0, 0}},
      {"a full edge makes room for the next", {fullEdge(40, 3), rated(25), rated(21)}, {1, 1, 2, 2}},
      {"far slower edges get none", {rated(40), rated(10), rated(1.5)}, {0, 0, 0, 0}},
      {"a slow edge's turns go to the others in turn", {rated(40), rated(30), rated(1.5)}, {0, 1, 0, 0, 1, 1}},
      {"the best need not come first", {rated(1), rated(40), unknown}, {1, 1, 2, 2}},
      {"an unrated edge gets its turn, a dead one none", {rated(40), dead, unknown}, {0, 2, 2, 0}},
      {"a benched edge sits out", {rated(40), rated(40, 2), rated(40, 1)}, {0, 2, 2, 0}},
      {"every edge benched: none sits out, speeds still count", {rated(40, 2), rated(1, 3), rated(40, 2)}, {0, 2, 2, 0}},
      {"an unrated edge on trial waits for its rating", {rated(40), busy, unknown}, {0, 2, 2, 0, 0}},
      {"unless no other edge is there", {busy, busy}, {0, 1, 0}},
      {"sample seeds rate as well", seedEdges(3, {40 * kM, 2 * kM, 39 * kM}), {0, 2, 2, 0}},
      {"a full edge's turns go to one left with no connection", {fullEdge(40, 4), rated(8)}, {1, 1, 1}},
      {"...not to one that has a connection", {fullEdge(40, 4), edgeAt(8, 1)}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> got;
    for (size_t p = 0; p < c.want.size(); ++p) got.push_back(firstEdge(c.edges, static_cast<int64_t>(p), speedLimits{}));
    EXPECT_EQ(got, c.want);
  }
}

TEST(PlanTest, WorkMovesToTheFastestOtherEdge) {
  struct Case {
    std::string what;
    std::vector<edgeState> edges;
    size_t avoid;
    size_t want;
  };
  std::vector<edgeState> busy = {rated(40), rated(40), rated(40)};
  busy[1].live = 2;
  busy[2].live = 1;
  const Case cases[] = {
      {"the fastest", {rated(10), rated(40), rated(30)}, 0, 1},
      {"not the one it leaves", {rated(10), rated(40), rated(30)}, 1, 2},
      {"ties: fewer in flight", busy, 0, 2},
      {"only the one it leaves", {rated(10), rated(1)}, 0, 0},
      {"not a benched one", {rated(10), rated(40, 2), rated(20)}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fasterEdge(c.edges, speedLimits{}, c.avoid), c.want);
  }
}

TEST(PlanTest, FinishedAttemptsRateTheEdge) {
  speedLimits lim;
  edgeState e = seedEdges(1, {kM})[0];
  e.strikes = 1;
  noteAttempt(e, true, 4 << 20, std::chrono::seconds(1), lim);  // 4 MiB/s, whatever the sample said
  EXPECT_EQ(e.rate, 4 * kM);
  EXPECT_TRUE(e.measured);
  EXPECT_EQ(e.strikes, 0);
  noteAttempt(e, true, 2 << 20, std::chrono::seconds(1), lim);  // with it, bytes over time
  EXPECT_EQ(e.rate, 3 * kM);
  noteAttempt(e, true, 1000, milliseconds(1), lim);  // too short to say
  EXPECT_EQ(e.rate, 3 * kM);
  // A range that came in a burst weighs as the little time it took.
  noteAttempt(e, true, 2 << 20, milliseconds(200), lim);
  EXPECT_DOUBLE_EQ(e.rate, 8 * kM / 2.2);
  noteAttempt(e, false, 4 << 20, std::chrono::seconds(1), lim);
  noteAttempt(e, false, 0, std::chrono::seconds(1), lim);
  EXPECT_EQ(e.strikes, 2);
  EXPECT_DOUBLE_EQ(e.rate, 8 * kM / 2.2);
  noteSlow(e, 1000);
  EXPECT_EQ(e.rate, 1000);
  EXPECT_EQ(e.strikes, 3);
}

TEST(PlanTest, SlowIsJudgedOnlyWithEnoughEvidence) {
  struct Case {
    std::string what;
    std::vector<edgeState> edges;
    attemptView a;
    bool slow;
  };
  const std::vector<edgeState> mixed = {rated(40), rated(1.5)};
  const auto second = std::chrono::seconds(1);
  const Case cases[] = {
      {"crawling after a second", mixed, {1, 100 << 10, 3 << 20, second}, true},
      {"nothing at all after a second", mixed, {1, 0, 4 << 20, second}, true},
      {"too early to say", mixed, {1, 0, 4 << 20, milliseconds(900)}, false},
      {"a fair share", mixed, {1, 11 << 20, 4 << 20, second}, false},
      {"nothing left to save", mixed, {1, 100 << 10, 0, second}, false},
      {"the best edge is not judged by itself", mixed, {0, 100 << 10, 3 << 20, second}, false},
      {"the others too slow to have shown more", {rated(1), rated(1)}, {1, 0, 4 << 20, second}, false},
      {"...until they would have", {rated(1), rated(1)}, {1, 0, 4 << 20, std::chrono::seconds(3)}, true},
      {"a benched edge is no reference", {rated(40, 2), rated(1.5)}, {1, 100 << 10, 3 << 20, second}, false},
      {"nothing known of the others", {edgeState{}, rated(1.5)}, {1, 0, 3 << 20, second}, false},
      {"the others known only by their samples", seedEdges(2, {40 * kM, 1.5 * kM}), {1, 100 << 10, 3 << 20, second},
       false},
      {"a share of a limit its edge's connections split", {fullEdge(12, 8), rated(12)},
       {0, 3 << 19, 4 << 20, second}, false},
      {"...that crawls even for a share", {fullEdge(12, 8), rated(12)}, {0, 100 << 10, 4 << 20, second}, true},
      {"a moved connection's new chunk at a sixth of the best", mixed,
       {1, 7 << 20, 4 << 20, second, false, {}, true}, false},
      {"...below an eighth of it", mixed, {1, 4 << 20, 4 << 20, second, false, {}, true}, true},
      {"...the same rate on any other chunk", mixed, {1, 7 << 20, 4 << 20, second}, true},
      {"starved beside another connection, fair since left alone", mixed,
       {1, (100 << 10) + (11 << 20), 4 << 20, 2 * second, false, {}, false, 100 << 10, second}, false},
      {"...judged over its whole life", mixed, {1, (100 << 10) + (11 << 20), 4 << 20, 2 * second}, true},
      {"...alone too briefly to judge", mixed,
       {1, 100 << 10, 4 << 20, 2 * second, false, {}, false, 100 << 10, milliseconds(1500)}, false},
      {"starved on a full edge that delivers", {flowingEdge(12, 2, 12), rated(12)}, {0, 0, 4 << 20, second},
       false},
      {"...whose connections all crawl", {flowingEdge(12, 2, 1), rated(12)}, {0, 0, 4 << 20, second}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(slowAttempt(c.a, c.edges, speedLimits{}), c.slow);
  }
}

// On a long route a connection is judged only after round trips enough to
// grow its window, and work moves only when that beats what a new
// connection there costs.
TEST(PlanTest, OnALongRouteTimesGrowWithTheRoundTrip) {
  const Duration rtt = milliseconds(250);
  EXPECT_EQ(roundTrips(std::chrono::seconds(1), rtt, 8), std::chrono::seconds(2));
  EXPECT_EQ(roundTrips(std::chrono::seconds(1), milliseconds(1), 8), std::chrono::seconds(1));
  EXPECT_EQ(startCost(Duration::zero(), 1e9), Duration::zero());
  // 20 Mbit/s at 250 ms: a window of 625 kB grows from 14.6 kB in about
  // five and a half round trips, besides the three of the handshakes and
  // the request.
  EXPECT_NEAR(Seconds(startCost(rtt, 2.5e6)), 0.25 * (3 + std::log2(2.5e6 * 0.25 / kInitialWindow) - 1), 1e-6);
  EXPECT_EQ(startCost(milliseconds(1), 1e6), milliseconds(3)) << "a window that needs no growing";

  auto far = [rtt](edgeState e) {
    e.rtt = rtt;
    return e;
  };
  const std::vector<edgeState> mixed = {far(rated(40)), far(rated(1.5))};
  const auto second = std::chrono::seconds(1);
  EXPECT_FALSE(slowAttempt({1, 100 << 10, 3 << 20, second, false, {}, false, 0, {}, rtt}, mixed, speedLimits{}))
      << "eight round trips have not passed";
  EXPECT_TRUE(slowAttempt({1, 250 << 10, 3 << 20, 2500 * milliseconds(1), false, {}, false, 0, {}, rtt}, mixed,
                          speedLimits{}));
  // Its rest would come in 2.5 s; a new connection to the fast edge takes
  // about 2.9 s before it delivers at its rate.
  EXPECT_FALSE(slowAttempt({1, 250 << 10, 256 << 10, 2500 * milliseconds(1), false, {}, false, 0, {}, rtt}, mixed,
                           speedLimits{}));

  // A split saves 0.75 s: worth it when the taker's edge is near, not two
  // 500 ms round trips away.
  speedLimits lim;
  lim.minSplit = 1 << 20;
  lim.splitAfter = milliseconds(500);
  lim.minTakeover = milliseconds(500);
  const std::vector<attemptView> live = {{0, 2 << 20, 3 << 20, second}};
  EXPECT_EQ(chooseTakeover(live, 0, lim, milliseconds(10)).victim, 0);
  EXPECT_EQ(chooseTakeover(live, 0, lim, milliseconds(500)).victim, -1);

  // The next range is asked for two round trips of the rate before the end.
  EXPECT_TRUE(askAhead(1 << 20, 2.5e6, rtt, lim));
  EXPECT_FALSE(askAhead(2 << 20, 2.5e6, rtt, lim));
  EXPECT_TRUE(askAhead(512 << 10, 2.5e6, Duration::zero(), lim));
  EXPECT_FALSE(askAhead((512 << 10) + 1, 1e9, Duration::zero(), lim));
}

// A worker stays on its home edge unless the edges that take turns are
// home to fewer workers elsewhere (but not one that just failed); it does
// not follow the attempts in flight, which come and go.
TEST(PlanTest, AWorkerStaysWhileTheEdgesAreEvenlyServed) {
  speedLimits lim;
  auto home = [](int homed, int strikes = 0, int live = 0) {
    edgeState e = rated(10, strikes);
    e.homed = homed;
    e.live = live;
    return e;
  };
  EXPECT_EQ(firstEdge({home(3), home(1), home(2)}, 7, lim, 0), 1u);
  EXPECT_EQ(firstEdge({home(3), home(3), home(2)}, 7, lim, 0), 0u);
  EXPECT_EQ(firstEdge({home(3), home(1, 1), home(2)}, 7, lim, 0), 0u) << "the edge with fewer just failed";
  EXPECT_EQ(firstEdge({home(3), home(0), home(0)}, 7, lim, 0), 1u);
  EXPECT_EQ(firstEdge({home(3, 0, 0), home(3, 0, 3), home(2, 0, 2)}, 7, lim, 0), 0u)
      << "its edge has no attempt in flight for a moment";
  // Without a home: the turns.
  EXPECT_EQ(firstEdge({home(3), home(1), home(2)}, 7, lim), 1u);
  EXPECT_EQ(firstEdge({home(3), home(1), home(2)}, 8, lim), 2u);
  // An edge far slower than the best is no place to stay, and no place to
  // go to for the balance.
  std::vector<edgeState> slow = {home(1), home(1)};
  slow[1].rate = 1 * kM;
  EXPECT_EQ(firstEdge(slow, 3, lim, 1), 0u);
  std::vector<edgeState> slower = {home(3), home(0)};
  slower[1].rate = 7 * kM;
  EXPECT_EQ(firstEdge(slower, 3, lim, 0), 0u);
  slower[1].rate = 8 * kM;
  EXPECT_EQ(firstEdge(slower, 3, lim, 0), 1u);
  // Home's connections are seen to split one limit, the others' not yet: a
  // further connection at home gets a third of 9 MiB/s, one elsewhere shows
  // all of 5. Within half of it the worker stays (leaving would only fill
  // the others to the same state); below that it goes.
  std::vector<edgeState> capped = {home(2, 0, 2), home(3, 0, 2), home(3, 0, 2)};
  capped[0].rate = 9 * kM;
  capped[0].shared = true;
  capped[1].rate = capped[2].rate = 5 * kM;
  EXPECT_EQ(firstEdge(capped, 4, lim, 0), 0u);
  EXPECT_EQ(firstEdge(capped, 4, lim), 1u) << "without a home: by turns among those within turnShare";
  capped[0].live = 3;
  EXPECT_EQ(firstEdge(capped, 4, lim, 0), 1u);
  // Work taken off another edge stays at home when home is nearly as good.
  std::vector<edgeState> three = {home(3), home(3), home(2)};
  three[1].rate = 8 * kM;
  EXPECT_EQ(fasterEdge(three, lim, 2), 0u);
  EXPECT_EQ(fasterEdge(three, lim, 2, 1), 1u);
  three[1].rate = 5 * kM;
  EXPECT_EQ(fasterEdge(three, lim, 2, 1), 0u) << "home gives half of the best";
  EXPECT_EQ(fasterEdge(three, lim, 1, 1), 0u) << "work moved off home goes elsewhere";
}

// A connection leaves an edge whose connections split one limit for an
// edge with room: the edge it leaves loses little, the other gains.
TEST(PlanTest, ConnectionsMoveFromAFullEdgeToOneWithRoom) {
  const int64_t M = 1 << 20;
  const auto second = std::chrono::seconds(1);
  struct Case {
    std::string what;
    std::vector<edgeState> edges;
    attemptView a;
    size_t want;         // 2: stays
    bool fresh = false;  // new chunks are left to hand out
  };
  const attemptView slowShare{0, 1 * M, 8 * M, second};  // 1 MiB/s, as its edge's share
  const Case cases[] = {
      {"a full edge and one with room", {fullEdge(4, 4), rated(3)}, slowShare, 1},
      {"an edge with room only for a trickle", {fullEdge(4, 4), rated(0.3)}, slowShare, 2},
      {"...worth a new chunk there while new chunks are left", {fullEdge(4, 4), rated(0.3)}, slowShare, 1, true},
      {"...but not below a quarter of the rate", {fullEdge(4, 4), rated(0.2)}, slowShare, 2, true},
      {"connections that do not slow each other stay", {edgeAt(4, 4), rated(3)}, {0, 4 * M, 8 * M, second}, 2},
      {"the last connection to an edge stays", {fullEdge(4, 1), rated(3)}, slowShare, 2},
      {"the other edge is full too", {fullEdge(4, 4), fullEdge(3, 3)}, slowShare, 2},
      {"too young to judge", {fullEdge(4, 4), rated(3)}, {0, M / 2, 8 * M, milliseconds(300)}, 2},
      {"too little left to move", {fullEdge(4, 4), rated(3)}, {0, 1 * M, M / 2, second}, 2},
      {"a retaken range is not asked for a third time", {fullEdge(4, 4), rated(3)}, {0, 1 * M, 8 * M, second, true},
       2},
      // 8 MiB left at 1 MiB/s: 8 s here. A new connection 800 ms away at
      // 3 MiB/s costs about 7.5 s before it delivers: 10.2 s there.
      {"a far edge whose new connection costs more than it saves", {fullEdge(4, 4), far(rated(3), 800)}, slowShare,
       2},
      {"...but worth a new chunk there", {fullEdge(4, 4), far(rated(3), 800)}, slowShare, 1, true},
      {"...not when the cost outlasts the rest here", {fullEdge(4, 4), far(rated(3), 3000)}, slowShare, 2, true},
  };
  speedLimits lim;
  lim.minSplit = M;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(moveTarget(c.a, c.edges, lim, c.fresh), c.want);
  }
}

// Which attempt moves, of those moveTarget would move, and where.
TEST(PlanTest, OneConnectionMovesFromTheEdgeWithTheMost) {
  const int64_t M = 1 << 20;
  const auto second = std::chrono::seconds(1);
  const attemptView on0{0, 1 * M, 8 * M, second};
  const attemptView on1{1, 1 * M, 8 * M, second};
  struct Case {
    std::string what;
    std::vector<attemptView> live;
    std::vector<bool> blocked;
    move want;
  };
  // Edge 0 full with four, edge 1 full with two, edge 2 with room.
  std::vector<edgeState> edges = {fullEdge(4, 4), fullEdge(4, 2), rated(3)};
  const Case cases[] = {
      {"from the edge with the most", {on1, on0, on0}, {}, {1, 2}},
      {"the first of them", {on0, on1, on0}, {}, {0, 2}},
      {"none to an edge just moved to", {on1, on0}, {false, false, true}, {-1, 0}},
      {"none to an edge whose newest connection does not show in its flow yet",
       {on0, {2, M / 4, 8 * M, milliseconds(900)}}, {}, {-1, 0}},
      {"...which it does after twice flowAfter", {on0, {2, M, 8 * M, milliseconds(1000)}}, {}, {0, 2}},
      {"nothing to move", {{0, 1 * M, 8 * M, milliseconds(300)}}, {}, {-1, 0}},
  };
  speedLimits lim;
  lim.minSplit = M;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const move m = chooseMove(c.live, edges, lim, false, c.blocked);
    EXPECT_EQ(m.attempt, c.want.attempt);
    if (c.want.attempt >= 0) {
      EXPECT_EQ(m.to, c.want.to);
    }
  }
}

TEST(PlanTest, TakeoverSplitsTheRangeThatWouldFinishLast) {
  const int64_t M = 1 << 20;
  const auto second = std::chrono::seconds(1);
  struct Case {
    std::string what;
    std::vector<attemptView> live;
    double taker;  // bytes per second
    int victim;
    int64_t keep;
  };
  const Case cases[] = {
      {"nothing in flight", {}, 10 * kM, -1, 0},
      {"an equal taker takes half", {{0, 4 * M, 4 * M, second}}, 4 * kM, 0, 2 * M},
      {"taker unknown: as fast as the victim", {{0, 4 * M, 4 * M, second}}, 0, 0, 2 * M},
      {"a faster taker takes more", {{0, 1 * M, 4 * M, second}}, 3 * kM, 0, 1 * M},
      {"a far slower victim stops where it is", {{0, 1 * M, 4 * M, second}}, 100 * kM, 0, 0},
      {"the one that would finish last",
       {{0, 8 * M, 2 * M, second}, {1, 1 * M, 3 * M, second}, {2, 2 * M, 4 * M, second}},
       0, 1, 3 * M / 2},
      {"too young to judge", {{0, 1 * M, 4 * M, milliseconds(400)}}, 0, -1, 0},
      {"too little left to split, and a taker no faster", {{0, 100 << 10, M - 1, second}}, 0, -1, 0},
      {"too little left to split: a faster taker takes all", {{0, 100 << 10, M - 1, second}}, 1 * kM, 0, 0},
      {"too little left to split, and taking it all saves too little", {{0, M / 2, M - 1, second}}, 0.6 * kM, -1, 0},
      {"done soon anyway", {{0, 16 * M, 4 * M, second}}, 0, -1, 0},
      {"nothing received yet: left to the slow judge", {{0, 0, 4 * M, second}}, 0, -1, 0},
      {"a split that saves less than a request costs", {{0, 6 * M, 4 * M, second}}, 0, -1, 0},
      {"a taker too slow to help", {{0, 4 * M, 4 * M + (1 << 19), second}}, 1, -1, 0},
      {"a range split off before is not split again", {{0, 1 * M, 4 * M, second, true}}, 0, -1, 0},
      {"a victim that has gone quiet is taken over whole",
       {{0, 16 * M, 64 << 10, second, false, milliseconds(300)}, {1, 1 * M, 3 * M, second}}, 0, 0, 0},
      {"...not before it has been quiet that long",
       {{0, 16 * M, 64 << 10, second, false, milliseconds(200)}}, 0, -1, 0},
      {"...nor when it was asked for before", {{0, 16 * M, 64 << 10, second, true, milliseconds(300)}}, 0, -1, 0},
      {"the one that would finish last unless it was split off before",
       {{0, 1 * M, 3 * M, second, true}, {1, 1 * M, 2 * M, second}}, 0, 1, 1 * M},
  };
  // The boundaries the cases are written against.
  speedLimits lim;
  lim.minSplit = M;
  lim.splitAfter = milliseconds(500);
  lim.minTakeover = milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    takeover t = chooseTakeover(c.live, c.taker, lim);
    EXPECT_EQ(t.victim, c.victim);
    EXPECT_EQ(t.keep, c.keep);
  }
}

// What an idle worker takes over, and from whom: the taker's edge decides
// how much the victim keeps, but a live victim's short rest is not taken
// whole by a faster connection (most of it is on its way already).
TEST(PlanTest, AnIdleWorkerTakesOverWhatSplittingPaysForFromTheFasterEdge) {
  const int64_t M = 1 << 20, K = 1 << 10;
  const auto two = std::chrono::seconds(2);
  const milliseconds rtt(180);
  const attemptView big{0, 1 * M, 4 * M, two, false, {}, false, 0, {}, rtt};          // 0.5 MiB/s, 8 s left
  const attemptView dragging{0, 64 * K, 400 * K, two, false, {}, false, 0, {}, rtt};  // 32 KiB/s, 12.5 s left
  const attemptView quiet{0, 64 * K, 400 * K, two, false, milliseconds(600), false, 0, {}, rtt};
  struct Case {
    std::string what;
    attemptView victim;
    std::vector<edgeState> edges;
    size_t prefer;
    int want;       // victim, -1: none
    size_t taker;   // when one
    int64_t keep;
  };
  const std::vector<edgeState> one = {far(rated(1.5), 180)};
  const std::vector<edgeState> two_edges = {far(rated(1.5), 180), far(rated(3.5), 250)};
  const Case cases[] = {
      {"its own edge's rate sets the split", big, one, 0, 0, 0, M},
      {"the faster edge takes more", big, two_edges, 0, 0, 1, M / 2},
      {"the worker's home when it is about as fast", big,
       {far(rated(1.5), 180), far(rated(3.5), 250), far(rated(3), 300)}, 2, 0, 2, 4 * M / 7},
      {"a live rest too short to split stays", dragging, two_edges, 1, -1, 0, 0},
      {"...unless it has gone quiet: then it is taken whole", quiet, two_edges, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tailTakeover t = planTakeover({c.victim}, c.edges, speedLimits{}, c.prefer);
    EXPECT_EQ(t.split.victim, c.want);
    if (c.want < 0) {
      EXPECT_EQ(t.taker, c.edges.size());
      continue;
    }
    EXPECT_EQ(t.split.keep, c.keep);
    EXPECT_EQ(t.taker, c.taker);
    EXPECT_EQ(t.takerRate, c.edges[c.taker].rate);
    EXPECT_EQ(t.takerRtt, c.edges[c.taker].rtt);
  }
}

// A long rest taken over is shared with the next connection to come free.
TEST(PlanTest, ALongTakenRestIsHalved) {
  const int64_t M = 1 << 20;
  speedLimits lim;
  lim.minSplit = M;
  EXPECT_EQ(takerPart(8 * M, 4 * kM, lim), 4 * M);  // two seconds' worth
  EXPECT_EQ(takerPart(4 * M, 4 * kM, lim), 4 * M);  // done within a second
  EXPECT_EQ(takerPart(2 * M - 1, 0.5 * kM, lim), 2 * M - 1);  // halves under minSplit
  EXPECT_EQ(takerPart(2 * M, 0, lim), 2 * M);  // taker's rate unknown
}

}  // namespace
}  // namespace velquist::download
