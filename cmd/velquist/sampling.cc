#include "cmd/velquist/sampling.h"

#include <algorithm>
#include <atomic>

#include "cmd/velquist/download.h"
#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Result;

namespace {

constexpr int64_t kSampleBytes = 1048576;

bool good(const Result& r) { return !r.Err && r.HashOK; }

}  // namespace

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

sampleRound::sampleRound(const Context& ctx, ui::Console& console, std::string url, std::vector<Result> health,
                         std::optional<Duration> estimate)
    : ctx_(WithCancel(ctx)),
      parent_(ctx),
      console_(console),
      url_(std::move(url)),
      health_(std::move(health)),
      slots_(health_.size()),
      got_(health_.size()),
      reference_(estimate),
      late_(health_.size()),
      start_(Clock::now()) {
  for (size_t i = 0; i < health_.size(); ++i) threads_.emplace_back([this, i] { sample(i); });
}

sampleRound::~sampleRound() {
  {
    // Samples stopped by the round's end are no news for anyone.
    std::lock_guard<std::mutex> l(mu_);
    changed_ = nullptr;
    onSettle_ = nullptr;
  }
  ctx_.Cancel();
  for (std::thread& t : threads_) t.join();
}

void sampleRound::progress(size_t i, int64_t got) {
  int64_t sum = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Once the download has begun, its own progress line is the one shown.
    if (started_) return;
    got_[i] = got;
    for (int64_t g : got_) sum += g;
  }
  const std::string label =
      health_.size() == 1 ? health_[0].IP : Sprintf("%d 个入口", health_.size());
  console_.Progress(sum, kSampleBytes * static_cast<int64_t>(health_.size()), label,
                    RateOver(sum, Clock::now() - start_));
}

void sampleRound::sample(size_t i) {
  const Result& h = health_[i];
  Context sample = WithCancel(ctx_);
  std::atomic<int64_t> done{0};
  std::atomic<bool> cut{false};
  Duration cut_after{0};
  Duration reference{0};
  bool estimated = false;
  std::thread watch([&] {
    // Checked a few times a second; the sample's own end ends the watch.
    while (!sample.WaitFor(std::chrono::milliseconds(100))) {
      const Duration elapsed = Clock::now() - start_;
      std::optional<Duration> ref;
      bool est = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        ref = reference_;
        est = estimated_;
      }
      if (ref && sampleHopeless(elapsed, done.load(), kSampleBytes, *ref)) {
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
  std::function<void()> changed;
  std::function<void(const sampleTally&, const std::vector<Result>&, size_t)> settled;
  sampleTally tally;
  std::vector<Result> late;
  size_t stopped = 0;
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
      if (!firstGood_) firstGood_ = Clock::now();
    }
    slots_[i] = std::move(r);
    late_[i] = started_;
    tally = tallySamples(slots_);
    tally_ = tally;
    if (tally.settled && !settled_) {
      settled_ = true;
      // Samples ended by the command's own end (Ctrl+C) are no news.
      if (parent_.Done()) {
        changed_ = nullptr;
        onSettle_ = nullptr;
      }
      if (changed_ && !probe::digestEqual(tally.digest, watched_)) changed = std::move(changed_);
      changed_ = nullptr;
      if (started_ && onSettle_) {
        settled = std::move(onSettle_);
        for (size_t k = 0; k < slots_.size(); ++k) {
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
    }
  }
  if (changed) changed();
  if (settled) settled(tally, late, stopped);
  if (tally.settled) {
    // Only now: whoever waits for the settled vote also sees what the
    // callbacks did (a cancelled download, lines written).
    std::lock_guard<std::mutex> l(mu_);
    announced_ = true;
  }
  cv_.notify_all();
}

bool sampleRound::readyLocked(Clock::time_point now) const {
  if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); })) return true;
  if (!firstGood_) return false;
  const Duration took = *firstGood_ - start_;
  return now >= *firstGood_ + std::chrono::duration_cast<Duration>(took * kSampleGraceFactor);
}

std::vector<Result> sampleRound::WaitForStart() {
  std::unique_lock<std::mutex> l(mu_);
  while (!readyLocked(Clock::now()) && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
  started_ = true;
  // The samples still running after a settled vote could only add edges,
  // and the download no longer waits for them.
  if (settled_) ctx_.Cancel();
  std::vector<Result> out;
  for (const auto& s : slots_) {
    if (s) out.push_back(*s);
  }
  return out;
}

std::pair<sampleTally, std::vector<Result>> sampleRound::WaitSettled() {
  std::unique_lock<std::mutex> l(mu_);
  while (!announced_ && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
  std::vector<Result> out;
  for (const auto& s : slots_) {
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
