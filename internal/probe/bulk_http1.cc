// HTTP/1.1 on the bulk reader's wire: the response head and the request
// target. No sockets here.
#include <cctype>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/probe/bulk.h"
#include "internal/probe/bulk_internal.h"
#include "internal/probe/client_rules.h"

namespace velquist::probe {

// Turns received bytes into a response head, and a URL into the target its request line names. The
// head parser keeps no state between calls: an incomplete head has to be passed again from its
// first byte, with more data behind it, until a nonzero count comes back, and that count is where
// the body begins. Header lines are gathered into a map first; body framing and connection reuse
// are read from it only once the blank line has come.
const Error& ErrBulkUnsupported() {
  static const Error e = Error::New("not for the bulk reader");
  return e;
}

const Error& errHeadTooLarge() {
  static const Error e = Error::New(
      Sprintf("Too large response headers: more than %d bytes", static_cast<int64_t>(kMaxResponseHead)));
  return e;
}

namespace {

// Whether `s` lists `token` among its comma-separated elements (any case).
bool listHas(std::string_view s, std::string_view token) {
  while (!s.empty()) {
    size_t comma = s.find(',');
    if (equalFold(trimSpace(s.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "HTTP/1.1 206 Partial Content": the protocol and the status code.
bool parseStatusLine(std::string_view line, http1Head* out) {
  // Twelve bytes is the shortest form, "HTTP/1.1 206", so the fixed positions read below all
  // exist.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ') {
    return false;
  }
  std::string_view code = line.substr(9, 3);
  // The reason phrase may be missing, but a fourth digit, as in "2060", is refused.
  if (!allDigits(code) || (line.size() > 12 && line[12] != ' ')) return false;
  out->resp.Protocol = std::string(line.substr(0, 8));
  out->resp.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return out->resp.StatusCode >= 100;
}

}  // namespace

// Returns {0, no error} while the head is incomplete, {0, error} when it is refused, else the
// head's length. `out` may be partly filled in the first two cases.
std::pair<size_t, Error> parseHttp1Head(std::string_view data, http1Head* out) {
  *out = http1Head{};
  size_t pos = 0;
  bool first = true;
  std::string last_name;  // the header a continuation line extends
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (data.size() > kMaxResponseHead) return {0, errHeadTooLarge()};
      return {0, Error()};
    }
    // Counts through this newline, so a head of exactly kMaxResponseHead bytes passes and body
    // bytes behind it don't matter.
    if (nl + 1 > kMaxResponseHead) return {0, errHeadTooLarge()};
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      if (!parseStatusLine(line, out)) {
        return {0, Errorf("malformed HTTP/1.1 status line %q", std::string(line.substr(0, 64)))};
      }
      first = false;
      continue;
    }
    if (line.empty()) break;
    // As the general client reads a head: a continuation line joins the one
    // before with a space, and a line without a colon is passed over.
    if ((line.front() == ' ' || line.front() == '\t') && !last_name.empty()) {
      // back() has a value to extend, since last_name is set only together with an added value.
      std::string& v = out->resp.Headers[last_name].back();
      v += " ";
      v += trimSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last_name = CanonicalHeaderKey(trimSpace(line.substr(0, colon)));
    out->resp.Headers[last_name].emplace_back(trimSpace(line.substr(colon + 1)));
  }

  const HeaderMap& h = out->resp.Headers;
  if (auto it = h.find("Content-Length"); it != h.end()) {
    if (Error e = checkContentLength(it->second)) return {0, e};
    out->resp.ContentLength = parseContentLength(it->second.front());
  }
  if (auto it = h.find("Transfer-Encoding"); it != h.end()) {
    for (const std::string& v : it->second) {
      if (!equalFold(trimSpace(v), "identity")) out->chunked = true;
    }
  }
  std::string connection;
  if (auto it = h.find("Connection"); it != h.end()) {
    // Repeated headers become one list: "keep-alive" and "close" give "keep-alive,close,".
    for (const std::string& v : it->second) connection += v + ",";
  }
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless told to stay.
  out->keepAlive = out->resp.Protocol == "HTTP/1.1" ? !listHas(connection, "close")
                                                    : listHas(connection, "keep-alive");
  return {pos, Error()};
}

std::string requestTarget(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('#', start);
  if (end == std::string_view::npos) end = url.size();
  size_t path = url.find_first_of("/?", start);
  if (path == std::string_view::npos || path >= end) return "/";
  std::string target(url.substr(path, end - path));
  if (target.front() == '?') target.insert(target.begin(), '/');
  return target;
}

}  // namespace velquist::probe
