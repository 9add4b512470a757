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
#include <string_view>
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

// One sample as the vote sees it. Every byte a sample received is a say on
// what the file begins with, also when it stopped early.
struct ballot {
  bool ended = false;        // false while it runs
  bool complete = false;     // ended holding all of the sample (HashOK)
  bool whole = false;        // what it holds is the whole file
  std::string_view digest;   // of a complete sample
  std::string_view head;     // every byte it received, in order
};

// Whether two samples' bytes can both be the beginning of one file: equal
// where both have bytes, and neither, holding the whole file, is shorter.
bool consistentHeads(std::string_view a, bool a_whole, std::string_view b, bool b_whole);

// Where the vote on the samples' contents stands.
struct sampleTally {
  std::string digest;    // the leading content's; empty while no sample is complete
  bool whole = false;    // the leading content is the whole file
  int leader = -1;       // the earliest complete sample holding it, by index; -1: none
  bool settled = false;  // no sample still running can change the outcome
  bool tie = false;      // another content, or the samples against the leader, are as many
  // The samples that stopped early with bytes that contradict the leader
  // outnumber its votes: no content has a majority. (Complete samples of
  // other contents are groups of their own, weighed against it above.)
  bool outvoted = false;
  std::vector<bool> against;  // per ballot: its bytes so far contradict the leader
};

// Whether two tallies lead with the same content (digest, letter case
// aside, and whole-file flag), neither without a majority.
bool sameLeader(const sampleTally& a, const sampleTally& b);

// The vote over `ballots`, in sampling order. Complete samples holding the
// same bytes form a group; a sample that stopped early counts for every
// group its bytes agree with. The leader is the group with most votes,
// among equally many the one whose first sample came earliest. Samples that
// stopped early and contradict it count against it: more against than for
// leaves no content with a majority. Settled once no running sample could
// change the leader or that outcome (or none runs).
sampleTally tallySamples(const std::vector<ballot>& ballots);

// The vote and the samples as they stand at one moment.
struct sampleVote {
  sampleTally tally;
  // The ended samples, in sampling order; those whose bytes contradict the
  // leader carry "抽样内容与其他入口不一致" and are not passed.
  std::vector<probe::Result> samples;
  std::string head;    // the leading content's bytes
  bool whole = false;  // head is the whole file
};

// The samples of one download, all running at once: each starts when it is
// added, so a candidate can be sampled as soon as it passes the pre-screen.
// Each is cut ("抽样过慢：…") once it is hopeless next to the fastest good
// sample so far, or before there is one, next to the estimate given to
// Close, unless the bytes it has contradict the leading content: then its
// vote may yet decide. Thread-safe; the destructor stops what still runs and
// joins it.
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

  // After Close: waits until a good sample leads, no running sample has
  // contradicted it and none that ended outvotes it, and the others have had
  // their grace to join it; or until every sample has ended (or the context
  // ended). Returns the vote as it stands then.
  sampleVote WaitForStart();

  // Waits until the vote is settled (and the callbacks below have run) or
  // the context ended, and returns it. Samples still running once the vote
  // is settled (and the download has begun) are stopped: they can no longer
  // matter.
  sampleVote WaitSettled();

  // Whether WaitSettled would return at once.
  bool Settled() const;

  // Calls `changed` once, from whichever thread notices, if the vote settles
  // on another leader than that of `early` (sameLeader), or outvoted.
  void WatchLeader(const sampleTally& early, std::function<void()> changed);

  // Calls `settled` once, from whichever thread settles the vote, with the
  // tally and the samples that ended after WaitForStart returned (in
  // sampling order, marked as in sampleVote) and how many were still
  // running and stopped. Called at once when the vote settled after
  // WaitForStart returned but before this call; not called when it was
  // settled before WaitForStart returned.
  void OnLateSettle(std::function<void(const sampleTally&, const std::vector<probe::Result>&, size_t)> settled);

 private:
  void sample(size_t i);
  void progress(size_t i, int64_t got);
  void received(size_t i, const char* data, size_t n);
  void record(size_t i, probe::Result r);
  // Re-counts the vote once closed; what it returns is to be run unlocked.
  std::function<void()> settleLocked();
  // The slots in sampling order (in the order added before Close).
  std::vector<size_t> orderLocked() const;
  sampleTally tallyLocked() const;
  // The ended samples in sampling order, marked by `t`.
  std::vector<probe::Result> markedLocked(const sampleTally& t, bool late_only) const;
  sampleVote voteLocked(const sampleTally& t) const;
  // Whether sample i's bytes so far contradict the leader (leader_);
  // compares only what came in since it last looked.
  bool contradictsLocked(size_t i);
  // Recounts leader_ after a sample ended.
  void leadLocked();
  bool readyLocked(Clock::time_point now);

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
  std::vector<std::string> heads_;                   // guarded by mu_: every byte each sample received
  int leader_ = -1;                                  // guarded by mu_: slot of the leading content
  std::vector<size_t> checked_;                      // guarded by mu_: bytes compared with leader_'s
  std::vector<bool> contra_;                         // guarded by mu_: contradicts leader_
  std::vector<size_t> rank_;                         // guarded by mu_: slots in sampling order, once closed
  bool closed_ = false;                              // guarded by mu_
  std::optional<Duration> reference_;                // guarded by mu_: fastest good sample's time
  bool estimated_ = false;                           // guarded by mu_: reference_ is the estimate
  std::optional<Clock::time_point> firstGood_;       // guarded by mu_
  Duration firstGoodTook_{0};                        // guarded by mu_
  bool started_ = false;                             // guarded by mu_: WaitForStart returned
  bool settled_ = false;                             // guarded by mu_
  bool settledAtStart_ = false;                      // guarded by mu_: settled when WaitForStart returned
  bool announced_ = false;                           // guarded by mu_: settled, and its callbacks have run
  sampleTally tally_;                                // guarded by mu_
  sampleTally watched_;                               // guarded by mu_
  std::function<void()> changed_;                    // guarded by mu_
  std::function<void(const sampleTally&, const std::vector<probe::Result>&, size_t)> onSettle_;  // guarded by mu_
  const Clock::time_point start_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_SAMPLING_H_
