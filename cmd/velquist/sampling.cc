#include "cmd/velquist/sampling.h"

#include <algorithm>
#include <atomic>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Result;

namespace {

bool good(const Result& r) { return !r.Err && r.HashOK; }

}  // namespace

bool sampleHopeless(Duration elapsed, int64_t done, int64_t total, Duration reference, Duration first_byte) {
  if (elapsed < kSampleCutFloor) return false;
  const double limit = std::max(Seconds(reference) * kSampleCutFactor, Seconds(kSampleCutFloor));
  // Without a byte the course is endless, but a late first byte is no
  // verdict before the limit itself has passed.
  if (done <= 0) return Seconds(elapsed) > limit;
  // The wait for the first byte is paid once; only the body's pace is
  // carried to the whole length.
  const double wait = std::clamp(Seconds(first_byte), 0.0, Seconds(elapsed));
  const double projected =
      wait + (Seconds(elapsed) - wait) * static_cast<double>(total) / static_cast<double>(done);
  return projected > limit;
}

std::optional<Duration> prescreenReference(const std::vector<Result>& passing, int64_t sample_bytes) {
  std::optional<Duration> best;
  for (const Result& h : passing) {
    if (h.Err || h.Bytes <= 0 || h.Duration <= Duration::zero()) continue;
    // The wait for the first byte is paid once; only the body's time grows
    // with the length.
    const Duration wait = h.TTFB > Duration::zero() && h.TTFB < h.Duration ? h.TTFB : Duration::zero();
    const auto body = static_cast<double>((h.Duration - wait).count());
    const Duration scaled =
        wait + Duration(static_cast<Duration::rep>(body * static_cast<double>(sample_bytes) / static_cast<double>(h.Bytes)));
    if (!best || scaled < *best) best = scaled;
  }
  return best;
}

bool consistentHeads(std::string_view a, bool a_whole, std::string_view b, bool b_whole) {
  const size_t n = std::min(a.size(), b.size());
  if (a.substr(0, n) != b.substr(0, n)) return false;
  // A whole file has nothing after its end.
  return !(a_whole && b.size() > a.size()) && !(b_whole && a.size() > b.size());
}

bool sameLeader(const sampleTally& a, const sampleTally& b) {
  return a.leader >= 0 && b.leader >= 0 && !a.outvoted && !b.outvoted && a.whole == b.whole &&
         probe::digestEqual(a.digest, b.digest);
}

sampleTally tallySamples(const std::vector<ballot>& ballots) {
  struct group {
    size_t first;  // the earliest ballot holding it
    int votes;
  };
  auto says = [](const ballot& b) { return b.ended && (!b.head.empty() || b.whole); };
  // The same bytes as the whole file and as the start of a longer one are
  // two different files.
  auto same = [](const ballot& a, const ballot& b) {
    return a.whole == b.whole && probe::digestEqual(a.digest, b.digest);
  };
  std::vector<group> groups;
  size_t running = 0, partial = 0;
  for (size_t i = 0; i < ballots.size(); ++i) {
    const ballot& b = ballots[i];
    if (!b.ended) {
      ++running;
      continue;
    }
    if (!b.complete) {
      if (says(b)) ++partial;
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return same(ballots[g.first], b); });
    if (it == groups.end()) groups.push_back({i, 0});
  }
  sampleTally t;
  t.against.assign(ballots.size(), false);
  if (groups.empty()) {
    t.settled = running == 0;
    return t;
  }
  // A group's votes: its complete samples and every sample that stopped
  // early with bytes that agree with them.
  for (group& g : groups) {
    const ballot& c = ballots[g.first];
    for (const ballot& b : ballots) {
      if (says(b) && (b.complete ? same(b, c) : consistentHeads(b.head, b.whole, c.head, c.whole))) {
        ++g.votes;
      }
    }
  }
  size_t best = 0;
  int second = 0;
  for (size_t k = 1; k < groups.size(); ++k) {
    if (groups[k].votes > groups[best].votes) {
      second = groups[best].votes;
      best = k;
    } else {
      second = std::max(second, groups[k].votes);
    }
  }
  const ballot& lead = ballots[groups[best].first];
  t.leader = static_cast<int>(groups[best].first);
  t.digest = std::string(lead.digest);
  t.whole = lead.whole;
  const int votes = groups[best].votes;
  int stopped_against = 0;
  for (size_t i = 0; i < ballots.size(); ++i) {
    const ballot& b = ballots[i];
    if (b.head.empty() && !(b.ended && b.whole)) continue;
    if (b.complete ? !same(b, lead) : !consistentHeads(b.head, b.ended && b.whole, lead.head, lead.whole)) {
      t.against[i] = true;
      if (b.ended && !b.complete) ++stopped_against;
    }
  }
  t.outvoted = stopped_against > votes;
  t.tie = second == votes || stopped_against == votes;
  // Strictly ahead even if every running sample joined the runner-up, the
  // samples against it, or a content not seen yet (which could gather at
  // most the running samples and those that stopped early).
  t.settled = running == 0 ||
              votes > std::max({second, static_cast<int>(partial), stopped_against}) + static_cast<int>(running);
  return t;
}

