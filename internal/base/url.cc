/*
 * Splits URL text into scheme, host, port, path, query and fragment. Both public parsers run the
 * same routine, which cuts the parts off one after another, hands the authority to a helper and
 * decodes the path. A URL with a host must also be accepted by libcurl. Errors quote the URL
 * through RedactURL, which searches the text without parsing it and so also works on URLs that
 * failed to parse.
 */
#include "internal/base/url.h"

#include <curl/curl.h>

#include <algorithm>

#include "internal/base/format.h"

namespace velquist {

namespace {

Error parseError(std::string_view raw, const std::string& why) {
  return Error::New(Sprintf("parse %q: %s", RedactURL(raw), why));
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first invalid escape in `s`, or empty when every '%' starts one.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two hex digits must follow. substr shortens itself at the end, so "a%4" reports "%4".
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return "";
}

// Splits the authority (text between "//" and the path) into host and port.
Error parseAuthority(std::string_view raw, std::string_view authority, URL* u) {
  // The user name and password are dropped, not stored. The last '@' counts: "u:p@q@h:80" leaves
  // "h:80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view after;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    // The host is stored without its brackets. They are handled first because the colons inside
    // them would be mistaken for the one before the port.
    u->host = std::string(authority.substr(1, close - 1));
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return parseError(raw, Sprintf("invalid port %q after host", std::string(after)));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u->host = std::string(authority.substr(0, colon));
    after = authority.substr(colon);
  } else {
    u->host = std::string(authority);
  }
  if (!after.empty()) {
    u->port = std::string(after.substr(1));
    // An empty port passes, so "h:" gives host "h" and no port.
    if (!std::all_of(u->port.begin(), u->port.end(), isDigit))
      return parseError(raw, Sprintf("invalid port %q after host", std::string(after)));
  }
  if (std::string bad = badEscape(u->host); !bad.empty())
    return parseError(raw, Sprintf("invalid URL escape %q", bad));
  // In a host only bytes beyond ASCII may be escaped (and "%25", a zone's
  // '%'): "%37" for '7' would read back as another host once decoded.
  for (size_t i = 0; i + 2 < u->host.size(); ++i) {
    // A first digit below 8 means a byte below 0x80: %41 is refused, %E4 passes. badEscape has
    // already made sure that two hex digits follow.
    if (u->host[i] == '%' && hexValue(u->host[i + 1]) < 8 && u->host.compare(i, 3, "%25") != 0) {
      return parseError(raw, Sprintf("invalid URL escape %q", u->host.substr(i, 3)));
    }
  }
  return Error();
}

// What libcurl, which will send the request, thinks of a URL with a host.
Error curlCheck(std::string_view raw, const std::string& scheme) {
  CURLU* h = curl_url();
  std::string check = scheme.empty() ? "https:" + std::string(raw) : std::string(raw);
  // The flags accept spaces and schemes libcurl cannot transfer. The C string is complete, as
  // parse has refused NUL and other control bytes before.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, check.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return parseError(raw, curl_url_strerror(rc));
  return Error();
}

// The general form and the request-target form differ only in how a
// fragment and a scheme-less "//" are read.
std::pair<URL, Error> parse(std::string_view raw, bool via_request) {
  URL u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return {URL{}, parseError(raw, "net/url: invalid control character in URL")};
  }
  std::string_view rest = raw;
  if (!via_request) {
    // The fragment goes first, so a '?' behind the '#' stays part of it and starts no query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      u.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {URL{}, parseError(raw, "missing protocol scheme")};
      u.scheme = lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Text such as "mailto:x" has no host or path to split, so those fields stay empty and the
  // checks below do not apply.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = true;
    return {u, Error()};
  }
  if (u.scheme.empty()) {
    if (via_request && !rest.starts_with("/")) return {URL{}, parseError(raw, "invalid URI for request")};
    // With no slash at all, find returns npos, the largest value, so "1a:b" is refused as well;
    // "./a:b" passes.
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/'))
      return {URL{}, parseError(raw, "first path segment in URL cannot contain colon")};
  }
  // After a scheme, "//" starts an authority. Without one it does so only in the general form, and
  // not for "///": the request target "//a/b" is all path.
  bool authority = rest.starts_with("//") &&
                   (!u.scheme.empty() || (!via_request && !rest.starts_with("///")));
  if (authority) {
    std::string_view a = rest.substr(2);
    size_t slash = a.find('/');
    if (Error e = parseAuthority(raw, a.substr(0, slash), &u)) return {URL{}, e};
    rest = slash == std::string_view::npos ? std::string_view() : a.substr(slash);
  }
  u.raw_path = std::string(rest);
  auto [path, perr] = PathUnescape(rest);
  if (perr) return {URL{}, parseError(raw, perr.message())};
  u.path = std::move(path);
  if (!u.host.empty()) {
    if (Error e = curlCheck(raw, u.scheme)) return {URL{}, e};
  }
  return {u, Error()};
}

}  // namespace

std::pair<std::string, Error> PathUnescape(std::string_view s) {
  // Checking first guarantees that two hex digits follow each '%', so the loop can read them
  // without testing the length.
  if (std::string bad = badEscape(s); !bad.empty())
    return {"", Error::New(Sprintf("invalid URL escape %q", bad))};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // %2F gives 2 * 16 + 15 = 47, a '/'. The decoded path no longer tells it from a real
      // separator; raw_path does.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return {out, Error()};
}

std::pair<URL, Error> ParseURL(std::string_view raw) { return parse(raw, false); }

std::pair<URL, Error> ParseRequestTarget(std::string_view raw) {
  // An empty target gets a message of its own, whereas ParseURL accepts empty text and returns an
  // empty URL.
  if (raw.empty()) return {URL{}, parseError(raw, "empty url")};
  return parse(raw, true);
}

// The result is empty both for a URL that does not parse and for one without a host, and it leaves
// out the port.
std::string URLHost(std::string_view url) {
  auto [u, err] = ParseURL(url);
  return err ? std::string() : u.host;
}

std::string RedactURL(std::string_view url) {
  const size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 3;
  // find_first_of gives npos when nothing follows the authority; min turns that into the end of
  // the text.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the userinfo: a password may hold an unescaped one.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon ends the user name. With no colon there is no password, and the URL is
  // returned unchanged.
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace velquist
