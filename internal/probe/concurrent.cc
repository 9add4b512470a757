// The concurrent segmented probe: eight verified 4 MiB segments over N pinned
// connections to one edge, handed out in order to whichever connection is free.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"

namespace velquist::probe {

namespace {

constexpr int kDefaultConnections = 4;
constexpr int kAttemptsPerSegment = 2;
constexpr auto kConcurrentDeadline = std::chrono::seconds(180);

// An unbuffered hand-off of segment indexes: Send returns only once a receiver
// has taken the value (or the context ended first); Receive waits for a value
// or for Close.
class handoff {
 public:
  // True when a receiver took `v`; false when `ctx` ended before that.
  bool Send(const Context& ctx, int v) {
    uint64_t wake = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    bool taken = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      offer_ = v;
      taken_ = false;
      cv_.notify_all();
      const auto deadline = ctx.Deadline();
      while (!taken_) {
        if (ctx.Done()) {
          offer_.reset();
          break;
        }
        // A passing deadline wakes nobody, so the wait is bounded by it.
        if (deadline) {
          cv_.wait_until(l, *deadline);
        } else {
          cv_.wait(l);
        }
      }
      taken = taken_;
    }
    ctx.RemoveOnCancel(wake);
    return taken;
  }

  // The next index, or nothing once the hand-off is closed.
  std::optional<int> Receive() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return offer_.has_value() || closed_; });
    if (!offer_) return std::nullopt;
    int v = *offer_;
    offer_.reset();
    taken_ = true;
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> offer_;
  bool taken_ = false;
  bool closed_ = false;
};

// Keeps the first error put into it; later ones are dropped without waiting.
class errorSlot {
 public:
  void TryPut(const Error& err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) err_ = err;
  }
  Error Take() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  Error err_;
};

struct probeRun {
  const std::string& edge_ip;
  std::shared_ptr<EdgeLink> link;
  const ProgressFunc& progress;
  const std::vector<std::string>& urls;
  Context ctx;
  const Context& parent;  // the caller's
  Clock::time_point start;
  handoff jobs;
  errorSlot errs;
  std::atomic<int64_t> total{0};
  std::array<std::atomic<int64_t>, 8> furthest{};
  std::atomic<int64_t> verified{0};
  std::atomic<int64_t> hits{0};
  // Some attempt received a byte that is not the segment's.
  std::atomic<bool> mismatch{false};
  // A connection stopped because the run's own deadline passed, or for a
  // cause of its own.
  std::atomic<bool> timedOut{false};
  std::atomic<bool> failed{false};
  std::once_flag first_byte_once;
  std::once_flag first_response_once;
  // Written only through the run-once guards; read after every thread joined.
  Result* result;
};

// Whether the run's own deadline has passed while the caller's context goes
// on (the first connection out of time cancels the run, so the context's
// error alone does not say).
bool outOfTime(const probeRun& run) {
  const std::optional<Clock::time_point> d = run.ctx.Deadline();
  return d && Clock::now() >= *d && !run.parent.Done();
}

// One attempt at segment `index`; ok when the segment was verified.
Error fetchAttempt(probeRun& run, linkConn& conn, int index) {
  const SegmentFile& row = SegmentTable()[index];
  Request req;
  req.url = run.urls[index];
  req.headers = {{"Accept-Encoding", "identity"}};
  req.trace.first_byte = [&run] {
    std::call_once(run.first_byte_once, [&run] { run.result->TTFB = Clock::now() - run.start; });
  };
  std::string status;
  bool answered = false;
  Error refused;
  auto check = [&](const bulkResponse& head) -> Error {
    answered = true;
    std::call_once(run.first_response_once, [&run, &head] { recordHead(run.result, head); });
    status = cacheStatus(head.Headers);
    if (head.StatusCode != 200) refused = Errorf("返回 HTTP %d", head.StatusCode);
    return refused;
  };

  int64_t attempt_count = 0;
  deltaProgressWriter delta{[&](int64_t n) {
    attempt_count += n;
    int64_t now_total = advanceSegmentProgress(run.furthest[index], attempt_count, run.total);
    if (now_total >= 0 && run.progress) run.progress(now_total, kSegmentTotal);
  }};
  sha256Hasher hasher;
  auto sink = [&](const char* p, size_t len) -> Error {
    hasher.Update(p, len);
    delta.Write(p, len);
    return Error();
  };
  auto [n, rerr] = conn.Get(run.ctx, req, check, sink, kNoBodyLimit);
  if (refused) return refused;
  if (rerr && !answered) return rerr;
  const std::string digest = hasher.HexDigest();
  // A finished attempt is judged by its digest (and may be tried again); one
  // the deadline cut, by the digest of what it got, which any prefix of a
  // segment has known.
  if (rerr && outOfTime(run) && n > 0 &&
      !digestEqual(digest, ContentDigest(kSegmentContentLabel, static_cast<int64_t>(index) * kSegmentSize, n))) {
    run.mismatch.store(true);
  }
  if (rerr) return Errorf("读取失败：%w", rerr);
  if (n == row.size && digestEqual(digest, row.sha256)) {
    run.verified.fetch_add(1);
    if (isCacheHit(status)) run.hits.fetch_add(1);
    return Error();
  }
  return Errorf("完整性失败（%d/%d，SHA-256 %s）", n, row.size, digest);
}

