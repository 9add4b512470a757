// The range sample probe: the first part of an arbitrary target through one
// pinned connection, timed and hashed so samples of several edges can be
// compared by the caller. Whatever the server does with the range, what it
// sends is a say on what the file holds: a short file comes whole, a server
// without ranges sends the file from its start, an empty file is a 416.
#include <chrono>
#include <string_view>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::probe {

namespace {

constexpr int64_t kDefaultSampleBytes = 1048576;
constexpr auto kRangeLimit = std::chrono::seconds(45);

}  // namespace

Result ProbeRangeCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                           const std::string& source, int64_t sample_len, const ProgressFunc& progress,
                           const std::function<void(const char*, size_t)>& sink) {
  const int64_t asked = sample_len > 0 ? sample_len : kDefaultSampleBytes;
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
  req.headers = {{"Range", Sprintf("bytes=0-%d", asked - 1)}, {"Accept-Encoding", "identity"}};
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

  // How much of the body is the sample, and whether that is the whole file
  // (known now) or may be (a body of unknown length that ends early).
  int64_t want = asked;
  bool whole = false;
  bool open_end = false;
  const std::string range = HeaderGet(resp.Headers, "Content-Range");
  if (resp.StatusCode == 206) {
    int64_t first = 0, last = 0, total = 0;
    const bool parsed = parseContentRange(range, &first, &last, &total);
    want = parsed ? std::min(asked, total) : asked;
    if (!parsed || first != 0 || last != want - 1) {
      r.Err = Errorf("抽样范围不一致：请求 bytes=0-%d，响应 Content-Range %q", asked - 1, range);
      return r;
    }
    whole = total <= asked;
    if (resp.ContentLength >= 0 && resp.ContentLength != want) {
      r.Err = Errorf("抽样长度不一致：%d/%d", resp.ContentLength, want);
      return r;
    }
  } else if (resp.StatusCode == 200) {
    if (resp.ContentLength >= 0) {
      want = std::min(asked, resp.ContentLength);
      whole = resp.ContentLength <= asked;
    } else {
      open_end = true;
    }
  } else if (resp.StatusCode == 416 && emptyFileRange(range)) {
    want = 0;
    whole = true;
  } else {
    r.Err = Errorf("目标不支持 Range 抽样（HTTP %d）", resp.StatusCode);
    return r;
  }

  sha256Hasher hasher;
  progressWriter pw{0, want, progress};
  std::function<void(const char*, size_t)> each;
  if (progress || sink) {
    each = [&](const char* p, size_t n) {
      if (sink) sink(p, n);
      if (progress) pw.Write(p, n);
    };
  }
  // Exactly the sample: whatever the server sends beyond it is dropped with
  // the connection when the body is closed.
  auto [n, rerr] = want > 0 ? copyBody(resp.body, want, &hasher, each) : std::pair<int64_t, Error>{0, Error()};
  r.Bytes = n;
  r.Duration = Clock::now() - sent;
  // A body of unknown length that ends before the sample, or right at its
  // end, is the whole file: the same file served with a length or a range
  // says so, and the two must agree.
  if (open_end && rerr.Is(ErrEOF())) {
    rerr = Error();
    whole = true;
  } else if (open_end && !rerr) {
    char next;
    whole = resp.body.Read(&next, 1).second.Is(ErrEOF());
  }
  if (rerr) {
    r.Err = Errorf("读取目标抽样: %w", rerr);
    return r;
  }
  r.BytesPerSec = Seconds(r.Duration) > 0 ? static_cast<double>(r.Bytes) / Seconds(r.Duration) : 0;
  r.Digest = hasher.HexDigest();
  r.HashOK = true;
  r.Whole = whole;
  return r;
}

}  // namespace velquist::probe
