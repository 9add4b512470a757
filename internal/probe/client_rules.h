// What the pinned client refuses in a server's answers, decided apart from
// the mechanics of getting them: a server may not move a request off HTTPS,
// and a body's declared length must be one plain number.
#ifndef VELQUIST_PROBE_CLIENT_RULES_H_
#define VELQUIST_PROBE_CLIENT_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velquist::probe {

// What both clients (client.cc and the bulk reader) keep alike.

// A kept connection idle longer than this is not used again.
constexpr long kIdleLifetimeSeconds = 60;
// TCP keep-alive probes on a pinned connection: idle time and interval.
constexpr long kKeepAliveSeconds = 30;

// What a request's overall time limit ending says, before its response's
// head and while its body is read: "context deadline exceeded (Client.Timeout
// ...)", wrapping ErrDeadlineExceeded().
Error overallLimitError(bool headers_complete);

// `s` without the blanks (space, tab) around it and line ends after it.
std::string_view trimSpace(std::string_view s);

// ASCII letters in lower case.
std::string lower(std::string s);

// Host text as it stands in a URL or a Host header: an IPv6 address in
// brackets.
std::string urlHost(const std::string& host);

// ASCII letters compared without case, as header names and hosts are.
bool equalFold(std::string_view a, std::string_view b);

// 301, 302, 303, 307 or 308: a status whose Location is followed.
bool isRedirectStatus(int code);

// A request header that does not follow a redirect to another domain.
bool isSensitiveHeader(std::string_view name);

// The host `next` is `orig` or a subdomain of it.
bool sameOrSubdomain(const std::string& orig, const std::string& next);

// Whether a redirect to `url` (resolved against the request's URL) may be
// followed: only to https, whatever the scheme of the request that got it.
// Error: "拒绝跟随重定向到非 HTTPS 地址：%s" with `url`, its password hidden.
Error checkRedirectTarget(const std::string& url);

// The Content-Length values of a final response, one per header field, as
// received (surrounding blanks removed). Ok when there are none, or when every
// one is the same string of ASCII digits that fits in int64. Error:
// "无效 Content-Length：%q" with the offending value, or with all of them
// joined by ", " when they differ.
Error checkContentLength(const std::vector<std::string>& values);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CLIENT_RULES_H_
