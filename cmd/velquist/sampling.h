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
#include "internal/download/download.h"
#include "internal/probe/edge_link.h"
#include "internal/probe/probe.h"
#include "internal/probe/probes.h"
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

// At most this many candidates are sampled: the first to pass the pre-screen.
constexpr size_t kMaxSamples = 6;

// The longest the download's start waits for the sample that asked for its
// first range (sampleRound::TakeAhead), whatever its edge's round trip.
constexpr Duration kAheadWaitLimit = std::chrono::seconds(1);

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
// The file as the agreeing samples' answers describe it. Validators vote
// like bytes do: the size, ETag and Last-Modified that most of the good
// samples (no error, digest verified) report (on a tie, those of the earliest) are the file's,
// and the edges whose answers say otherwise serve no chunk (`odd`, in
// sampling order): a fast edge with a version of its own must not set the
// reference the honest majority is then held to.
struct fileVote {
  std::optional<download::FileInfo> file;  // none: no sample's answer says
  std::vector<std::string> odd;
};
fileVote voteFile(const std::vector<probe::Result>& samples);
// Whether two answers describe one file: the same size, ETag and
// Last-Modified.
bool sameValidators(const download::FileInfo& a, const download::FileInfo& b);
// Whether `r`'s answer describes `file`.
bool sameFile(const probe::Result& r, const download::FileInfo& file);

// The error of a sample whose bytes contradict the vote's leader.
inline constexpr const char* kSampleDisagrees = "抽样内容与其他入口不一致";

struct sampleVote {
  sampleTally tally;
  // The ended samples, in sampling order; those whose bytes contradict the
  // leader carry "抽样内容与其他入口不一致" and are not passed.
  std::vector<probe::Result> samples;
  std::string head;    // the leading content's bytes
  bool whole = false;  // head is the whole file
  std::optional<probe::Result> lead;  // the leading content's first sample
};

// The samples of one download, all running at once: each starts when it is
// added, as soon as its candidate passes the pre-screen, and the order they
// were added in breaks ties in the vote. Candidates still in the pre-screen
// count as samples running while they could still be added (Expect), so the
// vote never settles on what they could change; nor does it wait for what
// they could not. Each sample is cut ("抽样过慢：…") once it is hopeless next
// to the fastest good sample so far, or before there is one, next to the
// fastest pre-screen's pace, unless the bytes it has contradict the leading
// content: then its vote may yet decide. Samples go on after the vote is
// settled: one that agrees adds an edge to the download. A sample goes
// through its edge's link (`links`, when given), on the connection its
// pre-screen used: reserved at the pre-screen's head, it begins with that
// answer's bytes (probe::rangeSample). Thread-safe; the destructor stops
// what still runs and joins it.
class sampleRound {
 public:
  sampleRound(const Context& ctx, ui::Console& console, std::string url, size_t max_samples = kMaxSamples,
              std::shared_ptr<probe::EdgeLinks> links = nullptr);
  ~sampleRound();
  sampleRound(const sampleRound&) = delete;
  sampleRound& operator=(const sampleRound&) = delete;

  // A place for a candidate's sample, taken at its pre-screen's head so that
  // the sample's rest can be asked for at once behind it; none when the
  // round is closed or every place is taken or held. Add gives it up.
  std::shared_ptr<probe::rangeSample> Reserve();
  // Gives a place up unused (its candidate failed the pre-screen), dropping
  // what it asked for on `conn`.
  void Release(std::shared_ptr<probe::rangeSample> reserved, probe::linkConn conn);

  // From now on the sample that first comes near its end (of those that go
  // on from their pre-screen, the one most likely to be in first and lead)
  // asks for the download's first range (download::FirstRange with
  // `workers` as the download is asked for to `output`) on its
  // connection: the download then takes that range from its edge without
  // a round trip between.
  void AskAhead(int workers, std::string output);
  // That request, once its sample has ended, when its edge is among
  // `agreeing` (those whose samples agree); otherwise none, and it is
  // dropped. A sample that asked and still runs is given up to two of its
  // edge's round trips to end (it asked about that long before its end):
  // when it then agrees with the leader, the request is taken and `*joined`
  // is that sample, whose edge the caller is to give the download.
  std::shared_ptr<download::Ahead> TakeAhead(const std::vector<std::string>& agreeing,
                                             std::optional<probe::Result>* joined);

  // Starts a sample of the candidate of `health` (its IP and Source), unless
  // the round is closed or has max_samples already (held places counted,
  // but for the one `reserved` holds); returns whether it did. With
  // `reserved`, the sample goes on from the pre-screen's answer on `conn`
  // where it can; not started, it drops what it asked for there.
  bool Add(const probe::Result& health, std::shared_ptr<probe::rangeSample> reserved = nullptr,
           probe::linkConn conn = probe::linkConn());
  // `unfinished` candidates are still in the pre-screen: as many as there is
  // room for may yet be added. Until Expect or Close is first called the vote
  // does not settle.
  void Expect(size_t unfinished);
  // No more samples will be added.
  void Close();
  // The samples added so far, in order.
  std::vector<probe::Result> Added() const;
  // Waits until a sample has been added or the round is closed (or the
  // context ended).
  void WaitForFirst();
  // Calls `added` for each sample added, those added before at once, later
  // ones from the thread that adds them.
  void OnAdd(std::function<void(const probe::Result&)> added);

