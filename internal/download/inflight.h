// The ranges the workers of one chunked download are fetching, as they all
// see them: an idle worker may split off the tail of another's range, and a
// slow attempt may be abandoned by whichever worker notices it. Also holds
// what is known of each edge's speed. Thread-safe.
#ifndef VELQUIST_DOWNLOAD_INFLIGHT_H_
#define VELQUIST_DOWNLOAD_INFLIGHT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/download/download.h"
#include "internal/download/plan.h"

namespace velquist::download {

// How often at most the running attempts are checked for slow ones.
constexpr Duration kJudgeEvery = std::chrono::milliseconds(100);

// The bytes [first, end) of a chunk, owned by one worker until they are in
// the file; `edge` is where its next attempt goes.
struct piece {
  int64_t chunk = 0;
  int64_t first = 0;
  int64_t end = 0;
  size_t edge = 0;
  // Its bytes were asked for before (it was split off another's range, or
  // an attempt at it ended early): it is not split again, so no byte is
  // asked for a third time for a tail.
  bool retaken = false;
  // A moved connection's new chunk (judged slow against the share it was
  // moved for: see slowAttempt).
  bool moved = false;
};

// One attempt in flight. Its worker admits the bytes as they arrive; other
// workers may lower `end` (a split) or abandon it, under `mu`, so that the
// split point always lies beyond every byte the attempt has taken.
struct inflight {
  int64_t chunk = 0;
  size_t edge = 0;
  int64_t first = 0;
  int64_t requested = 0;  // the end its request asked for
  bool retaken = false;   // see piece::retaken
  bool moved = false;     // see piece::moved
  Clock::time_point start;
  Context attempt;  // cancelled to abandon the attempt

  std::mutex mu;
  int64_t end = 0;         // guarded by mu
  int64_t received = 0;    // guarded by mu: bytes admitted, from first on
  Clock::time_point last;  // guarded by mu: when bytes were last admitted (start, before any)
  std::optional<Clock::time_point> first_byte;  // guarded by mu: when the first was admitted
  // guarded by mu: when it was last left alone on its edge (its start, if
  // never), and what it had received by then (attemptView::sharedGot).
  Clock::time_point since;
  int64_t sinceReceived = 0;
  bool abandoned = false;  // guarded by mu
  // guarded by mu: abandoned only to move its connection to this edge (not
  // for being slow); edges.size() otherwise
  size_t moveTo = SIZE_MAX;

  // Of `n` bytes arriving, how many still belong to this range (fewer than
  // n once a split has moved its end).
  int64_t admit(int64_t n);
  // Bytes of its range still to come.
  int64_t left();
  // Bytes per second so far.
  double rate();
};

struct rangeTable {
  // `ips` are the edges, `speeds` their sample speeds (as Options); edges
  // added to `joining` are taken in as they come, after them.
  rangeTable(std::vector<std::string> ips, const std::vector<double>& speeds, const speedLimits& lim,
             std::shared_ptr<EdgeFeed> joining = nullptr);
  // Where the edges' round trips come from (what their connections
  // measured); without it they are not known.
  void roundTripsFrom(std::function<Duration(const std::string& ip)> rtt);

  // The number of edges so far, and the address of one of them.
  size_t count();
  std::string ip(size_t edge);

  // The edge of the p-th piece's first attempt (plan.h's firstEdge; a
  // worker at home on `prefer` asks); the edge for work moved off `avoid`.
  size_t firstEdge(int64_t p, size_t prefer = SIZE_MAX);
  size_t fasterEdge(size_t avoid, size_t prefer = SIZE_MAX);
  // A worker's home edge changed (SIZE_MAX: none, as when it begins or ends).
  void rehome(size_t from, size_t to);
  // What one connection to the edge delivers as far as is known; 0: nothing.
  double rate(size_t edge);

  // A worker took a new piece / is done with one (completed, or it gave up).
  void own();
  void disown();

  // Registers an attempt at `pc` through `edge`.
  std::shared_ptr<inflight> open(const piece& pc, size_t edge, const Context& attempt);
  // An attempt asked for ahead, behind the one in flight on its connection:
  // unseen by the others (it is neither judged nor split) until promote,
  // when the one before it has ended; forget drops it unregistered.
  std::shared_ptr<inflight> prepare(const piece& pc, size_t edge, const Context& attempt);
  void promote(const std::shared_ptr<inflight>& a);
  // Unregisters it and learns from it, given the bytes it wrote and whether
  // it ended without an error. Returns its range's end as it ended up (a
  // split lowers it), whether that range came in whole (without an error, or
  // cut short by the split once every byte before the split point was in),
  // and whether the attempt was abandoned (as slow, or moved to another edge).
  struct closed {
    int64_t end = 0;
    bool whole = false;
    bool abandoned = false;
    size_t moveTo = SIZE_MAX;  // where the rest goes when it was moved; SIZE_MAX: not moved
  };
  closed close(const std::shared_ptr<inflight>& a, int64_t got, bool clean);

  // Abandons every attempt that is far slower than the best other edge, and
  // moves at most one connection off an edge that is full to one with room
  // (chooseMove; `fresh`: new chunks are left to hand out; to each edge at
  // most one per flowAfter); at most once per kJudgeEvery however often it
  // is called.
  void judge(bool fresh);

  // The rest of a range whose connection moved to start a new chunk: queued
  // (and owned by the queue) until a free worker takes it back, before any
  // new chunk, through the edge its chunk would have had first. The second
  // half of a long rest taken over (takerPart) is queued so too, and goes
  // where a further connection is fastest (fasterEdge).
  void giveBack(piece pc);
  // `prefer`: the home of the worker that takes it (see firstEdge).
  bool takeBack(piece* out, size_t prefer = SIZE_MAX);

  // For an idle worker (at home on `prefer`): splits off the tail of the
  // range that would finish last and hands it over in `out`. False when no
  // split is worth it.
  bool takeOver(piece* out, size_t prefer = SIZE_MAX);

  // Waits up to `poll` or until a piece is done. False once no worker owns
  // a piece any more (nothing to take over will come).
  bool waitForWork(Duration poll);
  // Wakes the waiters (the download is ending).
  void wake();

 private:
  // Moves a connection only when `moves` (the paced look, not an idle
  // worker's).
  void judgeLocked(Clock::time_point now, bool moves, bool fresh);
  // Takes in the edges that joined since the last look.
  void joinLocked();
  // Brings each edge's flow up to date with the attempts in flight.
  void flowsLocked(Clock::time_point now);
  attemptView viewLocked(inflight& a, Clock::time_point now);

  speedLimits lim_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<edgeState> edges_;                  // guarded by mu_
  std::vector<std::string> ips_;                  // guarded by mu_: one per edge
  std::shared_ptr<EdgeFeed> joining_;
  std::function<Duration(const std::string&)> rttOf_;
  size_t fed_ = 0;                                // guarded by mu_: feed entries looked at
  std::vector<std::shared_ptr<inflight>> live_;   // guarded by mu_
  int owned_ = 0;                                 // guarded by mu_
  std::vector<piece> returned_;                   // guarded by mu_: see giveBack
  std::vector<piece> halves_;                     // guarded by mu_: see takerPart
  std::atomic<int64_t> lastJudge_{0};             // steady clock, ns
  std::vector<Clock::time_point> lastMoveTo_;     // guarded by mu_: per edge, when a connection last moved there
};

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_INFLIGHT_H_
