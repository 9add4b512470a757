// The health probe: one ranged 64 KiB GET that tells whether an edge answers
// and how fast it connects, shakes hands and delivers the first byte.
#include <algorithm>
#include <chrono>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::probe {

namespace {

constexpr int64_t kHealthSampleBytes = 65536;
constexpr auto kHealthLimit = std::chrono::seconds(12);

int64_t positiveLength(int64_t declared) { return declared > 0 ? declared : kHealthSampleBytes; }

}  // namespace

Result ProbeHealthCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                            const std::string& source) {
  Result r;
  r.IP = edge_ip;
  r.Source = source;

  auto [client, cerr] = NewClient(url, edge_ip, kHealthLimit);
  if (cerr) {
    r.Err = cerr;
    return r;
  }
  scopeExit close_idle{[&client] { client->CloseIdleConnections(); }};

  const Clock::time_point start = Clock::now();
  // The hooks run on this thread while Do or Read drive the transfer, so they
  // may write the result directly.
  Request req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-65535"}, {"Accept-Encoding", "identity"}};
  req.trace = timingTrace(&r, start);

  const Clock::time_point sent = Clock::now();
  auto [resp, err] = client->Do(ctx, req);
  if (err) {
    r.Err = Errorf("连通性检查: %w", err);
    return r;
  }
  recordResponse(&r, resp);

  const int64_t limit = std::min(positiveLength(resp.ContentLength), kHealthSampleBytes);
  auto [n, rerr] = copyBody(resp.body, limit, nullptr, nullptr);
  r.Bytes = n;
  r.Duration = Clock::now() - sent;
  resp.body.Close();
  // A body shorter than the limit is fine here: the check only needs an answer.
  if (rerr && !rerr.Is(ErrEOF())) {
    r.Err = Errorf("读取检查数据: %w", rerr);
    return r;
  }
  // An empty target has no first byte to range over: its 416 is the answer.
  const bool empty = r.StatusCode == 416 && emptyFileRange(HeaderGet(r.Headers, "Content-Range"));
  if (r.StatusCode == 200 || r.StatusCode == 206 || empty) {
    r.HashOK = true;
    return r;
  }
  r.Err = Errorf("连通性检查返回 HTTP %d", r.StatusCode);
  return r;
}

}  // namespace velquist::probe
