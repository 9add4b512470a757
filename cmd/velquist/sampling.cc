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

sampleTally tallySamples(const std::vector<std::optional<Result>>& slots) {
  std::vector<std::pair<std::string, int>> groups;  // digest, samples holding it; earliest sample first
  size_t running = 0;
  for (const auto& s : slots) {
    if (!s) {
      ++running;
      continue;
    }
    if (!good(*s)) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return probe::digestEqual(g.first, s->Digest); });
    if (it == groups.end()) {
      groups.emplace_back(s->Digest, 1);
    } else {
      ++it->second;
    }
  }
  sampleTally t;
  if (groups.empty()) {
    t.settled = running == 0;
    return t;
  }
  auto best = groups.begin();
  int second = 0;
  for (auto it = groups.begin() + 1; it != groups.end(); ++it) {
    if (it->second > best->second) {
      second = best->second;
      best = it;
    } else {
      second = std::max(second, it->second);
    }
  }
  t.digest = best->first;
  t.tie = second == best->second;
  // Strictly ahead even if every running sample joined the runner-up (or a
  // digest not seen yet): then no tie can arise either.
  t.settled = running == 0 || best->second > second + static_cast<int>(running);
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
      if (ref && sampleHopeless(elapsed, done.load(), kSampleBytes, *ref, Duration(first_byte.load()))) {
        cut_after = elapsed;
        reference = *ref;
        estimated = est;
        cut.store(true);
        sample.Cancel();
        return;
      }
    }
  });
  Result r = probe::ProbeRangeCandidate(sample, url_, h.IP, h.Source, kSampleBytes, [&](int64_t got, int64_t) {
    if (got > 0 && first_byte.load() == 0) first_byte.store((Clock::now() - began).count());
    done.store(got);
    progress(i, got);
  });
  sample.Cancel();
  watch.join();
  if (cut.load()) {
    r.HashOK = false;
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
    after = settleLocked();
  }
  if (after) after();
  cv_.notify_all();
}

std::vector<std::optional<Result>> sampleRound::orderedLocked() const {
  std::vector<std::optional<Result>> out;
  for (size_t k : rank_) out.push_back(slots_[k]);
  return out;
}

std::function<void()> sampleRound::settleLocked() {
  if (!closed_ || settled_) return nullptr;
  tally_ = tallySamples(orderedLocked());
  if (!tally_.settled) return nullptr;
  settled_ = true;
  // Samples ended by the command's own end (Ctrl+C) are no news.
  if (parent_.Done()) {
    changed_ = nullptr;
    onSettle_ = nullptr;
  }
  std::function<void()> changed;
  if (changed_ && !probe::digestEqual(tally_.digest, watched_)) changed = std::move(changed_);
  changed_ = nullptr;
  std::function<void(const sampleTally&, const std::vector<Result>&, size_t)> settled;
  std::vector<Result> late;
  size_t stopped = 0;
  if (started_ && onSettle_) {
    settled = std::move(onSettle_);
    for (size_t k : rank_) {
      if (!slots_[k]) {
        ++stopped;
      } else if (late_[k]) {
        late.push_back(*slots_[k]);
      }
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

bool sampleRound::readyLocked(Clock::time_point now) const {
  if (!closed_) return false;
  if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); })) return true;
  if (!firstGood_) return false;
  return now >= *firstGood_ + std::chrono::duration_cast<Duration>(firstGoodTook_ * kSampleGraceFactor);
}

std::pair<sampleTally, std::vector<Result>> sampleRound::WaitForStart() {
  std::unique_lock<std::mutex> l(mu_);
  while (!readyLocked(Clock::now()) && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
  started_ = true;
  // The samples still running after a settled vote could only add edges,
  // and the download no longer waits for them.
  if (settled_) ctx_.Cancel();
  const std::vector<std::optional<Result>> ordered = orderedLocked();
  std::vector<Result> out;
  for (const auto& s : ordered) {
    if (s) out.push_back(*s);
  }
  return {tallySamples(ordered), out};
}

std::pair<sampleTally, std::vector<Result>> sampleRound::WaitSettled() {
  std::unique_lock<std::mutex> l(mu_);
  while (!announced_ && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
  std::vector<Result> out;
  for (const auto& s : orderedLocked()) {
    if (s) out.push_back(*s);
  }
  return {tally_, out};
}

bool sampleRound::Settled() const {
  std::lock_guard<std::mutex> l(mu_);
  return announced_;
}

void sampleRound::WatchLeader(std::string digest, std::function<void()> changed) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!settled_) {
      watched_ = std::move(digest);
      changed_ = std::move(changed);
      return;
    }
    if (probe::digestEqual(tally_.digest, digest)) return;
  }
  changed();
}

void sampleRound::OnLateSettle(
    std::function<void(const sampleTally&, const std::vector<Result>&, size_t)> settled) {
  std::lock_guard<std::mutex> l(mu_);
  if (!settled_) onSettle_ = std::move(settled);
}

}  // namespace velquist::cli