sampleRound::sampleRound(const Context& ctx, ui::Console& console, std::string url)
    : ctx_(WithCancel(ctx)), parent_(ctx), console_(console), url_(std::move(url)), start_(Clock::now()) {}

sampleRound::~sampleRound() {
  std::vector<std::thread> threads;
  {
    // Samples stopped by the round's end are no news for anyone.
    std::lock_guard<std::mutex> l(mu_);
    changed_ = nullptr;
    onSettle_ = nullptr;
    closed_ = true;
    threads = std::move(threads_);
  }
  ctx_.Cancel();
  for (std::thread& t : threads) t.join();
}

void sampleRound::Add(const Result& health) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  const size_t i = health_.size();
  health_.push_back(health);
  slots_.emplace_back();
  began_.push_back(Clock::now());
  got_.push_back(0);
  late_.push_back(false);
  heads_.emplace_back();
  heads_.back().reserve(static_cast<size_t>(kSampleBytes));
  checked_.push_back(0);
  contra_.push_back(false);
  threads_.emplace_back([this, i] { sample(i); });
}

void sampleRound::Close(const std::vector<std::string>& order, std::optional<Duration> estimate) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<bool> placed(health_.size());
    for (const std::string& ip : order) {
      for (size_t k = 0; k < health_.size(); ++k) {
        if (!placed[k] && health_[k].IP == ip) {
          rank_.push_back(k);
          placed[k] = true;
        }
      }
    }
    for (size_t k = 0; k < health_.size(); ++k) {
      if (!placed[k]) rank_.push_back(k);
    }
    if (!reference_ && estimate) {
      reference_ = estimate;
      estimated_ = true;
    }
    closed_ = true;
    leadLocked();
    after = settleLocked();
  }
  if (after) after();
  cv_.notify_all();
}

void sampleRound::progress(size_t i, int64_t got) {
  int64_t sum = 0;
  size_t n = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> l(mu_);
    got_[i] = got;
    // Shown for stage 3 only: once the download has begun, its own progress
    // line is the one shown.
    if (!closed_ || started_) return;
    for (int64_t g : got_) sum += g;
    n = health_.size();
    label = n == 1 ? health_[0].IP : Sprintf("%d 个入口", n);
  }
  console_.Progress(sum, kSampleBytes * static_cast<int64_t>(n), label, RateOver(sum, Clock::now() - start_));
}

void sampleRound::received(size_t i, const char* data, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  heads_[i].append(data, n);
}

