// Measurement records of one edge address, and their orderings.
#ifndef VELQUIST_PROBE_PROBE_H_
#define VELQUIST_PROBE_PROBE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velquist::probe {

// Response header fields: canonical name (e.g. "Cf-Cache-Status") to its
// values in arrival order. Empty when no response arrived.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "content-TYPE" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. Names holding a space or a
// character outside token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The first value of a field, matched without regard to letter case; empty
// when the field is missing.
std::string HeaderGet(const HeaderMap& h, std::string_view name);
// A Content-Length value: the length when the text is only decimal digits
// whose value fits 63 bits, otherwise -1 (no usable length).
int64_t parseContentLength(std::string_view value);
// A Content-Range value of one range, "bytes FIRST-LAST/TOTAL": the unit in
// any letter case and one space after it, every number as parseContentLength
// takes it, FIRST <= LAST < TOTAL; false for anything else.
bool parseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* total);
// True for "bytes */0": the Content-Range of a 416 answer for an empty file.
bool emptyFileRange(std::string_view value);

// Source labels, in display order.
inline constexpr const char* kSourceDNS = "当前解析";
inline constexpr const char* kSourceHistory = "历史可用";
inline constexpr const char* kSourceUser = "用户指定";
inline constexpr const char* kSourceNearby = "同网段候选";
inline constexpr const char* kSourcePublic = "公开网络段";

struct Candidate {
  std::string IP;      // canonical address text
  std::string Source;  // one of the five labels above
  bool operator==(const Candidate&) const = default;
};

struct Result {
  std::string IP;
  std::string Source;
  int StatusCode = 0;
  ::velquist::Duration Connect{0};
  ::velquist::Duration TLS{0};
  ::velquist::Duration TTFB{0};
  ::velquist::Duration Duration{0};
  int64_t Bytes = 0;
  double BytesPerSec = 0;
  std::string Digest;
  bool HashOK = false;
  // A range sample only: it holds the whole file (Bytes is the file's size),
  // because the file is no longer than the sample.
  bool Whole = false;
  // A baseline or concurrent probe that reached its time limit with bytes
  // in: those bytes matched the test file's content, and the speed is theirs.
  bool Cut = false;
  std::string Protocol;
  HeaderMap Headers;
  std::string CacheStatus;
  int CacheHits = 0;
  int CacheTotal = 0;
  int Connections = 0;
  Error Err;
};

struct Benchmark {
  probe::Candidate Candidate;
  Result Health;
  Result Single;
  Result RoundOne;
  Result RoundTwo;
  Result Stable;
};

// Bytes transferred so far, expected total. May be empty: then nothing is reported.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Passed: no Err and HashOK set.
bool Passed(const Result& r);

// Stable sort: passed first, then faster BytesPerSec, then smaller TTFB.
void SortResults(std::vector<Result>& results);
// Stable sort: no Err first, then smaller TTFB, then smaller Connect.
void SortHealthResults(std::vector<Result>& results);

// The first non-blank of CF-Cache-Status, X-Cache, X-Cache-Status (first
// value, trimmed, case kept), or "--".
std::string cacheStatus(const HeaderMap& headers);
// A cache hit: the whole status equals "HIT" ignoring letter case.
bool isCacheHit(std::string_view status);

// Byte sinks placed beside the digest on a response body.
struct progressWriter {
  int64_t written = 0;
  int64_t total = 0;
  ProgressFunc fn;  // present
  // Adds n to written and reports (written, total). Never fails.
  size_t Write(const char* data, size_t n);
};

struct deltaProgressWriter {
  std::function<void(int64_t)> fn;  // present
  // Reports n when n > 0. Never fails.
  size_t Write(const char* data, size_t n);
};

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_PROBE_H_
