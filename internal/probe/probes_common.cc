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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme as written at the front of `raw` ("" when there is none).
std::string rawScheme(const std::string& raw) {
  size_t colon = raw.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return lower(raw.substr(0, colon));
}

// True when `raw` has an authority ("//...") whose host is empty, as in
// "https:///x" or "https://:443/". libcurl would read the first path segment
// of the former as a host, so this is checked on the text itself.
bool rawHostEmpty(const std::string& raw) {
  size_t colon = raw.find(':');
  if (colon == std::string::npos || raw.compare(colon + 1, 2, "//") != 0) return false;
  size_t start = colon + 3;
  size_t end = raw.find_first_of("/?#", start);
  std::string authority = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.size() <= 2 || authority[1] == ']';
  size_t port = authority.find(':');
  return (port == std::string::npos ? authority : authority.substr(0, port)).empty();
}

// True when `raw` has a scheme that is not followed by "//", as in
// "https:host", "https:/host" or "ftp:x": a well-formed reference without an
// authority, so without a host. libcurl rejects some of these as malformed and
// reads the path of others as a host, so this is decided on the text itself.
bool rawWithoutAuthority(const std::string& raw) {
  const std::string scheme = rawScheme(raw);
  if (scheme.empty()) return false;
  return raw.compare(scheme.size() + 1, 2, "//") != 0;
}

// Control characters are refused before anything else looks at the text:
// libcurl would never see what follows a NUL byte.
bool hasControlCharacter(const std::string& raw) {
  return std::any_of(raw.begin(), raw.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first percent escape of `raw` that cannot stand: a '%' without two hex
// digits after it anywhere but in the query, or in the host an escape of an
// ASCII byte other than "%25" (the zone mark of an IPv6 literal), which no
// host name needs. libcurl keeps such texts as they are, and the mistake would
// only show much later as a failed lookup. Empty when there is none.
std::string badEscape(const std::string& raw) {
  const size_t hash = std::min(raw.find('#'), raw.size());
  const size_t query = std::min(raw.find('?'), hash);
  size_t host_begin = std::string::npos, host_end = std::string::npos;
  const std::string scheme = rawScheme(raw);
  size_t authority = raw.compare(0, 2, "//") == 0 ? 2 : std::string::npos;
  if (!scheme.empty() && raw.compare(scheme.size() + 1, 2, "//") == 0) authority = scheme.size() + 3;
  if (authority != std::string::npos) {
    host_end = std::min(raw.find_first_of("/?#", authority), raw.size());
    size_t at = raw.rfind('@', host_end == 0 ? 0 : host_end - 1);
    host_begin = at != std::string::npos && at >= authority ? at + 1 : authority;
  }
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%' || (i >= query && i < hash)) continue;
    if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return raw.substr(i, 3);
    bool in_host = host_begin != std::string::npos && i >= host_begin && i < host_end;
    if (in_host && raw[i + 1] < '8' && raw.compare(i, 3, "%25") != 0) return raw.substr(i, 3);
  }
  return "";
}

}  // namespace

std::pair<int64_t, Error> copyBody(Body& body, int64_t limit, sha256Hasher* hasher,
                                   const std::function<void(const char*, size_t)>& sink) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = kCopyBufferSize;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - copied));
    auto [n, err] = body.Read(buf.get(), want);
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
  if (hasControlCharacter(base_url)) {
    return {{}, Errorf("parse %q: net/url: invalid control character in URL", base_url)};
  }
  if (rawWithoutAuthority(base_url)) {
    const std::string scheme = rawScheme(base_url);
    if (scheme != "https" && scheme != "http") return {{}, Error::New("仅支持 http 或 https")};
    return {{}, Error::New("测试地址缺少域名")};
  }
  if (std::string esc = badEscape(base_url); !esc.empty()) {
    return {{}, Errorf("parse %q: invalid URL escape %q", base_url, esc)};
  }
  if (base_url.compare(0, 2, "//") == 0) {
    // A reference with a host but without a scheme is well formed, just not
    // http or https; libcurl cannot take it without a scheme, so it checks
    // the rest with one put in front.
    curlURL h(curl_url());
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, ("http:" + base_url).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK && rc != CURLUE_NO_HOST) {
      return {{}, Errorf("parse %q: %s", base_url, curl_url_strerror(rc))};
    }
    return {{}, Error::New("仅支持 http 或 https")};
  }
  curlURL h(curl_url());
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
      scheme = s;
      curl_free(s);
    }
  } else if (rc == CURLUE_NO_HOST || (rc == CURLUE_BAD_SCHEME && rawScheme(base_url).empty() &&
                                      base_url.find(':') == std::string::npos)) {
    // A text without host, or a bare path without scheme, is a well-formed
    // reference; the checks below say what is wrong with it.
    scheme = rawScheme(base_url);
  } else {
    return {{}, Errorf("parse %q: %s", base_url, curl_url_strerror(rc))};
  }
  if (scheme != "https" && scheme != "http") return {{}, Error::New("仅支持 http 或 https")};
  if (rc != CURLUE_OK || rawHostEmpty(base_url)) return {{}, Error::New("测试地址缺少域名")};
  char* host = nullptr;
  std::string hostname;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    hostname = host;
    curl_free(host);
  }
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
    hostname = hostname.substr(1, hostname.size() - 2);
  }
  if (hostname.empty()) return {{}, Error::New("测试地址缺少域名")};

  curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    rc = curl_url_set(h.get(), CURLUPART_PATH, p.c_str(), 0);
    char* u = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h.get(), CURLUPART_URL, &u, 0);
    if (rc != CURLUE_OK) return {{}, Errorf("parse %q: %s", p, curl_url_strerror(rc))};
    std::unique_ptr<char, curlStringDeleter> owned(u);
    out.emplace_back(u);
  }
  return {out, Error()};
}

bool digestEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int64_t advanceSegmentProgress(std::atomic<int64_t>& furthest, int64_t attempt_count,
                               std::atomic<int64_t>& total) {
  int64_t seen = furthest.load();
  while (seen < attempt_count) {
    if (furthest.compare_exchange_weak(seen, attempt_count)) {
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
  auto ph = std::make_shared<Phases>();
  ClientTrace t;
  t.connect_start = [ph] { ph->connect = Clock::now(); };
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

void recordResponse(Result* r, const Response& resp) {
  r->StatusCode = resp.StatusCode;
  r->Protocol = resp.Protocol;
  r->Headers = resp.Headers;
  r->CacheStatus = cacheStatus(resp.Headers);
}

}  // namespace velquist::probe
