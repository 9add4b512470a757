// The four measurements of one edge address. Each never fails as a call and
// reports every failure in Result::Err.
#ifndef VELQUIST_PROBE_PROBES_H_
#define VELQUIST_PROBE_PROBES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "internal/probe/bulk.h"
#include "internal/probe/client.h"
#include "internal/probe/edge_link.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

// What a caller may do with the health probe's connection.
struct healthOptions {
  // The edge's link, whose connection the probe borrows; none: one of its own.
  std::shared_ptr<EdgeLink> link;
  // Called with the answer's head when it passes (200, 206, or the 416 of
  // an empty file): requests started on `conn` go out behind the probe's
  // own, on its connection.
  std::function<void(linkConn& conn, const bulkResponse& head)> atHead;
  // Every body byte the probe reads, in order.
  std::function<void(const char*, size_t)> body;
  // When set, gets the connection after the probe, with what atHead started
  // still on it; otherwise it goes back to its link.
  linkConn* keep = nullptr;
};

// One ranged GET ("bytes=0-65535") through a connection to `edge_ip` (its
// link's, see healthOptions) with a 12 s overall limit. Passes (HashOK, no
// Err) on 200 or 206 after reading at most 64 KiB; fills Connect, TLS (zero
// on a connection opened before) and TTFB (from the probe's start) for
// ranking.
Result ProbeHealthCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                            const std::string& source, const healthOptions& opts = healthOptions{});

// The 8 MiB test file's URL on the site of `base_url`: scheme, user info,
// host and port kept, path/query/fragment replaced. Errors: the parse error,
// "仅支持 http 或 https", "测试地址缺少域名".
std::pair<std::string, Error> FileURL(const std::string& base_url);

// Health probe, then the whole 8 MiB test file over the same connection,
// checked for status 200, no content encoding, size and SHA-256. `progress`
// (may be empty) gets (bytes so far, 8388608) per block, on the calling thread.
// A transfer that reaches the 30 s limit with bytes in is judged on them: it
// passes as Cut, with their speed, when they are the test file's first
// bytes, and fails with "SHA-256 不一致" otherwise.
// Both requests go through a connection of `link` when given (the
// pre-screen's, kept), otherwise through one of its own.
Result ProbeCandidate(const Context& ctx, const std::string& file_url, const std::string& edge_ip,
                      const std::string& source, const ProgressFunc& progress,
                      std::shared_ptr<EdgeLink> link = nullptr);

// The eight segment URLs, in table order, on the site of `base_url`. Same
// checks and errors as FileURL.
std::pair<std::vector<std::string>, Error> SegmentURLs(const std::string& base_url);

// Fetches the eight segments over `connections` parallel pinned connections
// (<= 0 means 4, more than 8 means 8), each segment verified by size and
// SHA-256 and tried at most twice, under a 180 s deadline. `progress` (may be
// empty) gets (running total, 33554432) from several threads at once. A run
// that reaches the deadline with bytes in and no failure passes as Cut, with
// their speed, when every byte received matched the segments' content.
// Its connections are `link`'s when given: an idle one kept by an earlier
// stage first, then new ones resuming the link's TLS session.
Result ProbeConcurrentCandidate(const Context& ctx, const std::string& base_url,
                                const std::string& edge_ip, const std::string& source,
                                int connections, const ProgressFunc& progress,
                                std::shared_ptr<EdgeLink> link = nullptr);

// A ranged GET for the first `sample_len` bytes (<= 0 means 1 MiB) under a
// 45 s limit, hashing what it reads so samples of several edges can be
// compared (digests are not compared here). What counts as the sample:
//   206 for bytes 0 to min(sample_len, size) - 1 (Content-Range checked, and
//       the declared length when there is one): those bytes; Whole when the
//       file is no longer than the sample;
//   200 (ranges ignored): the first sample_len bytes of the body, or the
//       whole body when it is shorter (Whole);
//   416 with "bytes */0": the empty file (Whole).
// HashOK once all of it was read. Every byte received, also of a sample that
// fails part-way, goes to `sink` (may be empty) in order, so the caller can
// compare it with others. Through a connection of `link` when given.
Result ProbeRangeCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                           const std::string& source, int64_t sample_len, const ProgressFunc& progress,
                           const std::function<void(const char*, size_t)>& sink = nullptr,
                           std::shared_ptr<EdgeLink> link = nullptr);

// A range sample that begins with the health probe's answer: its 64 KiB are
// the sample's first bytes, and as soon as its head shows a range answer
// the rest of the sample is asked for on the same connection, behind it, so
// the sample costs no connection and no round trip of its own, and no byte
// is fetched twice. The result is ProbeRangeCandidate's, timed from the
// sample's construction (just before the health probe) and with the health
// probe's Connect, TLS and TTFB. A health answer of 200 (ranges ignored)
// does not continue: such an edge is sampled afresh.
class rangeSample {
 public:
  // Asks for `sample_len` bytes (<= 0 means 1 MiB) under `ctx`, which
  // Cancel() ends.
  rangeSample(const Context& ctx, std::string url, int64_t sample_len);
  ~rangeSample();
  rangeSample(const rangeSample&) = delete;
  rangeSample& operator=(const rangeSample&) = delete;

