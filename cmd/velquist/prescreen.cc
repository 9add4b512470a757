#include "cmd/velquist/prescreen.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Candidate;
using probe::Result;

std::vector<Result> preflightCandidates(const Context& ctx, const std::string& url,
                                        const std::vector<Candidate>& candidates, int workers,
                                        const HealthProbeFunc& probe_fn) {
  std::vector<Result> results(candidates.size());
  if (workers <= 0) workers = 1;
  size_t n = std::min(static_cast<size_t>(workers), candidates.size());
  // Indices are handed out strictly in candidate order, one at a time, and
  // each worker writes only the slot of the index it took.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t w = 0; w < n; w++) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        results[i] = probe_fn(ctx, url, candidates[i].IP, candidates[i].Source);
      }
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

std::vector<Result> preflightCandidates(const Context& ctx, const std::string& url,
                                        const std::vector<Candidate>& candidates, int workers) {
  return preflightCandidates(ctx, url, candidates, workers, probe::ProbeHealthCandidate);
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

double elapsedSeconds(Clock::time_point start) { return std::max(Seconds(Clock::now() - start), 0.001); }

// The clock starts at the first report, so connection set-up does not dilute
// the speed shown.
probe::ProgressFunc baselineProgress(ui::Console& console, std::string ip) {
  auto start = std::make_shared<std::optional<Clock::time_point>>();
  return [&console, ip = std::move(ip), start](int64_t done, int64_t total) {
    if (!*start) *start = Clock::now();
    console.Progress(done, total, ip, static_cast<double>(done) / elapsedSeconds(**start));
  };
}

}  // namespace velquist::cli
