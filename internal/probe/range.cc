// The range sample probe: the first part of an arbitrary target through one
// pinned connection, timed and hashed so samples of several edges can be
// compared by the caller.
#include <chrono>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::probe {

namespace {

constexpr int64_t kDefaultSampleBytes = 1048576;
constexpr auto kRangeLimit = std::chrono::seconds(45);

}  // namespace

Result ProbeRangeCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                           const std::string& source, int64_t sample_len,
                           const ProgressFunc& progress) {
  const int64_t want = sample_len > 0 ? sample_len : kDefaultSampleBytes;
  Result r;
  r.IP = edge_ip;
  r.Source = source;

  auto [client, cerr] = NewClient(url, edge_ip, kRangeLimit);
  if (cerr) {
    r.Err = cerr;
    return r;
  }
  scopeExit close_idle{[&client] { client->CloseIdleConnections(); }};

  const Clock::time_point start = Clock::now();
  // The hooks run on this thread while Do or Read drive the transfer.
  Request req;
  req.url = url;
  req.headers = {{"Range", Sprintf("bytes=0-%d", want - 1)}, {"Accept-Encoding", "identity"}};
  req.trace = timingTrace(&r, start);

  const Clock::time_point sent = Clock::now();
  auto [resp, err] = client->Do(ctx, req);
  if (err) {
    r.Err = Errorf("目标抽样: %w", err);
    return r;
  }
  recordResponse(&r, resp);
  r.CacheTotal = 1;
  r.CacheHits = isCacheHit(r.CacheStatus) ? 1 : 0;

  if (resp.StatusCode != 206) {
    r.Err = Errorf("目标不支持 Range 抽样（HTTP %d）", resp.StatusCode);
    return r;
  }
  if (resp.ContentLength >= 0 && resp.ContentLength != want) {
    r.Err = Errorf("抽样长度不一致：%d/%d", resp.ContentLength, want);
    return r;
  }

  sha256Hasher hasher;
  std::function<void(const char*, size_t)> sink;
  progressWriter pw{0, want, progress};
  if (progress) sink = [&pw](const char* p, size_t n) { pw.Write(p, n); };
  // Exactly the sample: whatever the server sends beyond it is dropped with
  // the connection when the body is closed.
  auto [n, rerr] = copyBody(resp.body, want, &hasher, sink);
  r.Bytes = n;
  r.Duration = Clock::now() - sent;
  if (rerr) {
    r.Err = Errorf("读取目标抽样: %w", rerr);
    return r;
  }
  r.BytesPerSec = static_cast<double>(r.Bytes) / Seconds(r.Duration);
  r.Digest = hasher.HexDigest();
  r.HashOK = true;
  return r;
}

}  // namespace velquist::probe
