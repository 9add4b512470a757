#include "cmd/velquist/prescreen.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Candidate;
using probe::Result;

std::vector<Result> preflightCandidates(const Context& ctx, const std::string& url,
                                        const std::vector<Candidate>& candidates, int workers,
                                        const HealthProbeFunc& probe_fn, const preflightCut& cut) {
  std::vector<Result> results(candidates.size());
  if (workers <= 0) workers = 1;
  size_t n = std::min(static_cast<size_t>(workers), candidates.size());
  // The probes run under a context of their own, so the cut ends them
  // without touching the caller's.
  Context probes = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable changed;
  size_t passed = 0, finished = 0;  // guarded by mu
  std::atomic<bool> cut_made{false};
  // Indices are handed out strictly in candidate order, one at a time, and
  // each worker writes only the slot of the index it took.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t w = 0; w < n; w++) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        Result r;
        if (!cut_made.load()) r = probe_fn(probes, url, candidates[i].IP, candidates[i].Source);
        if (cut_made.load() && (r.Err || r.IP.empty())) {
          // Whatever the probe said last, the cut is why it ended.
          r.IP = candidates[i].IP;
          r.Source = candidates[i].Source;
          r.Err = Error::New(kPreflightCutText);
        }
        results[i] = std::move(r);
        size_t unfinished = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!results[i].Err) passed++;
          finished++;
          unfinished = candidates.size() - finished;
        }
        changed.notify_all();
        if (cut.left) cut.left(unfinished);
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    const size_t total = candidates.size();
    auto hurried = [&] { return cut.hurry && cut.hurry->Done(); };
    // The hurry is a context of the caller's, with nothing to wake this
    // wait: it is looked at a few times a second.
    while (!changed.wait_for(lock, std::chrono::milliseconds(cut.hurry ? 20 : 1000), [&] {
      return finished == total || (cut.enough > 0 && passed >= cut.enough) || hurried();
    })) {
    }
    if (finished < total && !changed.wait_for(lock, cut.grace, [&] { return finished == total; })) {
      cut_made.store(true);
      probes.Cancel();
    }
  }
  for (auto& t : threads) t.join();
  probes.Cancel();
  return results;
}

std::vector<Result> preflightCandidates(const Context& ctx, const std::string& url,
                                        const std::vector<Candidate>& candidates, int workers) {
  return preflightCandidates(ctx, url, candidates, workers,
                             [](const Context& c, const std::string& u, const std::string& ip,
                                const std::string& source) { return probe::ProbeHealthCandidate(c, u, ip, source); });
}

std::vector<Result> successfulHealth(const std::vector<Result>& results) {
  std::vector<Result> out;
  for (const auto& r : results)
    if (!r.Err) out.push_back(r);
  return out;
}

std::vector<Result> validResults(const std::vector<Result>& results) {
  std::vector<Result> out;
  for (const auto& r : results)
    if (!r.Err && r.HashOK) out.push_back(r);
  return out;
}

std::string prescreenHint(const std::vector<probe::Result>& health) {
  if (health.empty()) return "";
  const probe::Result& first = health.front();
  const bool same_status = std::all_of(health.begin(), health.end(), [&](const probe::Result& r) {
    return r.Err && r.StatusCode >= 300 && r.StatusCode == first.StatusCode;
  });
  if (same_status) return Sprintf("所有候选入口都返回 HTTP %d，请检查下载地址", first.StatusCode);
  // The certificate's own words, without what the probe wrapped them in.
  auto cause = [](const probe::Result& r) -> std::string {
    if (!r.Err || r.StatusCode != 0) return "";
    const std::string m = r.Err.message();
    const size_t at = m.find("SSL certificate problem: ");
    return at == std::string::npos ? "" : m.substr(at);
  };
  const std::string shared = cause(first);
  if (shared.empty()) return "";
  for (const probe::Result& r : health) {
    if (cause(r) != shared) return "";
  }
  return Sprintf("所有候选入口的证书校验都失败（%s），请检查下载地址", shared);
}

// The clock starts at the first report, so connection set-up does not dilute
// the speed shown; the bytes of that report arrived before the clock started
// and are not counted.
probe::ProgressFunc baselineProgress(ui::Console& console, std::string ip) {
  struct first {
    Clock::time_point at;
    int64_t done = 0;
  };
  auto start = std::make_shared<std::optional<first>>();
  return [&console, ip = std::move(ip), start](int64_t done, int64_t total) {
    if (!*start) *start = first{Clock::now(), done};
    console.Progress(done, total, ip, RateOver(done - (*start)->done, Clock::now() - (*start)->at));
  };
}

}  // namespace velquist::cli
