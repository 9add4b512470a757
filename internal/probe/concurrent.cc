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
  const ProgressFunc& progress;
  const std::vector<std::string>& urls;
  Context ctx;
  Clock::time_point start;
  handoff jobs;
  errorSlot errs;
  std::atomic<int64_t> total{0};
  std::array<std::atomic<int64_t>, 8> furthest{};
  std::atomic<int64_t> verified{0};
  std::atomic<int64_t> hits{0};
  std::once_flag first_byte_once;
  std::once_flag first_response_once;
  // Written only through the run-once guards; read after every thread joined.
  Result* result;
};

// One attempt at segment `index`; ok when the segment was verified.
Error fetchAttempt(probeRun& run, Client& client, int index) {
  const SegmentFile& row = SegmentTable()[index];
  Request req;
  req.url = run.urls[index];
  req.headers = {{"Accept-Encoding", "identity"}};
  req.trace.first_byte = [&run] {
    std::call_once(run.first_byte_once, [&run] { run.result->TTFB = Clock::now() - run.start; });
  };
  auto [resp, err] = client.Do(run.ctx, req);
  if (err) return err;
  std::call_once(run.first_response_once, [&run, &resp] {
    run.result->StatusCode = resp.StatusCode;
    run.result->Protocol = resp.Protocol;
    run.result->Headers = resp.Headers;
    run.result->CacheStatus = cacheStatus(resp.Headers);
  });
  const std::string status = cacheStatus(resp.Headers);
  if (resp.StatusCode != 200) {
    resp.body.Close();
    return Errorf("返回 HTTP %d", resp.StatusCode);
  }

  int64_t attempt_count = 0;
  deltaProgressWriter delta{[&](int64_t n) {
    attempt_count += n;
    int64_t now_total = advanceSegmentProgress(run.furthest[index], attempt_count, run.total);
    if (now_total >= 0 && run.progress) run.progress(now_total, kSegmentTotal);
  }};
  sha256Hasher hasher;
  auto [n, rerr] = copyBody(resp.body, -1, &hasher,
                            [&delta](const char* p, size_t len) { delta.Write(p, len); });
  Error cerr = resp.body.Close();
  const std::string digest = hasher.HexDigest();
  if (rerr) return Errorf("读取失败：%w", rerr);
  if (cerr) return Errorf("关闭响应失败：%w", cerr);
  if (n == row.size && digestEqual(digest, row.sha256)) {
    run.verified.fetch_add(1);
    if (isCacheHit(status)) run.hits.fetch_add(1);
    return Error();
  }
  return Errorf("完整性失败（%d/%d，SHA-256 %s）", n, row.size, digest);
}

// Both attempts at segment `index`; ok when one of them verified it.
Error fetchSegment(probeRun& run, Client& client, int index) {
  Error last;
  for (int attempt = 0; attempt < kAttemptsPerSegment; ++attempt) {
    if (run.ctx.Done()) return run.ctx.Err();
    last = fetchAttempt(run, client, index);
    if (!last) return Error();
  }
  return last;
}

void connectionTask(probeRun& run) {
  auto [client, cerr] = NewClient(run.urls[0], run.edge_ip, Duration(0));
  if (cerr) {
    run.errs.TryPut(cerr);
    run.ctx.Cancel();
    return;
  }
  scopeExit close_idle{[&client] { client->CloseIdleConnections(); }};
  while (auto index = run.jobs.Receive()) {
    Error err = fetchSegment(run, *client, *index);
    if (err) {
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
                                int connections, const ProgressFunc& progress) {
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

  probeRun run{edge_ip, progress, urls, WithTimeout(ctx, kConcurrentDeadline)};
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
