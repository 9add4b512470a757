/*
 * Looks up and parses HTTP response header values, and orders probe results. A lookup tries the
 * canonical name first and then scans without regard to case; cacheStatus builds on it to reduce a
 * header map to one status text. The Content-Range parser passes its three numbers through the
 * Content-Length parser, so both accept the same digits. The two sorts share Result but rank
 * differently: one by verified speed, the other by latency. The two writers pass on byte counts
 * and ignore the data itself.
 */
#include "internal/probe/probe.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/utf8.h"

namespace velquist::probe {

namespace {

// Token characters of an HTTP field name.
bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A name that is not a valid token is left alone rather than mangled.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A digit also uses up the capital position: in "1abc" the '1' clears the flag, so 'a' stays
    // lower case.
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const HeaderMap& h, std::string_view name) {
  // Maps filled by the client use canonical names; the scan covers maps built
  // by hand or names that could not be canonicalised.
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end()) {
    it = std::find_if(h.begin(), h.end(),
                      [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
  }
  // A field stored with an empty value list reads like a missing one; front() on that list would
  // be undefined.
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

int64_t parseContentLength(std::string_view value) {
  if (value.empty()) return -1;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    // Tested before multiplying, because signed overflow is undefined. With n =
    // 922337203685477580, digit 7 gives the bound 922337203685477580 and passes, while digit 8
    // gives 922337203685477579 and returns -1.
    if (n > (INT64_MAX - (c - '0')) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool parseContentRange(std::string_view v, int64_t* first, int64_t* last, int64_t* total) {
  if (v.size() < 6 || !EqualFoldASCII(v.substr(0, 5), "bytes") || v[5] != ' ') return false;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  *first = parseContentLength(v.substr(0, dash));
  *last = parseContentLength(v.substr(dash + 1, slash - dash - 1));
  *total = parseContentLength(v.substr(slash + 1));
  // The three outputs are written before this test, so after a false return they may hold -1 or an
  // inconsistent range.
  return *first >= 0 && *last >= 0 && *total >= 0 && *first <= *last && *last < *total;
}

// The size test comes first because substr(5) throws on a text shorter than five characters.
bool emptyFileRange(std::string_view v) { return v.size() == 9 && EqualFoldASCII(v.substr(0, 5), "bytes") && v.substr(5) == " */0"; }

bool Passed(const Result& r) { return r.Err.ok() && r.HashOK; }

void SortResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    bool pa = Passed(a), pb = Passed(b);
    if (pa != pb) return pa;
    // Reached whenever both passed or both failed, so failed results are ordered by speed among
    // themselves too.
    if (a.BytesPerSec != b.BytesPerSec) return a.BytesPerSec > b.BytesPerSec;
    return a.TTFB < b.TTFB;
  });
}

void SortHealthResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    bool oka = a.Err.ok(), okb = b.Err.ok();
    if (oka != okb) return oka;
    if (a.TTFB != b.TTFB) return a.TTFB < b.TTFB;
    return a.Connect < b.Connect;
  });
}

std::string cacheStatus(const HeaderMap& headers) {
  for (const char* field : {"CF-Cache-Status", "X-Cache", "X-Cache-Status"}) {
    std::string value = HeaderGet(headers, field);
    std::string_view v = TrimSpace(value);
    // A blank first value moves on to the next field, even if the same field has a later value
    // that is not blank.
    if (!v.empty()) return std::string(v);
  }
  return "--";
}

bool isCacheHit(std::string_view status) { return EqualFoldASCII(status, "HIT"); }

size_t progressWriter::Write(const char* /*data*/, size_t n) {
  written += static_cast<int64_t>(n);
  if (fn) fn(written, total);
  return n;
}

size_t deltaProgressWriter::Write(const char* /*data*/, size_t n) {
  if (n > 0 && fn) fn(static_cast<int64_t>(n));
  return n;
}

}  // namespace velquist::probe
