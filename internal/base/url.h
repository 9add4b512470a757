// URL parsing: the one place that splits URL texts into their parts.
//
// The rules are those of a general URI reference: an optional scheme, an
// authority only after "//", a path, a query after '?' and a fragment after
// '#'. A text with an authority is also checked by libcurl's parser, so what
// parses here can be requested.
#ifndef VELQUIST_BASE_URL_H_
#define VELQUIST_BASE_URL_H_

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace velquist {

struct URL {
  std::string scheme;     // lower case; empty when the text has none
  bool opaque = false;    // a scheme not followed by '/', as in "mailto:x"
  std::string host;       // without port and IPv6 brackets; empty when none
  std::string port;       // decimal digits as written; empty when none
  std::string raw_path;   // as written, escapes kept
  std::string path;       // raw_path with its percent-escapes decoded once
  std::string raw_query;  // after '?', without it
  std::string fragment;   // after '#', without it, as written
};

// Parses `raw` in the general form. Errors read `parse "<raw>": <why>`, for
// control characters, a colon before any scheme letter, a bad IPv6 bracket,
// a port that is not decimal, an invalid percent-escape in the host or path,
// a colon in the first segment of a relative path, or what libcurl rejects.
std::pair<URL, Error> ParseURL(std::string_view raw);

// Parses `raw` as a request target: an absolute URL (with a scheme) or a path
// beginning with '/'. A '#' is part of the path here, as on a request line.
// Other texts fail with `parse "<raw>": invalid URI for request`.
std::pair<URL, Error> ParseRequestTarget(std::string_view raw);

// Decodes every "%XX" escape of `s` once. Fails with `invalid URL escape
// "%.."` at the first '%' not followed by two hexadecimal digits.
std::pair<std::string, Error> PathUnescape(std::string_view s);

// The host of `url` without port or IPv6 brackets; empty when it does not
// parse or has no host.
std::string URLHost(std::string_view url);

// `url` with the password of its userinfo, if any, replaced by "***"
// ("https://alice:***@host/"), so that it can be shown or stored; any other
// text is returned unchanged.
std::string RedactURL(std::string_view url);

}  // namespace velquist

#endif  // VELQUIST_BASE_URL_H_
