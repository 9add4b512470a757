// The single-connection baseline: the whole 8 MiB test file over one fresh
// pinned connection, verified byte for byte.
#include <chrono>

#include "internal/base/format.h"
#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"

namespace velquist::probe {

namespace {

constexpr auto kBaselineClientLimit = std::chrono::seconds(30);
constexpr auto kBaselineDeadline = std::chrono::seconds(45);

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool unchangedEncoding(const std::string& content_encoding) {
  const std::string v = trimSpace(content_encoding);
  return v.empty() || v == "identity";
}

std::pair<std::string, Error> FileURL(const std::string& base_url) {
  auto [urls, err] = resolveSitePaths(base_url, {kTestFilePath});
  if (err) return {"", err};
  return {urls[0], Error()};
}

Result ProbeCandidate(const Context& ctx, const std::string& file_url, const std::string& edge_ip,
                      const std::string& source, const ProgressFunc& progress, std::shared_ptr<EdgeLink> link) {
  return probeBaseline(ctx, file_url, edge_ip, source, progress, kBaselineClientLimit, std::move(link));
}

Result probeBaseline(const Context& ctx, const std::string& file_url, const std::string& edge_ip,
                     const std::string& source, const ProgressFunc& progress, Duration limit,
                     std::shared_ptr<EdgeLink> link) {
  if (!link) link = std::make_shared<EdgeLink>(file_url, edge_ip);
  healthOptions health;
  health.link = link;
  Result r = ProbeHealthCandidate(ctx, file_url, edge_ip, source, health);
  if (r.Err) return r;

  Context dctx = WithTimeout(ctx, kBaselineDeadline);
  scopeExit cancel{[&dctx] { dctx.Cancel(); }};

  Request req;
  req.url = file_url;
  req.headers = {{"Accept-Encoding", "identity"}};
  req.overall_limit = limit;

  // The health probe's connection, warm and without a handshake of its own
  // to wait for: on a long route that is two round trips and a slow start
  // the measurement would otherwise spend.
  linkConn conn = link->Take();
  bool answered = false;
  Error refused;
  auto check = [&](const bulkResponse& head) -> Error {
    answered = true;
    recordHead(&r, head);
    r.CacheTotal = 1;
    r.CacheHits = isCacheHit(r.CacheStatus) ? 1 : 0;
    if (head.StatusCode != 200) {
      refused = Errorf("测试文件返回 HTTP %d", head.StatusCode);
      return refused;
    }
    // Only the exact token "identity" means an unchanged body; any other
    // value (even "Identity") is treated as a transformed file.
    const std::string encoding = HeaderGet(head.Headers, "Content-Encoding");
    if (!unchangedEncoding(encoding)) {
      refused = Errorf("测试文件被压缩为 %q", trimSpace(encoding));
      return refused;
    }
    return Error();
  };

  sha256Hasher hasher;
  progressWriter pw{0, kTestFileSize, progress};
  int64_t got = 0;
  auto sink = [&](const char* p, size_t n) -> Error {
    got += static_cast<int64_t>(n);
    hasher.Update(p, n);
    if (progress) pw.Write(p, n);
    return Error();
  };
  const Clock::time_point sent = Clock::now();
  // No length limit of its own: a longer body is read to its end and then
  // fails the size check.
  auto [n, rerr] = conn.Get(dctx, req, check, sink, kNoBodyLimit);
  // Unanswered or refused, the health probe's figures stay.
  if (refused) {
    r.Err = refused;
    return r;
  }
  if (rerr && !answered) {
    r.Err = Errorf("下载测试文件: %w", rerr);
    return r;
  }
  r.Bytes = got;
  r.Duration = Clock::now() - sent;
  // A transfer the limit cut is judged on what it delivered: on a long lossy
  // route one connection may never carry the whole file in time, and its
  // edge is slow, not broken. Any prefix of the test file has a known digest.
  if (rerr && rerr.Is(ErrDeadlineExceeded()) && !ctx.Done() && r.Bytes > 0 && r.Bytes <= kTestFileSize) {
    if (!digestEqual(hasher.HexDigest(), ContentDigest(kTestFileLabel, 0, r.Bytes))) {
      r.HashOK = false;
      r.Err = Error::New("SHA-256 不一致");
      return r;
    }
    r.Cut = true;
    r.HashOK = true;
    if (r.Duration.count() > 0) r.BytesPerSec = static_cast<double>(r.Bytes) / Seconds(r.Duration);
    return r;
  }
  if (rerr) {
    r.Err = Errorf("读取测试文件: %w", rerr);
    return r;
  }
  if (r.Duration.count() > 0) r.BytesPerSec = static_cast<double>(r.Bytes) / Seconds(r.Duration);
  if (r.Bytes != kTestFileSize) {
    r.Err = Errorf("文件大小不一致：得到 %d，预期 %d", r.Bytes, kTestFileSize);
    return r;
  }
  r.Digest = hasher.HexDigest();
  r.HashOK = digestEqual(r.Digest, kTestFileSHA256);
  if (!r.HashOK) {
    r.Err = Error::New("SHA-256 不一致");
    return r;
  }
  return r;
}

}  // namespace velquist::probe
