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

}  // namespace

Result ProbeHealthCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                            const std::string& source, const healthOptions& opts) {
  Result r;
  r.IP = edge_ip;
  r.Source = source;
  // The address is checked before anything else, as a client is made.
  if (auto [target, err] = parsePinTarget(url, edge_ip); err) {
    r.Err = err;
    return r;
  }
  std::shared_ptr<EdgeLink> link = opts.link ? opts.link : std::make_shared<EdgeLink>(url, edge_ip);
  linkConn conn = link->Take();

  const Clock::time_point start = Clock::now();
  // The hooks run on this thread while the request is driven, so they may
  // write the result directly.
  Request req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-65535"}, {"Accept-Encoding", "identity"}};
  req.trace = timingTrace(&r, start);
  req.overall_limit = kHealthLimit;

  bool answered = false;
  auto check = [&](const bulkResponse& head) {
    answered = true;
    recordHead(&r, head);
    const bool empty = head.StatusCode == 416 && emptyFileRange(HeaderGet(head.Headers, "Content-Range"));
    if ((head.StatusCode == 200 || head.StatusCode == 206 || empty) && opts.atHead) opts.atHead(conn, head);
    return Error();
  };
  auto sink = [&](const char* data, size_t n) {
    r.Bytes += static_cast<int64_t>(n);
    if (opts.body) opts.body(data, n);
    return Error();
  };
  const Clock::time_point sent = Clock::now();
  // At most the sample: whatever the server sends beyond it ends the read.
  auto [n, err] = conn.Get(ctx, req, check, sink, kHealthSampleBytes);
  r.Duration = Clock::now() - sent;
  if (opts.keep) *opts.keep = std::move(conn);
  if (err.Is(ErrBodyTooLong())) err = Error();
  if (err && !answered) {
    r.Err = Errorf("连通性检查: %w", err);
    return r;
  }
  // A body shorter than the limit is fine here: the check only needs an answer.
  if (err) {
    r.Err = Errorf("读取检查数据: %w", err);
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
