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
                      const std::string& source, const ProgressFunc& progress) {
  Result r = ProbeHealthCandidate(ctx, file_url, edge_ip, source);
  if (r.Err) return r;

  auto [client, cerr] = NewClient(file_url, edge_ip, kBaselineClientLimit);
  if (cerr) {
    r.Err = cerr;
    return r;
  }
  scopeExit close_idle{[&client] { client->CloseIdleConnections(); }};
  Context dctx = WithTimeout(ctx, kBaselineDeadline);
  scopeExit cancel{[&dctx] { dctx.Cancel(); }};

  Request req;
  req.url = file_url;
  req.headers = {{"Accept-Encoding", "identity"}};

  const Clock::time_point sent = Clock::now();
  auto [resp, err] = client->Do(dctx, req);
  if (err) {
    r.Err = Errorf("下载测试文件: %w", err);
    return r;
  }
  recordResponse(&r, resp);
  r.CacheTotal = 1;
  r.CacheHits = isCacheHit(r.CacheStatus) ? 1 : 0;

  if (resp.StatusCode != 200) {
    r.Err = Errorf("测试文件返回 HTTP %d", resp.StatusCode);
    return r;
  }
  // Only the exact token "identity" means an unchanged body; any other value
  // (even "Identity") is treated as a transformed file.
  const std::string encoding = HeaderGet(resp.Headers, "Content-Encoding");
  if (!unchangedEncoding(encoding)) {
    r.Err = Errorf("测试文件被压缩为 %s", trimSpace(encoding));
    return r;
  }

  sha256Hasher hasher;
  std::function<void(const char*, size_t)> sink;
  progressWriter pw{0, kTestFileSize, progress};
  if (progress) sink = [&pw](const char* p, size_t n) { pw.Write(p, n); };
  auto [n, rerr] = copyBody(resp.body, -1, &hasher, sink);
  r.Bytes = n;
  r.Duration = Clock::now() - sent;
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
