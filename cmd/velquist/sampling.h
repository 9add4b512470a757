// The range samples of `get`: the best candidates are sampled side by side,
// and the digest that most good samples share decides which edges serve the
// download. The download may begin as soon as one good sample leads; the
// samples still running keep counting, and the file is put in place only
// once no running sample can change the lead any more.
#ifndef VELQUIST_CMD_VELQUIST_SAMPLING_H_
#define VELQUIST_CMD_VELQUIST_SAMPLING_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/probe/probe.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// The length of every sample: the first MiB of the target.
constexpr int64_t kSampleBytes = 1048576;

// A sample that is on course to take more than kSampleCutFactor times the
// reference (the fastest good sample so far), and more than kSampleCutFloor,
// is cut: it would cost the user far more waiting than it could be worth.
constexpr int kSampleCutFactor = 10;
constexpr Duration kSampleCutFloor = std::chrono::seconds(1);

// Whether a sample `elapsed` into its run, holding `done` of `total` bytes
// of which the first came `first_byte` into it, is hopeless next to a
// reference sample that took `reference`: its first-byte wait plus its
// body's pace carried to the whole length. Judged only from
// kSampleCutFloor on; before a byte has arrived, only once the limit itself
// has passed.
bool sampleHopeless(Duration elapsed, int64_t done, int64_t total, Duration reference, Duration first_byte);

// What a sample of `sample_bytes` would take at the pace of the fastest
// passing pre-screen transfer: its wait for the first byte once, and its
// body's time scaled to the length (the body's time holds the connection's
// too, so the estimate errs long); nothing when no result moved a byte. It
// stands in for the reference until a sample is in, so that a slow edge
// whose sample starts first cannot hold the sampling up for its whole length.
std::optional<Duration> prescreenReference(const std::vector<probe::Result>& passing, int64_t sample_bytes);

// Once the first good sample is in, the others get half as long again as it took
// to join it before the download starts without them: edges about as fast
// as the best then serve the download from the start, a far slower one
// does not hold it up.
constexpr double kSampleGraceFactor = 0.5;

// Where the vote on the samples' contents stands.
struct sampleTally {
  std::string digest;    // the leading digest; empty while no sample is good
  bool settled = false;  // no sample still running can change the leader
  bool tie = false;      // several digests are shared by equally many samples
};

// The vote over `slots`, in sampling order (nullopt: still running). The
// leader is the digest most good samples share, among equally many the one
// whose first sample came earliest; it is settled once it leads by more than
// the samples still running could make up (or none runs).
sampleTally tallySamples(const std::vector<std::optional<probe::Result>>& slots);

// The samples of one download, all running at once: each starts when it is
// added, so a candidate can be sampled as soon as it passes the pre-screen.
// Each is cut ("抽样过慢：…") once it is hopeless next to the fastest good
// sample so far, or before there is one, next to the estimate given to
// Close. Thread-safe; the destructor stops what still runs and joins it.
class sampleRound {
 public:
  sampleRound(const Context& ctx, ui::Console& console, std::string url);
  ~sampleRound();
  sampleRound(const sampleRound&) = delete;
  sampleRound& operator=(const sampleRound&) = delete;

  // Starts a sample of the candidate of `health` (its IP and Source).
  void Add(const probe::Result& health);
  // No more samples will be added. `order` lists the sampled addresses in
  // sampling order (the pre-screen's rank), which breaks ties in the vote;
  // `estimate` stands in for the reference until a sample is in.
  void Close(const std::vector<std::string>& order, std::optional<Duration> estimate);

  // After Close: waits until a good sample leads and the others have had
  // their grace to join it, or until every sample has ended (or the context
  // ended). Returns the vote as it stands then and the samples ended by
  // then, in sampling order.
  std::pair<sampleTally, std::vector<probe::Result>> WaitForStart();

  // Waits until the vote is settled (and the callbacks below have run) or
  // the context ended; returns the tally and every ended sample in sampling
  // order. Samples still running once the vote is settled (and the download
  // has begun) are stopped: they can no longer matter.
  std::pair<sampleTally, std::vector<probe::Result>> WaitSettled();

  // Whether WaitSettled would return at once.
  bool Settled() const;

  // Calls `changed` once, from whichever thread notices, if the vote settles
  // on another digest than `digest` (letter case aside).
  void WatchLeader(std::string digest, std::function<void()> changed);

  // Calls `settled` once, from whichever thread settles the vote, with the
  // tally and the samples that ended after WaitForStart returned (in
  // sampling order) and how many were still running and stopped. Not called
  // when the vote was settled before WaitForStart returned.
  void OnLateSettle(std::function<void(const sampleTally&, const std::vector<probe::Result>&, size_t)> settled);

 private:
  void sample(size_t i);
  void progress(size_t i, int64_t got);
  void record(size_t i, probe::Result r);
  // Re-counts the vote once closed; what it returns is to be run unlocked.
  std::function<void()> settleLocked();
  std::vector<std::optional<probe::Result>> orderedLocked() const;
  bool readyLocked(Clock::time_point now) const;

  Context ctx_;     // the samples': ended once the vote is settled or the round is gone
  Context parent_;  // the command's
  ui::Console& console_;
  const std::string url_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<probe::Result> health_;                // guarded by mu_: one per sample, in the order added
  std::vector<std::optional<probe::Result>> slots_;  // guarded by mu_: each sample's result once ended
  std::vector<Clock::time_point> began_;             // guarded by mu_
  std::vector<int64_t> got_;                         // guarded by mu_: bytes per sample, for progress
  std::vector<bool> late_;                           // guarded by mu_: ended after the start
  std::vector<size_t> rank_;                         // guarded by mu_: slots in sampling order, once closed
  bool closed_ = false;                              // guarded by mu_
  std::optional<Duration> reference_;                // guarded by mu_: fastest good sample's time
  bool estimated_ = false;                           // guarded by mu_: reference_ is the estimate
  std::optional<Clock::time_point> firstGood_;       // guarded by mu_
  Duration firstGoodTook_{0};                        // guarded by mu_
  bool started_ = false;                             // guarded by mu_: WaitForStart returned
  bool settled_ = false;                             // guarded by mu_
  bool announced_ = false;                           // guarded by mu_: settled, and its callbacks have run
  sampleTally tally_;                                // guarded by mu_
  std::string watched_;                              // guarded by mu_
  std::function<void()> changed_;                    // guarded by mu_
  std::function<void(const sampleTally&, const std::vector<probe::Result>&, size_t)> onSettle_;  // guarded by mu_
  const Clock::time_point start_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_SAMPLING_H_