// Both attempts at segment `index`; ok when one of them verified it.
Error fetchSegment(probeRun& run, linkConn& conn, int index) {
  Error last;
  for (int attempt = 0; attempt < kAttemptsPerSegment; ++attempt) {
    if (run.ctx.Done()) return run.ctx.Err();
    last = fetchAttempt(run, conn, index);
    if (!last) return Error();
  }
  return last;
}

void connectionTask(probeRun& run) {
  // Each task a fresh connection of its own, as every edge's round gets,
  // whatever an earlier stage left warm; only the handshake is shortened,
  // by resuming the edge's TLS session.
  linkConn conn = run.link->TakeNew();
  while (auto index = run.jobs.Receive()) {
    Error err = fetchSegment(run, conn, *index);
    if (err) {
      // Out of time is not failed: what came in is judged as a whole.
      (outOfTime(run) ? run.timedOut : run.failed).store(true);
      run.errs.TryPut(Errorf("分段 %d 重试 2 次后仍失败：%w", *index + 1, err));
      run.ctx.Cancel();
      return;
    }
  }
}

void dispatcher(probeRun& run) {
  for (int i = 0; i < static_cast<int>(run.urls.size()); ++i) {
    if (!run.jobs.Send(run.ctx, i)) break;
  }
  run.jobs.Close();
}

}  // namespace

std::pair<std::vector<std::string>, Error> SegmentURLs(const std::string& base_url) {
  std::vector<std::string> paths;
  for (const SegmentFile& row : SegmentTable()) paths.emplace_back(row.path);
  return resolveSitePaths(base_url, paths);
}

Result ProbeConcurrentCandidate(const Context& ctx, const std::string& base_url,
                                const std::string& edge_ip, const std::string& source,
                                int connections, const ProgressFunc& progress,
                                std::shared_ptr<EdgeLink> link) {
  return probeConcurrent(ctx, base_url, edge_ip, source, connections, progress, kConcurrentDeadline,
                         std::move(link));
}

Result probeConcurrent(const Context& ctx, const std::string& base_url, const std::string& edge_ip,
                       const std::string& source, int connections, const ProgressFunc& progress,
                       Duration deadline, std::shared_ptr<EdgeLink> link) {
  Result r;
  r.IP = edge_ip;
  r.Source = source;

  const int rows = static_cast<int>(SegmentTable().size());
  int n = connections <= 0 ? kDefaultConnections : connections;
  n = std::min(n, rows);
  if (n <= 0) {
    r.Err = Error::New("没有可用测试分段");
    return r;
  }
  auto [urls, uerr] = SegmentURLs(base_url);
  if (uerr) {
    r.Err = uerr;
    return r;
  }

  if (auto [target, err] = parsePinTarget(urls[0], edge_ip); err) {
    r.Err = err;
    return r;
  }
  if (!link) link = std::make_shared<EdgeLink>(urls[0], edge_ip);
  probeRun run{edge_ip, std::move(link), progress, urls, WithTimeout(ctx, deadline), ctx};
  run.result = &r;
  scopeExit cancel{[&run] { run.ctx.Cancel(); }};

  run.start = Clock::now();
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (int i = 0; i < n; ++i) tasks.emplace_back(connectionTask, std::ref(run));
  std::thread feeder(dispatcher, std::ref(run));
  for (std::thread& t : tasks) t.join();

  r.Duration = Clock::now() - run.start;
  r.Bytes = run.total.load();
  r.CacheHits = static_cast<int>(run.hits.load());
  r.CacheTotal = static_cast<int>(run.verified.load());
  r.Connections = n;
  // The dispatcher may still wait to hand out a segment nobody will take;
  // ending the probe context releases it, and nothing of the probe outlives it.
  run.ctx.Cancel();
  feeder.join();

  // A slow route is measured on the bytes it carried in time, when every
  // one of them was the segments' own.
  if (run.timedOut.load() && !run.failed.load() && r.Bytes > 0 && r.Bytes < kSegmentTotal) {
    if (run.mismatch.load()) {
      r.Err = Errorf("并发测试内容不一致：%d/%d", r.Bytes, kSegmentTotal);
      return r;
    }
    r.Cut = true;
    r.HashOK = true;
    r.BytesPerSec = static_cast<double>(r.Bytes) / Seconds(r.Duration);
    return r;
  }
  if (Error err = run.errs.Take()) {
    r.Err = err;
    return r;
  }
  if (r.Bytes == kSegmentTotal) {
    r.BytesPerSec = static_cast<double>(kSegmentTotal) / Seconds(r.Duration);
    r.Digest = kSegmentContentSHA256;
    r.HashOK = true;
    return r;
  }
  r.Err = Errorf("并发测试大小不一致：%d/%d", r.Bytes, kSegmentTotal);
  return r;
}

}  // namespace velquist::probe