void sampleRound::sample(size_t i) {
  Result h;
  Clock::time_point began;
  {
    std::lock_guard<std::mutex> l(mu_);
    h = health_[i];
    began = began_[i];
  }
  Context sample = WithCancel(ctx_);
  std::atomic<int64_t> done{0};
  std::atomic<Duration::rep> first_byte{0};  // since `began`; 0: none yet
  std::atomic<bool> cut{false};
  Duration cut_after{0};
  Duration reference{0};
  bool estimated = false;
  std::thread watch([&] {
    // Checked a few times a second; the sample's own end ends the watch.
    while (!sample.WaitFor(std::chrono::milliseconds(100))) {
      const Duration elapsed = Clock::now() - began;
      std::optional<Duration> ref;
      bool est = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        ref = reference_;
        est = estimated_;
      }
      if (!ref || !sampleHopeless(elapsed, done.load(), kSampleBytes, *ref, Duration(first_byte.load()))) continue;
      {
        // A sample that already says the leader is wrong is worth its
        // wait: cut, it could not outvote a fast edge serving other bytes.
        std::lock_guard<std::mutex> l(mu_);
        if (contradictsLocked(i)) continue;
      }
      cut_after = elapsed;
      reference = *ref;
      estimated = est;
      cut.store(true);
      sample.Cancel();
      return;
    }
  });
  Result r = probe::ProbeRangeCandidate(
      sample, url_, h.IP, h.Source, kSampleBytes,
      [&](int64_t got, int64_t) {
        if (got > 0 && first_byte.load() == 0) first_byte.store((Clock::now() - began).count());
        done.store(got);
        progress(i, got);
      },
      [this, i](const char* data, size_t n) { received(i, data, n); });
  sample.Cancel();
  watch.join();
  if (cut.load()) {
    r.HashOK = false;
    r.Whole = false;
    r.Digest.clear();
    r.BytesPerSec = 0;
    const std::string got = ui::FormatBytes(static_cast<double>(done.load()));
    r.Err = Error::New(estimated ? Sprintf("抽样过慢：%s 内只收到 %s，按预筛最快的入口估计 %s 即可完成",
                                           ui::FormatDuration(cut_after), got, ui::FormatDuration(reference))
                                 : Sprintf("抽样过慢：%s 内只收到 %s，参考入口 %s 完成", ui::FormatDuration(cut_after),
                                           got, ui::FormatDuration(reference)));
  }
  record(i, std::move(r));
}

void sampleRound::record(size_t i, Result r) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Samples stopped once the vote was settled and the download had begun
    // count for nothing.
    if (settled_ && started_) return;
    if (good(r)) {
      if (!reference_ || estimated_ || r.Duration < *reference_) {
        reference_ = r.Duration;
        estimated_ = false;
      }
      if (!firstGood_) {
        firstGood_ = Clock::now();
        firstGoodTook_ = *firstGood_ - began_[i];
      }
    }
    slots_[i] = std::move(r);
    late_[i] = started_;
    leadLocked();
    after = settleLocked();
  }
  if (after) after();
  cv_.notify_all();
}

std::vector<size_t> sampleRound::orderLocked() const {
  if (closed_) return rank_;
  std::vector<size_t> order(slots_.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  return order;
}

sampleTally sampleRound::tallyLocked() const {
  std::vector<ballot> ballots;
  for (size_t k : orderLocked()) {
    ballot b;
    b.head = heads_[k];
    if (const auto& s = slots_[k]) {
      b.ended = true;
      b.complete = good(*s);
      b.whole = s->Whole;
      b.digest = s->Digest;
    }
    ballots.push_back(b);
  }
  return tallySamples(ballots);
}

void sampleRound::leadLocked() {
  const sampleTally t = tallyLocked();
  const int slot = t.leader < 0 ? -1 : static_cast<int>(orderLocked()[static_cast<size_t>(t.leader)]);
  if (slot == leader_) return;
  leader_ = slot;
  std::fill(checked_.begin(), checked_.end(), 0);
  std::fill(contra_.begin(), contra_.end(), false);
}

bool sampleRound::contradictsLocked(size_t i) {
  if (leader_ < 0 || contra_[i]) return contra_[i];
  const std::string& lead = heads_[static_cast<size_t>(leader_)];
  const bool lead_whole = slots_[static_cast<size_t>(leader_)]->Whole;
  const std::string& mine = heads_[i];
  const size_t n = std::min(mine.size(), lead.size());
  if (checked_[i] < n && std::string_view(mine).substr(checked_[i], n - checked_[i]) !=
                             std::string_view(lead).substr(checked_[i], n - checked_[i])) {
    contra_[i] = true;
  }
  checked_[i] = std::max(checked_[i], n);
  if (lead_whole && mine.size() > lead.size()) contra_[i] = true;
  return contra_[i];
}

std::vector<Result> sampleRound::markedLocked(const sampleTally& t, bool late_only) const {
  std::vector<Result> out;
  const std::vector<size_t> order = orderLocked();
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& s = slots_[order[k]];
    if (!s || (late_only && !late_[order[k]])) continue;
    Result r = *s;
    if (t.against[k]) {
      r.HashOK = false;
      r.Err = Error::New("抽样内容与其他入口不一致");
    }
    out.push_back(std::move(r));
  }
  return out;
}