  // The health probe's hooks (healthOptions::atHead and body).
  void AtHead(linkConn& conn, const bulkResponse& head);
  void Body(const char* data, size_t n);
  // Whether the sample goes on from the health probe's answer (its rest
  // asked for, or none needed).
  bool Continues() const;
  // The bytes it begins with from the health probe's answer, when it asked
  // for a rest: they came before the sample's own wait, so its pace is
  // that of what follows them.
  int64_t Held() const;
  // After the health probe passed: the rest, on `conn`; every byte of the
  // sample to `sink` and `progress` as ProbeRangeCandidate gives them.
  Result Finish(linkConn& conn, const Result& health, const ProgressFunc& progress,
                const std::function<void(const char*, size_t)>& sink);
  // The sample is not wanted: the rest is dropped from `conn`.
  void Drop(linkConn& conn);
  // When set (before Finish), called once on the thread that drives the
  // sample, with its connection, the health answer's head and the sample's
  // length, once about two round trips of the rest's pace (or 512 KiB) are
  // left of it: a request started on `conn` then follows the sample without
  // a round trip between.
  void NearEnd(std::function<void(linkConn& conn, const bulkResponse& head, int64_t length)> ahead);
  // Ends the sample's context (a cut).
  void Cancel();
  const Context& context() const { return ctx_; }

 private:
  struct state;
  Context ctx_;
  std::string url_;
  int64_t asked_;
  Clock::time_point start_;
  std::shared_ptr<state> st_;
};

// ---- package-internal helpers shared by the probes ----

// The body limit of a request read to its end whatever its length: a body
// longer than expected is then caught by the size check, not cut.
inline constexpr int64_t kNoBodyLimit = int64_t{1} << 62;

// ProbeCandidate with `limit` in place of its 30 s transfer limit.
Result probeBaseline(const Context& ctx, const std::string& file_url, const std::string& edge_ip,
                     const std::string& source, const ProgressFunc& progress, Duration limit,
                     std::shared_ptr<EdgeLink> link = nullptr);
// ProbeConcurrentCandidate with `deadline` in place of its 180 s.
Result probeConcurrent(const Context& ctx, const std::string& base_url, const std::string& edge_ip,
                       const std::string& source, int connections, const ProgressFunc& progress,
                       Duration deadline, std::shared_ptr<EdgeLink> link = nullptr);

// Runs its function when the scope ends, on every path out.
template <typename F>
struct scopeExit {
  F fn;
  ~scopeExit() { fn(); }
};
template <typename F>
scopeExit(F) -> scopeExit<F>;

// Copies `body` through a fixed buffer into `hasher` (may be null) and `sink`
// (may be empty), like io.Copy when `limit` < 0 and io.CopyN otherwise.
// Returns the bytes copied and: ok when the body ended (no limit) or the limit
// was reached; ErrEOF() when the body ended before a limit; else the read error.
std::pair<int64_t, Error> copyBody(Body& body, int64_t limit, sha256Hasher* hasher,
                                   const std::function<void(const char*, size_t)>& sink);

// Resolves absolute `paths` against `base_url` keeping its scheme, user info,
// host and port. Errors as FileURL.
std::pair<std::vector<std::string>, Error> resolveSitePaths(const std::string& base_url,
                                                            const std::vector<std::string>& paths);

// True when a Content-Encoding value leaves the body as sent: empty or exactly
// "identity" once surrounding white space is trimmed (letter case counts).
bool unchangedEncoding(const std::string& content_encoding);

// Connection-event hooks that fill r->Connect and r->TLS (from each phase's
// start to its successful end) and r->TTFB (from `start` to the first
// response byte). Later events of a kind overwrite earlier ones. The hooks
// write through `r`, which must outlive the request.
ClientTrace timingTrace(Result* r, Clock::time_point start);

// Records a response's status, protocol, header copy and cache status.
void recordResponse(Result* r, const Response& resp);
void recordHead(Result* r, const bulkResponse& head);

// Case-insensitive comparison of two hexadecimal digests.
bool digestEqual(std::string_view a, std::string_view b);

// One block of one segment attempt: `attempt_count` is that attempt's bytes so
// far (this block included). Raises `furthest` to it by compare-and-swap and
// adds the rise to `total`. Returns the new total, or -1 when the attempt has
// not passed the segment's furthest point (nothing to report).
int64_t advanceSegmentProgress(std::atomic<int64_t>& furthest, int64_t attempt_count,
                               std::atomic<int64_t>& total);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_PROBES_H_
