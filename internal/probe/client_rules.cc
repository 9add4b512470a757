#include "internal/probe/client_rules.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

Error overallLimitError(bool headers_complete) {
  return Error::Wrap(headers_complete ? "context deadline exceeded (Client.Timeout or context cancellation "
                                        "while reading body)"
                                      : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                                        "headers)",
                     ErrDeadlineExceeded());
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

namespace {

// The scheme of an absolute URL, lower-cased; empty when there is none.
std::string schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string s;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return s;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") || equalFold(name, "Cookie") ||
         equalFold(name, "Cookie2");
}

bool sameOrSubdomain(const std::string& orig, const std::string& next) {
  if (equalFold(orig, next)) return true;
  return next.size() > orig.size() && next[next.size() - orig.size() - 1] == '.' &&
         equalFold(std::string_view(next).substr(next.size() - orig.size()), orig);
}

Error checkRedirectTarget(const std::string& url) {
  if (schemeOf(url) == "https") return Error();
  return Error::New(Sprintf("拒绝跟随重定向到非 HTTPS 地址：%s", RedactURL(url)));
}

Error checkContentLength(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (parseContentLength(v) < 0) return Error::New(Sprintf("无效 Content-Length：%q", v));
  }
  for (const std::string& v : values) {
    if (v != values.front()) {
      std::string all;
      for (const std::string& w : values) all += (all.empty() ? "" : ", ") + w;
      return Error::New(Sprintf("无效 Content-Length：%q", all));
    }
  }
  return Error();
}

}  // namespace velquist::probe