sampleVote sampleRound::voteLocked(const sampleTally& t) const {
  sampleVote v;
  v.tally = t;
  v.samples = markedLocked(t, false);
  if (t.leader >= 0) {
    const size_t slot = orderLocked()[static_cast<size_t>(t.leader)];
    v.head = heads_[slot];
    v.whole = slots_[slot]->Whole;
  }
  return v;
}

std::function<void()> sampleRound::settleLocked() {
  if (!closed_ || settled_) return nullptr;
  tally_ = tallyLocked();
  if (!tally_.settled) return nullptr;
  settled_ = true;
  // Samples ended by the command's own end (Ctrl+C) are no news.
  if (parent_.Done()) {
    changed_ = nullptr;
    onSettle_ = nullptr;
  }
  std::function<void()> changed;
  if (changed_ && !sameLeader(tally_, watched_)) changed = std::move(changed_);
  changed_ = nullptr;
  std::function<void(const sampleTally&, const std::vector<Result>&, size_t)> settled;
  std::vector<Result> late;
  size_t stopped = 0;
  if (started_ && onSettle_) {
    settled = std::move(onSettle_);
    late = markedLocked(tally_, true);
    for (size_t k : rank_) {
      if (!slots_[k]) ++stopped;
    }
  }
  onSettle_ = nullptr;
  // Once the download has begun, what still runs can no longer matter.
  if (started_) ctx_.Cancel();
  return [this, changed, settled, tally = tally_, late, stopped] {
    if (changed) changed();
    if (settled) settled(tally, late, stopped);
    // Only now: whoever waits for the settled vote also sees what the
    // callbacks did (a cancelled download, lines written).
    std::lock_guard<std::mutex> l(mu_);
    announced_ = true;
  };
}

bool sampleRound::readyLocked(Clock::time_point now) {
  if (!closed_) return false;
  if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); })) return true;
  if (!firstGood_ || leader_ < 0) return false;
  if (now < *firstGood_ + std::chrono::duration_cast<Duration>(firstGoodTook_ * kSampleGraceFactor)) return false;
  // A leader that bytes already in contradict is no ground to start on:
  // those samples may yet outvote it.
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (!slots_[k] && contradictsLocked(k)) return false;
  }
  // tally_ is recounted whenever a sample ends.
  return !tally_.outvoted;
}

sampleVote sampleRound::WaitForStart() {
  std::unique_lock<std::mutex> l(mu_);
  while (!readyLocked(Clock::now()) && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
  started_ = true;
  settledAtStart_ = settled_;
  // The samples still running after a settled vote could only add edges,
  // and the download no longer waits for them.
  if (settled_) ctx_.Cancel();
  return voteLocked(tallyLocked());
}

sampleVote sampleRound::WaitSettled() {
  std::unique_lock<std::mutex> l(mu_);
  while (!announced_ && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
  return voteLocked(settled_ ? tally_ : tallyLocked());
}

bool sampleRound::Settled() const {
  std::lock_guard<std::mutex> l(mu_);
  return announced_;
}

void sampleRound::WatchLeader(const sampleTally& early, std::function<void()> changed) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!settled_) {
      watched_ = early;
      changed_ = std::move(changed);
      return;
    }
    if (sameLeader(tally_, early)) return;
  }
  changed();
}

void sampleRound::OnLateSettle(
    std::function<void(const sampleTally&, const std::vector<Result>&, size_t)> settled) {
  sampleTally t;
  std::vector<Result> late;
  size_t stopped = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!settled_) {
      onSettle_ = std::move(settled);
      return;
    }
    // Settled between the start and now: the news is told all the same.
    if (!started_ || settledAtStart_ || parent_.Done()) return;
    t = tally_;
    late = markedLocked(tally_, true);
    for (size_t k : rank_) {
      if (!slots_[k]) ++stopped;
    }
  }
  settled(t, late, stopped);
}

}  // namespace velquist::cli
