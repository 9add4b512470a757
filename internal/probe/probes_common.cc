// Helpers shared by the probes: body streaming into SHA-256, site URL
// resolution, and the segment progress accounting.
#include <optional>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/probes.h"

namespace velquist::probe {

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

struct curlURLDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using curlURL = std::unique_ptr<CURLU, curlURLDeleter>;

struct curlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

// The buffer is on the heap and is reused for each block, so hasher and sink must finish with the
// bytes before they return.
std::pair<int64_t, Error> copyBody(Body& body, int64_t limit, sha256Hasher* hasher,
                                   const std::function<void(const char*, size_t)>& sink) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = kCopyBufferSize;
    // Asks for no more than the limit leaves, so later bytes stay unread: with a limit of 100000
    // and a full first read, the second asks for 34464.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - copied));
    auto [n, err] = body.Read(buf.get(), want);
    // Handled before the error, since one Read may deliver its last bytes together with the end or
    // a failure.
    if (n > 0) {
      copied += static_cast<int64_t>(n);
      if (hasher) hasher->Update(buf.get(), n);
      if (sink) sink(buf.get(), n);
    }
    if (err) {
      if (err.Is(ErrEOF())) return {copied, limit < 0 ? Error() : ErrEOF()};
      return {copied, err};
    }
  }
  return {copied, Error()};
}

std::pair<std::vector<std::string>, Error> resolveSitePaths(const std::string& base_url,
                                                            const std::vector<std::string>& paths) {
  auto [parsed, perr] = ParseURL(base_url);
  if (perr) return {{}, perr};
  if (parsed.scheme != "https" && parsed.scheme != "http") return {{}, Error::New("仅支持 http 或 https")};
  if (parsed.host.empty()) return {{}, Error::New("测试地址缺少域名")};
  curlURL h(curl_url());
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return {{}, Errorf("parse %q: %s", RedactURL(base_url), curl_url_strerror(rc))};

  // A null value removes the part. The handle is reused, so each path below replaces the one
  // before while scheme, user info, host and port stay.
  curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    rc = curl_url_set(h.get(), CURLUPART_PATH, p.c_str(), 0);
    char* u = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h.get(), CURLUPART_URL, &u, 0);
    if (rc != CURLUE_OK) return {{}, Errorf("parse %q: %s", p, curl_url_strerror(rc))};
    // Takes ownership before the copy, so the libcurl string is freed even if emplace_back throws.
    std::unique_ptr<char, curlStringDeleter> owned(u);
    out.emplace_back(u);
  }
  return {out, Error()};
}

bool digestEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// If a first attempt stops at 1048576 bytes, a retry returns -1 up to that point. With 1114112
// bytes it raises the total by 65536, so repeated bytes are not counted twice.
int64_t advanceSegmentProgress(std::atomic<int64_t>& furthest, int64_t attempt_count,
                               std::atomic<int64_t>& total) {
  int64_t seen = furthest.load();
  while (seen < attempt_count) {
    if (furthest.compare_exchange_weak(seen, attempt_count)) {
      // After a successful exchange `seen` still holds the old furthest value, so the difference
      // is this block's rise. fetch_add returns the total before the addition, hence the second
      // addition.
      return total.fetch_add(attempt_count - seen) + (attempt_count - seen);
    }
    // `seen` now holds the value another attempt stored; look again.
  }
  return -1;
}

ClientTrace timingTrace(Result* r, Clock::time_point start) {
  struct Phases {
    std::optional<Clock::time_point> connect, tls;
  };
  // Shared by the connect and TLS hooks, which outlive this function.
  auto ph = std::make_shared<Phases>();
  ClientTrace t;
  t.connect_start = [ph] { ph->connect = Clock::now(); };
  // A failed connect, or one without a recorded start, leaves the earlier value in place.
  t.connect_done = [ph, r](const Error& err) {
    if (!err && ph->connect) r->Connect = Clock::now() - *ph->connect;
  };
  t.tls_start = [ph] { ph->tls = Clock::now(); };
  t.tls_done = [ph, r](const Error& err) {
    if (!err && ph->tls) r->TLS = Clock::now() - *ph->tls;
  };
  t.first_byte = [r, start] { r->TTFB = Clock::now() - start; };
  return t;
}

void recordHead(Result* r, const bulkResponse& head) {
  r->StatusCode = head.StatusCode;
  r->Protocol = head.Protocol;
  r->Headers = head.Headers;
  r->CacheStatus = cacheStatus(head.Headers);
}

void recordResponse(Result* r, const Response& resp) {
  r->StatusCode = resp.StatusCode;
  r->Protocol = resp.Protocol;
  r->Headers = resp.Headers;
  r->CacheStatus = cacheStatus(resp.Headers);
}

}  // namespace velquist::probe