  // Waits until a good sample leads, no running sample has contradicted it
  // and none that ended outvotes it, or the vote is settled; or until the
  // round is closed and every sample has ended (or the context ended).
  // Returns the vote as it stands then.
  sampleVote WaitForStart();

  // Waits until the vote is settled (and the callbacks below have run) or
  // the context ended, and returns it. Samples still running go on: one that
  // agrees may still join the download.
  sampleVote WaitSettled();

  // Whether WaitSettled would return at once.
  bool Settled() const;

  // Waits until the round is closed and every sample has ended (or the
  // context ended), and returns the vote then: what the validators' vote
  // needs when the bytes' vote settled before it could.
  sampleVote WaitAllEnded();

  // Calls `changed` once, from whichever thread notices, if the vote settles
  // on another leader than that of `early` (sameLeader), or outvoted.
  void WatchLeader(const sampleTally& early, std::function<void()> changed);

  // Calls `ended` once for every sample that ends after WaitForStart
  // returned, marked as in sampleVote, whether it agrees with the leading
  // content (complete and holding it), and whether the vote is then a tie
  // (tally.tie): one that agrees at once, from
  // its own thread; one that does not, once the vote is settled (the leader
  // may yet change to its content), from the thread that settles it. Those
  // due before this call are passed at once. Not called for samples stopped
  // by the command's end or the round's.
  void OnLate(std::function<void(const probe::Result&, bool agrees, bool tie)> ended);

  // Calls `settled` once, from whichever thread settles the vote, with the
  // tally, if it settles after WaitForStart returned (at once if that was
  // before this call).
  void OnLateSettle(std::function<void(const sampleTally&)> settled);

 private:
  void sample(size_t i);
  void progress(size_t i, int64_t got);
  void received(size_t i, const char* data, size_t n);
  void record(size_t i, probe::Result r);
  // Re-counts the vote; what it returns is to be run unlocked.
  std::function<void()> settleLocked();
  sampleTally tallyLocked() const;
  // The ended samples in order, marked by `t`.
  std::vector<probe::Result> markedLocked(const sampleTally& t) const;
  probe::Result markedOneLocked(const sampleTally& t, size_t i) const;
  sampleVote voteLocked(const sampleTally& t) const;
  // Whether sample i's bytes so far contradict the leader (leader_);
  // compares only what came in since it last looked.
  bool contradictsLocked(size_t i);
  // Recounts leader_ after a sample ended.
  void leadLocked();
  bool readyLocked();
  // The round is closed and every sample in it has ended.
  bool allEndedLocked() const;

  Context ctx_;     // the samples': ended once the round is gone
  Context parent_;  // the command's
  ui::Console& console_;
  const std::string url_;
  const size_t max_;
  const std::shared_ptr<probe::EdgeLinks> links_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<probe::Result> health_;                // guarded by mu_: one per sample, in the order added
  size_t reserved_ = 0;                              // guarded by mu_: places held by Reserve
  std::optional<int> aheadWorkers_;                  // guarded by mu_: AskAhead's
  std::string aheadOutput_;                          // guarded by mu_: AskAhead's
  std::shared_ptr<download::Ahead> ahead_;           // guarded by mu_: the first sample's, with its connection once it ended
  bool aheadTaken_ = false;                          // guarded by mu_: TakeAhead was called
  bool aheadAsked_ = false;                          // guarded by mu_: a sample asked ahead
  std::vector<std::shared_ptr<probe::rangeSample>> conts_;  // guarded by mu_: each sample's start, taken by its thread
  std::vector<probe::linkConn> conns_;               // guarded by mu_: the connection it goes on
  std::vector<std::optional<probe::Result>> slots_;  // guarded by mu_: each sample's result once ended
  std::vector<Clock::time_point> began_;             // guarded by mu_
  std::vector<int64_t> got_;                         // guarded by mu_: bytes per sample, for progress
  std::vector<bool> late_;                           // guarded by mu_: ended after the start
  std::vector<bool> told_;                           // guarded by mu_: passed to onLate_
  std::vector<std::string> heads_;                   // guarded by mu_: every byte each sample received
  int leader_ = -1;                                  // guarded by mu_: slot of the leading content
  std::vector<size_t> checked_;                      // guarded by mu_: bytes compared with leader_'s
  std::vector<bool> contra_;                         // guarded by mu_: contradicts leader_
  size_t pending_ = 0;                               // guarded by mu_: candidates that may yet be added
  bool known_ = false;                               // guarded by mu_: pending_ has been told
  bool closed_ = false;                              // guarded by mu_
  std::optional<Duration> reference_;                // guarded by mu_: fastest good sample's time
  bool estimated_ = false;                           // guarded by mu_: reference_ is the pre-screen's estimate
  bool started_ = false;                             // guarded by mu_: WaitForStart returned
  bool settled_ = false;                             // guarded by mu_
  bool settledAtStart_ = false;                      // guarded by mu_: settled when WaitForStart returned
  bool announced_ = false;                           // guarded by mu_: settled, and its callbacks have run
  sampleTally tally_;                                // guarded by mu_
  sampleTally watched_;                              // guarded by mu_
  std::function<void()> changed_;                    // guarded by mu_
  std::function<void(const probe::Result&, bool, bool)> onLate_;  // guarded by mu_
  std::function<void(const sampleTally&)> onSettle_;        // guarded by mu_
  std::function<void(const probe::Result&)> onAdd_;         // guarded by mu_
  const Clock::time_point start_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_SAMPLING_H_
