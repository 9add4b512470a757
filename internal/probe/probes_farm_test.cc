// The four probes against a local edge farm: one farm process per test
// binary, one edge address per behaviour, so fault counters never mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using nlohmann::json;

constexpr int64_t kMiB = 1048576;

// Segment numbers in these tests count from 1 as in the error messages, while the table is indexed
// from 0, so n must be 1 to 8.
std::string segPath(int n) { return SegmentTable()[n - 1].path; }

// Edge addresses, each with the one profile its tests need.
const std::string kPlainHit = "127.0.0.2";
const std::string kPlainMiss = "127.0.0.3";
const std::string kLowerHit = "127.0.0.4";
const std::string kSeg3NotFound = "127.0.0.5";
const std::string kSeg5CutOnce = "127.0.0.6";
const std::string kSeg1Unavailable = "127.0.0.7";
const std::string kSeg2ExtraOnce = "127.0.0.8";
const std::string kSeg4Flipped = "127.0.0.9";
const std::string kConnDefault = "127.0.0.10";
const std::string kConnCapped = "127.0.0.11";
const std::string kConnThree = "127.0.0.12";
const std::string kCancelled = "127.0.0.13";
const std::string kNoRanges = "127.0.0.14";
const std::string kForbidden = "127.0.0.15";
const std::string kFilePartial = "127.0.0.16";
const std::string kGzip = "127.0.0.17";
const std::string kFileShortByOne = "127.0.0.18";
const std::string kFileFlipped = "127.0.0.19";
const std::string kFileCut = "127.0.0.20";
const std::string kNoLength = "127.0.0.21";
const std::string kCutEarly = "127.0.0.22";
const std::string kRangeHit = "127.0.0.23";
const std::string kBaselineHit = "127.0.0.24";
const std::string kHealthHit = "127.0.0.25";
const std::string kForbidden416 = "127.0.0.26";
const std::string kNoRangesNoLength = "127.0.0.27";
const std::string kShifted = "127.0.0.28";
const std::string kContinued = "127.0.0.29";
const std::string kContinuedV2 = "127.0.0.30";
// Paced at 1 MiB/s a connection: no test file arrives whole within the
// shortened limits below.
const std::string kSlow = "127.0.0.31";
const std::string kSlowEarlyFlip = "127.0.0.32";
const std::string kSlowLateFlip = "127.0.0.33";
const std::string kLinked = "127.0.0.34";

std::vector<std::string> edgeSpecs() {
  const std::string file = kTestFilePath;
  const std::string slow = ",rate=16777216";  // 16 MiB/s per connection: 4 MiB take 250 ms
  return {
      kPlainHit + ",cache=HIT",
      kPlainMiss + ",cache=MISS",
      kLowerHit + ",cache=hit",
      kSeg3NotFound + slow + ",fault=status:404@" + segPath(3),
      kSeg5CutOnce + ",fault=cut:1048576@" + segPath(5) + "#1",
      kSeg1Unavailable + ",fault=status:503@" + segPath(1) + "#1",
      kSeg2ExtraOnce + ",fault=extra:1000@" + segPath(2) + "#1",
      kSeg4Flipped + ",fault=flip@" + segPath(4),
      kConnDefault + slow,
      kConnCapped + slow,
      kConnThree + slow,
      kCancelled + ",rate=8388608",
      kNoRanges + ",fault=noranges",
      kForbidden + ",fault=status:403",
      kFilePartial + ",cache=HIT,fault=status:206@" + file,
      kGzip + ",fault=gzip",
      kFileShortByOne + ",fault=shortlen:1@" + file,
      kFileFlipped + ",fault=flip@" + file,
      kFileCut + ",fault=cut:1048576@" + file,
      kNoLength + ",fault=nolen",
      kCutEarly + ",fault=cut:1000",
      kRangeHit + ",cache=Hit",
      kBaselineHit + ",cache=HIT",
      kHealthHit + ",cache=HIT",
      kForbidden416 + ",fault=status:416",
      kNoRangesNoLength + ",fault=noranges,fault=nolen",
      kShifted + ",fault=shiftrange:5",
      // The health answer paced, so the sample's rest is asked for well
      // before it ends.
      kContinued + ",fault=rate:200000^0",
      kContinuedV2 + ",v2after=1",
      kSlow + ",rate=1048576",
      kSlowEarlyFlip + ",rate=1048576,fault=flipat:100000",
      kSlowLateFlip + ",rate=1048576,fault=flipat:4000000",
      kLinked,
  };
}

std::string hexDigest(const std::string& data) {
  sha256Hasher h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

// EXPECT is used because ASSERT cannot return from a function with a result. If generation fails,
// the test is marked failed and goes on with whatever was appended.
std::string deployed(const std::string& path) {
  std::string out;
  EXPECT_TRUE(GenerateDeploymentFile(path, [&](const char* d, size_t n) { out.append(d, n); }));
  return out;
}

// The digest of a deployment file with the farm's "flip" fault applied.
std::string flippedDigest(const std::string& path) {
  std::string body = deployed(path);
  // The position and the bit must match what the farm changes. For the 8388608-byte test file this
  // is the lowest bit of byte 4194304; the length stays the same, so only a digest can tell.
  body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
  return hexDigest(body);
}

// Holds one farm for all tests of the suite. Its log is not cleared between tests, so a test that
// counts requests needs an edge to itself or has to note the count beforehand.
class ProbeFarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FarmOptions opts;
    opts.edges = edgeSpecs();
    farm_ = new FarmProcess(opts);
    // The probes check the farm's certificate, so its CA must be registered before the first test
    // runs. If the farm did not start, SetUp reports it for each test.
    if (farm_->ok()) edgefarm::SetTrustedCA(farm_->ca_file());
  }
  static void TearDownTestSuite() {
    delete farm_;
    farm_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use farm_
  // without checking it.
  void SetUp() override { ASSERT_TRUE(farm_->ok()) << farm_->error(); }

  static std::string fileURL() { return farm_->URL(kTestFilePath); }
  static std::string baseURL() { return farm_->BaseURL(); }

  // The request log lines of one edge, waiting up to 60 s (the machine may
  // be busy) until at least `want` are there (the farm logs a request once
  // its answer is done).
  static std::vector<json> requests(const std::string& edge, size_t want) {
    std::vector<json> out;
    // 1200 rounds with 50 ms pauses make up the 60 s. On a timeout the shorter list is returned,
    // so callers must check its size themselves; with want = 0 the log is read once without
    // waiting.
    for (int i = 0; i < 1200; ++i) {
      // ReadLog is called afresh in each round, so lines kept from the round before would be
      // counted twice.
      out.clear();
      for (json& line : farm_->ReadLog("request")) {
        if (line.value("edge", "") == edge) out.push_back(std::move(line));
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // Looking up a path that was not requested with operator[] gives 0, which the tests use to show
  // that a segment was not fetched.
  static std::map<std::string, int> pathCounts(const std::vector<json>& reqs) {
    std::map<std::string, int> counts;
    for (const json& r : reqs) counts[r.value("path", "")]++;
    return counts;
  }

  static FarmProcess* farm_;
};

FarmProcess* ProbeFarmTest::farm_ = nullptr;

// Records every progress call with the calling thread.
struct progressLog {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::pair<int64_t, int64_t>>> calls;
  // The function keeps a pointer to this log, so the log must outlive the probe. The lock is
  // needed because the concurrent probe reports from several threads at once.
  ProgressFunc fn() {
    return [this](int64_t done, int64_t total) {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back({std::this_thread::get_id(), {done, total}});
    };
  }
  // Every thread's own reports strictly grow; returns the largest report.
  int64_t checkMonotonicPerThread(int64_t want_total) {
    // Totals are compared within a thread, not across the list: one thread may obtain a smaller
    // total, be overtaken, and record it after another thread's larger one. The list is read
    // without the lock, so call this after the probe has returned.
    std::map<std::thread::id, int64_t> last;
    int64_t largest = -1;
    for (const auto& [tid, p] : calls) {
      EXPECT_EQ(p.second, want_total);
      auto it = last.find(tid);
      if (it != last.end()) {
        // A repeated total fails here as well as a smaller one.
        EXPECT_GT(p.first, it->second) << "a total went down";
      }
      last[tid] = p.first;
      largest = std::max(largest, p.first);
    }
    return largest;
  }
};

// ---------------------------------------------------------------- health

TEST_F(ProbeFarmTest, HealthPassesOnRangedAnswerAndFillsTimings) {
  Result r = ProbeHealthCandidate(Context(), fileURL(), kHealthHit, kSourceUser);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.IP, kHealthHit);
  EXPECT_EQ(r.Source, kSourceUser);
  EXPECT_TRUE(r.HashOK);
  EXPECT_EQ(r.StatusCode, 206);
  EXPECT_EQ(r.Bytes, 65536);
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.CacheStatus, "HIT");
  // The end offset is inclusive, so 0-65535 is the 65536 bytes expected in Bytes.
  EXPECT_EQ(HeaderGet(r.Headers, "Content-Range"), "bytes 0-65535/8388608");
  EXPECT_GT(r.Connect.count(), 0);
  EXPECT_GT(r.TLS.count(), 0);
  // Counted from the probe's start, so it includes connect and handshake.
  EXPECT_GT(r.TTFB, r.TLS);
  EXPECT_GT(r.TTFB, r.Connect);
  EXPECT_GT(r.Duration.count(), 0);
  // A health probe leaves speed, digest and cache counters at their defaults; its results are
  // ranked by the timings instead.
  EXPECT_EQ(r.BytesPerSec, 0);
  EXPECT_EQ(r.Digest, "");
  EXPECT_EQ(r.CacheHits, 0);
  EXPECT_EQ(r.CacheTotal, 0);

  auto reqs = requests(kHealthHit, 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("range", ""), "bytes=0-65535");
  EXPECT_EQ(reqs[0].value("accept_encoding", ""), "identity");
  EXPECT_EQ(reqs[0].value("sni", ""), "localhost");
  EXPECT_EQ(reqs[0].value("path", ""), kTestFilePath);
}

TEST_F(ProbeFarmTest, HealthReadsAtMost64KiBWhenRangeIgnored) {
  Result r = ProbeHealthCandidate(Context(), fileURL(), kNoRanges, kSourceDNS);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Bytes, 65536);
  EXPECT_TRUE(r.HashOK);
  // The rest of the 8 MiB answer is not read: the farm could not send it all.
  bool seen = false;
  for (const json& q : requests(kNoRanges, 1)) {
    // The range tests use this edge too and ask for a longer range, so other requests are skipped.
    if (q.value("range", "") != "bytes=0-65535") continue;
    seen = true;
    EXPECT_LT(q.value("bytes_sent", int64_t{0}), kTestFileSize);
  }
  // Without this the test would pass even if no matching request had been logged.
  EXPECT_TRUE(seen);
}

TEST_F(ProbeFarmTest, HealthWithoutDeclaredLengthReadsWhatComes) {
  // The body ends after 1000 bytes, short of the 64 KiB limit and with no length to compare
  // against. That counts as a complete answer, unlike the cut body further down.
  Result r = ProbeHealthCandidate(Context(), farm_->URL("/gen/1000.bin"), kNoLength, kSourceDNS);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Bytes, 1000);
  EXPECT_TRUE(r.HashOK);
}

// An empty target answers the range with 416 "bytes */0": a healthy answer,
// while any other 416 is not.
TEST_F(ProbeFarmTest, HealthOfAnEmptyTarget) {
  Result r = ProbeHealthCandidate(Context(), farm_->URL("/gen/0.bin"), kPlainMiss, kSourceDNS);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.StatusCode, 416);
  EXPECT_TRUE(r.HashOK);
  Result other = ProbeHealthCandidate(Context(), fileURL(), kForbidden416, kSourceDNS);
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Err.message(), "连通性检查返回 HTTP 416");
}

TEST_F(ProbeFarmTest, HealthFailingStatusKeepsHeadersAndTimings) {
  Result r = ProbeHealthCandidate(Context(), fileURL(), kForbidden, kSourceDNS);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "连通性检查返回 HTTP 403");
  EXPECT_EQ(r.StatusCode, 403);
  EXPECT_FALSE(r.HashOK);
  EXPECT_FALSE(r.Headers.empty());
  EXPECT_GT(r.TTFB.count(), 0);
  EXPECT_GT(r.Connect.count(), 0);
  EXPECT_GT(r.Duration.count(), 0);
  // The body of the error answer is read and counted even though the status already fails the
  // probe.
  EXPECT_GT(r.Bytes, 0);
}

TEST_F(ProbeFarmTest, HealthBodyBreakingOffIsAReadError) {
  Result r = ProbeHealthCandidate(Context(), fileURL(), kCutEarly, kSourceDNS);
  ASSERT_TRUE(r.Err);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the transport's own wording open. The same form is used in the tests below.
  EXPECT_EQ(r.Err.message().rfind("读取检查数据: ", 0), 0u) << r.Err.message();
  EXPECT_EQ(r.Bytes, 1000);
  EXPECT_EQ(r.StatusCode, 206);
  EXPECT_FALSE(r.HashOK);
}

// ---------------------------------------------------------------- failures common to every probe

struct anyProbe {
  const char* name;
  std::function<Result(const std::string& edge)> run;
};

// The lambdas copy both URLs, so they stay valid after this function's arguments are gone. The
// range probe's length of 0 selects its 1 MiB default.
std::vector<anyProbe> allProbes(const std::string& file_url, const std::string& base_url) {
  return {
      {"health", [=](const std::string& e) { return ProbeHealthCandidate(Context(), file_url, e, "s"); }},
      {"baseline", [=](const std::string& e) { return ProbeCandidate(Context(), file_url, e, "s", nullptr); }},
      {"concurrent",
       [=](const std::string& e) { return ProbeConcurrentCandidate(Context(), base_url, e, "s", 4, nullptr); }},
      {"range", [=](const std::string& e) { return ProbeRangeCandidate(Context(), file_url, e, "s", 0, nullptr); }},
  };
}

TEST_F(ProbeFarmTest, BadEdgeTextFailsWithoutTraffic) {
  const size_t conns_before = farm_->ReadLog("conn").size();
  for (const anyProbe& p : allProbes(fileURL(), baseURL())) {
    SCOPED_TRACE(p.name);
    Result r = p.run("not-an-ip");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), "无效入口地址 \"not-an-ip\"");
    // The rejected text is still recorded as the address, so the caller can tell which candidate
    // failed.
    EXPECT_EQ(r.IP, "not-an-ip");
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.Bytes, 0);
  }
  // Compared after all four probes have run: a malformed address must be refused before any of
  // them opens a connection.
  EXPECT_EQ(farm_->ReadLog("conn").size(), conns_before);
}

TEST_F(ProbeFarmTest, DeadEdgeFailsQuicklyWithEachProbesPrefix) {
  const std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  // The concurrent probe has no entry because its message names a segment; at() would throw for
  // it, so it takes the other branch below.
  const std::map<std::string, std::string> prefixes = {
      {"health", "连通性检查: "}, {"baseline", "连通性检查: "}, {"range", "目标抽样: "}};
  for (const anyProbe& p : allProbes(fileURL(), baseURL())) {
    SCOPED_TRACE(p.name);
    const auto t0 = Clock::now();
    Result r = p.run(dead);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r.Err);
    // Well below the health probe's 12 s limit, so the failure has to come from the connection
    // attempt and not from a timeout.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_TRUE(r.Headers.empty());
    EXPECT_FALSE(r.HashOK);
    if (std::string(p.name) == "concurrent") {
      // Any of the four segments handed out first may be the one to report.
      const std::string& m = r.Err.message();
      EXPECT_EQ(m.rfind("分段 ", 0), 0u) << m;
      EXPECT_NE(m.find(" 重试 2 次后仍失败："), std::string::npos) << m;
      // Connections holds the number of parallel tasks used, even though none of them reached the
      // edge.
      EXPECT_EQ(r.Connections, 4);
      EXPECT_EQ(r.Bytes, 0);
    } else {
      EXPECT_EQ(r.Err.message().rfind(prefixes.at(p.name), 0), 0u) << r.Err.message();
      EXPECT_GT(r.Err.message().size(), prefixes.at(p.name).size());
    }
  }
}

// ---------------------------------------------------------------- baseline

TEST_F(ProbeFarmTest, BaselineDownloadsAndVerifiesTheTestFile) {
  progressLog progress;
  Result r = ProbeCandidate(Context(), fileURL(), kBaselineHit, kSourceHistory, progress.fn());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.HashOK);
  EXPECT_EQ(r.Source, kSourceHistory);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Bytes, kTestFileSize);
  EXPECT_EQ(r.Digest, kTestFileSHA256);
  EXPECT_EQ(r.CacheStatus, "HIT");
  EXPECT_EQ(r.CacheHits, 1);
  EXPECT_EQ(r.CacheTotal, 1);
  EXPECT_EQ(r.Connections, 0);
  EXPECT_DOUBLE_EQ(r.BytesPerSec, static_cast<double>(r.Bytes) / Seconds(r.Duration));
  // Timings come from the health probe that opened the baseline.
  EXPECT_GT(r.Connect.count(), 0);
  EXPECT_GT(r.TLS.count(), 0);
  EXPECT_GT(r.TTFB.count(), 0);
  EXPECT_EQ(HeaderGet(r.Headers, "Content-Length"), "8388608");

  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.checkMonotonicPerThread(kTestFileSize), kTestFileSize);
  EXPECT_EQ(progress.calls.back().second.first, kTestFileSize);

  auto reqs = requests(kBaselineHit, 2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].value("range", ""), "bytes=0-65535");
  EXPECT_EQ(reqs[1].value("range", ""), "");
  EXPECT_EQ(reqs[1].value("accept_encoding", ""), "identity");
  // The 8 MiB request follows the health probe on its connection.
  EXPECT_EQ(reqs[0].value("conn", 0), reqs[1].value("conn", 0));

  // Given the edge's link, the baseline goes on the connection an earlier
  // stage (the pre-screen) kept there: one handshake for all three.
  auto link = std::make_shared<EdgeLink>(fileURL(), kBaselineHit);
  healthOptions pre;
  pre.link = link;
  ASSERT_FALSE(ProbeHealthCandidate(Context(), fileURL(), kBaselineHit, kSourceHistory, pre).Err);
  Result again = ProbeCandidate(Context(), fileURL(), kBaselineHit, kSourceHistory, nullptr, link);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.Digest, kTestFileSHA256);
  // The health probe found the connection open: no connect, no handshake.
  EXPECT_EQ(again.Connect.count(), 0);
  EXPECT_EQ(again.TLS.count(), 0);
  reqs = requests(kBaselineHit, 5);
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 3; i < 5; ++i) EXPECT_EQ(reqs[i].value("conn", 0), reqs[2].value("conn", 0)) << i;
  EXPECT_NE(reqs[2].value("conn", 0), reqs[1].value("conn", 0));
}

TEST_F(ProbeFarmTest, BaselineReturnsTheFailedHealthResultUnchanged) {
  // Other tests send requests to this edge as well, so the check below is for exactly one more
  // than were logged before.
  const size_t before = requests(kForbidden, 0).size();
  Result r = ProbeCandidate(Context(), fileURL(), kForbidden, kSourceDNS, nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "连通性检查返回 HTTP 403");
  EXPECT_EQ(r.CacheTotal, 0);
  // Only the health request was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // requests() returns as soon as the wanted number is there. The pause before it gives a second
  // request, if one were sent by mistake, time to appear in the log.
  auto reqs = requests(kForbidden, before + 1);
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().value("range", ""), "bytes=0-65535");
}

struct baselineFailure {
  const char* name;
  // Points to one of the edge constants above, which live as long as the program.
  const std::string* edge;
  std::function<std::string()> want_err;
  int64_t want_bytes;  // -1: what the health probe read (the 8 MiB body was not read)
  int want_status;
};

TEST_F(ProbeFarmTest, BaselineRejectsWrongAnswers) {
  const std::vector<baselineFailure> cases = {
      {"partial content", &kFilePartial, [] { return std::string("测试文件返回 HTTP 206"); },
       -1, 206},
      {"gzip", &kGzip, [] { return std::string("测试文件被压缩为 \"gzip\""); }, -1, 200},
      {"one byte short", &kFileShortByOne,
       [] { return std::string("文件大小不一致：得到 8388607，预期 8388608"); }, kTestFileSize - 1, 200},
      {"flipped byte", &kFileFlipped, [] { return std::string("SHA-256 不一致"); }, kTestFileSize, 200},
  };
  for (const baselineFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = ProbeCandidate(Context(), fileURL(), *c.edge, kSourceDNS, nullptr);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), c.want_err());
    int64_t want_bytes = c.want_bytes;
    if (want_bytes < 0) {
      Result health = ProbeHealthCandidate(Context(), fileURL(), *c.edge, kSourceDNS);
      ASSERT_FALSE(health.Err) << health.Err.message();
      want_bytes = health.Bytes;
    }
    EXPECT_EQ(r.Bytes, want_bytes);
    EXPECT_EQ(r.StatusCode, c.want_status);
    EXPECT_EQ(r.CacheTotal, 1);
    EXPECT_FALSE(r.Headers.empty());
  }
}

TEST_F(ProbeFarmTest, BaselineFailureDetails) {
  {
    SCOPED_TRACE("206 records cache fields");
    Result r = ProbeCandidate(Context(), fileURL(), kFilePartial, kSourceDNS, nullptr);
    EXPECT_EQ(r.CacheHits, 1);
    EXPECT_EQ(r.CacheStatus, "HIT");
    EXPECT_EQ(r.BytesPerSec, 0);
  }
  {
    SCOPED_TRACE("short body: speed kept, digest empty");
    progressLog progress;
    Result r = ProbeCandidate(Context(), fileURL(), kFileShortByOne, kSourceDNS, progress.fn());
    // Speed is present although the size is wrong, in contrast to the cut body below, where the
    // read error leaves it at 0.
    EXPECT_GT(r.BytesPerSec, 0);
    EXPECT_EQ(r.Digest, "");
    // HashOK stays as the health probe set it: no digest comparison was made.
    EXPECT_TRUE(r.HashOK);
    // The progress total is the test file's size, not the shorter declared length.
    ASSERT_FALSE(progress.calls.empty());
    // The reports stop at 8388607 of 8388608, so a progress display does not reach the end on a
    // short file.
    EXPECT_EQ(progress.checkMonotonicPerThread(kTestFileSize), kTestFileSize - 1);
  }
  {
    SCOPED_TRACE("flipped byte: digest of what arrived");
    Result r = ProbeCandidate(Context(), fileURL(), kFileFlipped, kSourceDNS, nullptr);
    EXPECT_FALSE(r.HashOK);
    // The digest is that of the bytes received, not the expected one, so a caller can see what the
    // edge delivered.
    EXPECT_EQ(r.Digest, flippedDigest(kTestFilePath));
    EXPECT_GT(r.BytesPerSec, 0);
  }
  {
    SCOPED_TRACE("cut body");
    Result r = ProbeCandidate(Context(), fileURL(), kFileCut, kSourceDNS, nullptr);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message().rfind("读取测试文件: ", 0), 0u) << r.Err.message();
    // Here Bytes is the download's own 1048576 and no longer the health probe's 65536, because
    // reading had begun.
    EXPECT_EQ(r.Bytes, kMiB);
    EXPECT_EQ(r.BytesPerSec, 0);
    EXPECT_EQ(r.Digest, "");
  }
}

TEST_F(ProbeFarmTest, BaselineCutAtItsLimitIsJudgedOnWhatArrived) {
  // A 2 s limit at 1 MiB/s: about 2 MiB of the 8 arrive.
  struct {
    const std::string* edge;
    bool passes;
    const char* err;  // its start, when it fails
  } cases[] = {
      {&kSlow, true, ""},
      // The flip lies past what arrived in time: nothing wrong was seen.
      {&kSlowLateFlip, true, ""},
      {&kSlowEarlyFlip, false, "SHA-256 不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.edge);
    progressLog progress;
    Result r = probeBaseline(Context(), fileURL(), *c.edge, kSourceDNS, progress.fn(), std::chrono::seconds(2));
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.Digest, "") << "no digest of a partial file";
    if (c.passes) {
      EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_TRUE(r.Cut);
      EXPECT_TRUE(Passed(r));
      EXPECT_GT(r.Bytes, 0);
      EXPECT_LT(r.Bytes, kTestFileSize);
      EXPECT_GT(r.BytesPerSec, 0);
      EXPECT_EQ(progress.checkMonotonicPerThread(kTestFileSize), r.Bytes);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.message().rfind(c.err, 0), 0u) << r.Err.message();
      EXPECT_FALSE(r.Cut);
      EXPECT_FALSE(Passed(r));
      EXPECT_EQ(r.BytesPerSec, 0);
    }
  }
  // The caller's own context ending is an interruption, never a cut.
  Context ctx = WithTimeout(Context(), std::chrono::milliseconds(1500));
  Result r = probeBaseline(ctx, fileURL(), kSlow, kSourceDNS, nullptr, std::chrono::seconds(30));
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Cut);
  EXPECT_EQ(r.Err.message().rfind("读取测试文件: ", 0), 0u) << r.Err.message();
}

// ---------------------------------------------------------------- concurrent

TEST_F(ProbeFarmTest, ConcurrentCutAtItsDeadlineIsJudgedOnWhatArrived) {
  // Four connections at 1 MiB/s each for 2 s: no 4 MiB segment completes.
  struct {
    const std::string* edge;
    bool passes;
  } cases[] = {{&kSlow, true}, {&kSlowLateFlip, true}, {&kSlowEarlyFlip, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.edge);
    Result r = probeConcurrent(Context(), baseURL(), *c.edge, kSourcePublic, 4, nullptr, std::chrono::seconds(2));
    EXPECT_GT(r.Bytes, 0);
    EXPECT_LT(r.Bytes, kSegmentTotal);
    EXPECT_EQ(r.Connections, 4);
    EXPECT_EQ(r.Digest, "");
    if (c.passes) {
      EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_TRUE(r.Cut);
      EXPECT_TRUE(Passed(r));
      EXPECT_GT(r.BytesPerSec, 0);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.message(), Sprintf("并发测试内容不一致：%d/%d", r.Bytes, kSegmentTotal));
      EXPECT_FALSE(Passed(r));
      EXPECT_EQ(r.BytesPerSec, 0);
    }
  }
}

TEST_F(ProbeFarmTest, ConcurrentFetchesAllSegmentsOnce) {
  progressLog progress;
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kPlainHit, kSourcePublic, 4, progress.fn());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.HashOK);
  EXPECT_EQ(r.Bytes, kSegmentTotal);
  EXPECT_EQ(r.Digest, kSegmentContentSHA256);
  EXPECT_EQ(r.Connections, 4);
  // Hits and total are counted per segment, so eight segments give 8 of 8, not 1 of 1 as for a
  // single file.
  EXPECT_EQ(r.CacheHits, 8);
  EXPECT_EQ(r.CacheTotal, 8);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.CacheStatus, "HIT");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  // Connect and TLS stay zero for this probe, which uses several connections; TTFB is still
  // filled.
  EXPECT_EQ(r.Connect.count(), 0);
  EXPECT_EQ(r.TLS.count(), 0);
  EXPECT_GT(r.TTFB.count(), 0);
  EXPECT_LT(r.TTFB, r.Duration);
  EXPECT_DOUBLE_EQ(r.BytesPerSec, static_cast<double>(kSegmentTotal) / Seconds(r.Duration));
  EXPECT_EQ(progress.checkMonotonicPerThread(kSegmentTotal), kSegmentTotal);

  auto reqs = requests(kPlainHit, 8);
  std::map<std::string, int> want;
  for (const SegmentFile& s : SegmentTable()) want[s.path] = 1;
  std::map<std::string, int> got;
  for (const json& q : reqs) {
    got[q.value("path", "")]++;
    EXPECT_EQ(q.value("range", ""), "");
    EXPECT_EQ(q.value("accept_encoding", ""), "identity");
  }
  // Comparing whole maps catches a missing segment, a repeated one and a request for any other
  // path.
  EXPECT_EQ(got, want);
}

TEST_F(ProbeFarmTest, ConcurrentConnectionsAreFreshAndResumeTheLinksSession) {
  auto link = std::make_shared<EdgeLink>(fileURL(), kLinked);
  healthOptions pre;
  pre.link = link;
  ASSERT_FALSE(ProbeHealthCandidate(Context(), fileURL(), kLinked, kSourcePublic, pre).Err);
  ASSERT_EQ(link->Idle(), 1u);
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kLinked, kSourcePublic, 4, nullptr, link);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Bytes, kSegmentTotal);
  // The kept connection is left alone and the round's own are not kept.
  EXPECT_EQ(link->Idle(), 1u);
  std::vector<json> conns;
  for (json& c : farm_->ReadLog("conn")) {
    if (c.value("edge", "") == kLinked) conns.push_back(std::move(c));
  }
  ASSERT_EQ(conns.size(), 5u);
  EXPECT_EQ(conns[0]["resumed"], false);
  for (size_t i = 1; i < conns.size(); ++i) EXPECT_EQ(conns[i]["resumed"], true) << i;
  for (const json& q : requests(kLinked, 9)) {
    if (q.value("path", "") != kTestFilePath) {
      EXPECT_NE(q["conn"], conns[0]["conn"]);
    }
  }
}

TEST_F(ProbeFarmTest, ConcurrentCountsCacheHitsPerVerifiedSegment) {
  struct {
    const std::string* edge;
    int hits;
    const char* status;
  } cases[] = {{&kPlainMiss, 0, "MISS"}, {&kLowerHit, 8, "hit"}};
  // "hit" in lower case counts for all eight segments, as isCacheHit ignores case, while
  // CacheStatus keeps the spelling the edge sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.edge);
    Result r = ProbeConcurrentCandidate(Context(), baseURL(), *c.edge, kSourcePublic, 8, nullptr);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.CacheHits, c.hits);
    EXPECT_EQ(r.CacheTotal, 8);
    EXPECT_EQ(r.CacheStatus, c.status);
  }
}

TEST_F(ProbeFarmTest, ConcurrentConnectionCounts) {
  struct {
    const std::string* edge;
    int asked;
    int used;
  } cases[] = {{&kConnDefault, 0, 4}, {&kConnCapped, 12, 8}, {&kConnThree, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Result r = ProbeConcurrentCandidate(Context(), baseURL(), *c.edge, kSourcePublic, c.asked, nullptr);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Connections, c.used);
    auto reqs = requests(*c.edge, 8);
    // Eight requests mean that no segment was retried; a retry would add a request and blur the
    // comparison of connections below.
    ASSERT_EQ(reqs.size(), 8u);
    std::set<int64_t> conns;
    std::map<std::string, int64_t> conn_of;
    for (const json& q : reqs) {
      conns.insert(q.value("conn", int64_t{0}));
      conn_of[q.value("path", "")] = q.value("conn", int64_t{0});
    }
    // One client per connection task, each keeping its connection open.
    EXPECT_EQ(conns.size(), static_cast<size_t>(c.used));
    // The first segments in table order start together, one per connection.
    std::set<int64_t> first;
    for (int seg = 1; seg <= c.used; ++seg) first.insert(conn_of[segPath(seg)]);
    // With three connections, segments 1 to 3 must show three different connection numbers. If one
    // connection had served two of them, the set would be smaller.
    EXPECT_EQ(first.size(), static_cast<size_t>(c.used));
  }
}

TEST_F(ProbeFarmTest, ConcurrentRetryAfterCutCountsEachByteOnce) {
  progressLog progress;
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kSeg5CutOnce, kSourcePublic, 4, progress.fn());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Bytes, kSegmentTotal);
  EXPECT_TRUE(r.HashOK);
  ASSERT_FALSE(progress.calls.empty());
  // Never above the content size (the first MiB is not counted twice), each
  // thread's totals only grow, and the largest is the whole content.
  for (const auto& call : progress.calls) EXPECT_LE(call.second.first, kSegmentTotal);
  EXPECT_EQ(progress.checkMonotonicPerThread(kSegmentTotal), kSegmentTotal);
  // Nine requests: eight segments and one retry. The cut comes after 1 MiB of segment 5, and the
  // second attempt fetches that segment again from its start.
  auto counts = pathCounts(requests(kSeg5CutOnce, 9));
  EXPECT_EQ(counts[segPath(5)], 2);
  EXPECT_EQ(counts[segPath(1)], 1);
}

TEST_F(ProbeFarmTest, ConcurrentSegmentFailingTwiceNamesIt) {
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kSeg3NotFound, kSourcePublic, 4, nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "分段 3 重试 2 次后仍失败：返回 HTTP 404");
  EXPECT_FALSE(r.HashOK);
  EXPECT_EQ(r.BytesPerSec, 0);
  EXPECT_EQ(r.Digest, "");
  EXPECT_EQ(r.Connections, 4);
  // The probe ends with segments outstanding, so the sum stays below the full 33554432 bytes.
  EXPECT_LT(r.Bytes, kSegmentTotal);
  EXPECT_GT(r.Duration.count(), 0);
  // The other connections stop: no later segment is handed out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto counts = pathCounts(requests(kSeg3NotFound, 2));
  EXPECT_EQ(counts[segPath(3)], 2);
  // Segments 1 to 4 went to the four connections at the start and may have been requested; 5 to 8
  // would have needed a connection that carried on after the failure.
  for (int seg = 5; seg <= 8; ++seg) EXPECT_EQ(counts[segPath(seg)], 0) << "segment " << seg;
}

TEST_F(ProbeFarmTest, ConcurrentFlippedSegmentIsAnIntegrityFailure) {
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kSeg4Flipped, kSourcePublic, 4, nullptr);
  ASSERT_TRUE(r.Err);
  // The sizes in the message agree, 4194304 of 4194304, so the attempt failed on its digest alone.
  // The digest shown is that of the altered segment.
  EXPECT_EQ(r.Err.message(),
            Sprintf("分段 4 重试 2 次后仍失败：完整性失败（4194304/4194304，SHA-256 %s）",
                    flippedDigest(segPath(4))));
  EXPECT_FALSE(r.HashOK);
}

TEST_F(ProbeFarmTest, ConcurrentFirstResponseFieldsKeepAnEarly503) {
  // One connection: segment 1's first answer is the probe's first response.
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kSeg1Unavailable, kSourcePublic, 1, nullptr);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // StatusCode describes the first response of the whole probe, even though that attempt was
  // retried and the probe passed. It must not be read as the reason for a failure.
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(r.Connections, 1);
  EXPECT_EQ(r.Bytes, kSegmentTotal);
  EXPECT_EQ(r.CacheTotal, 8);
  EXPECT_TRUE(r.HashOK);
  // Over one connection the segments follow table order, the retry at once.
  std::vector<std::string> order;
  for (const json& q : requests(kSeg1Unavailable, 9)) order.push_back(q.value("path", ""));
  // Starts with segment 1 and the loop adds it again, so the expected order is 1, 1, 2, 3 up to 8:
  // the retry comes before the next segment.
  std::vector<std::string> want = {segPath(1)};
  for (int seg = 1; seg <= 8; ++seg) want.push_back(segPath(seg));
  EXPECT_EQ(order, want);
}

TEST_F(ProbeFarmTest, ConcurrentOverlongFirstAttemptFailsTheTotal) {
  Result r = ProbeConcurrentCandidate(Context(), baseURL(), kSeg2ExtraOnce, kSourcePublic, 4, nullptr);
  ASSERT_TRUE(r.Err);
  // The first attempt at segment 2 reaches 4195304 bytes. The retry is correct but stops at
  // 4194304, below that furthest point, and progress is not taken back. The sum is therefore
  // 33555432 instead of 33554432.
  EXPECT_EQ(r.Err.message(), Sprintf("并发测试大小不一致：%d/%d", kSegmentTotal + 1000, kSegmentTotal));
  EXPECT_EQ(r.Bytes, kSegmentTotal + 1000);
  // All eight segments were verified in the end; the probe fails on the sum alone.
  EXPECT_EQ(r.CacheTotal, 8);
  EXPECT_FALSE(r.HashOK);
  EXPECT_EQ(r.BytesPerSec, 0);
  EXPECT_EQ(r.Digest, "");
}

TEST_F(ProbeFarmTest, ConcurrentEndsWhenTheCallersContextIsCancelled) {
  Context ctx = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  bool far_enough = false;
  ProgressFunc progress = [&](int64_t done, int64_t) {
    // At 8 MiB/s per connection, four connections pass 4 MiB after about an eighth of a second and
    // need about a second for all 32 MiB, so the cancellation falls in the middle of the transfer.
    if (done < 4 * kMiB) return;
    std::lock_guard<std::mutex> l(mu);
    far_enough = true;
    cv.notify_all();
  };
  std::thread canceller([&] {
    std::unique_lock<std::mutex> l(mu);
    // The time limit lets this thread finish even if the probe fails early and the mark is not
    // reached; otherwise join() below would wait forever.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return far_enough; });
    // Released first so that progress calls waiting for the lock can go on while the context is
    // being cancelled.
    l.unlock();
    ctx.Cancel();
  });
  Result r = ProbeConcurrentCandidate(ctx, baseURL(), kCancelled, kSourcePublic, 4, progress);
  // Joining comes before far_enough is read without the lock, and before the variables the thread
  // refers to go out of scope.
  canceller.join();
  ASSERT_TRUE(far_enough);
  ASSERT_TRUE(r.Err);
  const std::string& m = r.Err.message();
  // The wording is that of an ordinary segment failure, so a caller has to recognise a
  // cancellation by testing the error with Is(ErrCanceled()), not by its text.
  EXPECT_EQ(m.rfind("分段 ", 0), 0u) << m;
  EXPECT_NE(m.find(" 重试 2 次后仍失败："), std::string::npos) << m;
  // Whichever task noticed first: its request was interrupted by, or it saw,
  // the cancellation.
  EXPECT_TRUE(r.Err.Is(ErrCanceled())) << m;
  EXPECT_EQ(r.BytesPerSec, 0);
  EXPECT_EQ(r.Digest, "");
  EXPECT_FALSE(r.HashOK);
  EXPECT_EQ(r.Connections, 4);
  EXPECT_GE(r.Bytes, 4 * kMiB);
  EXPECT_LT(r.Bytes, kSegmentTotal);
  EXPECT_GT(r.Duration.count(), 0);
}

// ---------------------------------------------------------------- range

TEST_F(ProbeFarmTest, RangeSamplesTheFirstMiB) {
  const std::string want = hexDigest(deployed(kTestFilePath).substr(0, kMiB));
  // Zero and a negative length both select 1 MiB, so the three rounds must send the same range and
  // give the same digest.
  for (int64_t asked : {int64_t{0}, int64_t{-5}, kMiB}) {
    SCOPED_TRACE(asked);
    progressLog progress;
    Result r = ProbeRangeCandidate(Context(), fileURL(), kRangeHit, kSourceUser, asked, progress.fn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.StatusCode, 206);
    EXPECT_EQ(r.Bytes, kMiB);
    EXPECT_EQ(r.Digest, want);
    EXPECT_TRUE(r.HashOK);
    EXPECT_EQ(r.CacheStatus, "Hit");
    EXPECT_EQ(r.CacheHits, 1);
    EXPECT_EQ(r.CacheTotal, 1);
    EXPECT_GT(r.Connect.count(), 0);
    EXPECT_GT(r.TLS.count(), 0);
    EXPECT_GT(r.TTFB, r.TLS);
    EXPECT_DOUBLE_EQ(r.BytesPerSec, static_cast<double>(r.Bytes) / Seconds(r.Duration));
    // The progress total is the sample's length here, not the 8 MiB of the file it comes from.
    EXPECT_EQ(progress.checkMonotonicPerThread(kMiB), kMiB);
  }
  auto reqs = requests(kRangeHit, 3);
  ASSERT_EQ(reqs.size(), 3u);
  for (const json& q : reqs) {
    EXPECT_EQ(q.value("range", ""), "bytes=0-1048575");
    EXPECT_EQ(q.value("accept_encoding", ""), "identity");
  }
}

TEST_F(ProbeFarmTest, RangeSampleOfOtherLengthsHashesExactlyThat) {
  Result r = ProbeRangeCandidate(Context(), fileURL(), kPlainMiss, kSourceUser, 1000, nullptr);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Bytes, 1000);
  // The expected digest is taken from the same first 1000 bytes, so one byte read too many or too
  // few would change it.
  EXPECT_EQ(r.Digest, hexDigest(deployed(kTestFilePath).substr(0, 1000)));
  EXPECT_EQ(r.CacheHits, 0);
  EXPECT_EQ(r.CacheTotal, 1);
}

TEST_F(ProbeFarmTest, RangeSampleWithoutDeclaredLength) {
  {
    SCOPED_TRACE("whole sample arrives");
    progressLog progress;
    Result r = ProbeRangeCandidate(Context(), fileURL(), kNoLength, kSourceUser, 0, progress.fn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Bytes, kMiB);
    EXPECT_EQ(r.Digest, hexDigest(deployed(kTestFilePath).substr(0, kMiB)));
    // Without a declared length the progress total is still the sample length.
    EXPECT_EQ(progress.checkMonotonicPerThread(kMiB), kMiB);
  }
}

// Whatever the server does with the range, what it sends is the sample: a
// file shorter than the sample comes whole, a server without ranges sends
// the file from its start, an empty file is a 416. Every byte also goes to
// the sink.
TEST_F(ProbeFarmTest, RangeSampleOfWhatTheServerSends) {
  // Builds the expected body byte by byte from its offset, independently of what the server sends.
  auto gen = [](int64_t n) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += edgefarm::GenByte(i);
    return out;
  };
  struct {
    const char* name;
    std::string url;
    const std::string* edge;
    int status;
    std::string want;
    bool whole;
  } cases[] = {
      {"range ignored", fileURL(), &kNoRanges, 200, deployed(kTestFilePath).substr(0, kMiB), false},
      {"target smaller than sample", farm_->URL("/gen/524288.bin"), &kPlainMiss, 206, gen(524288), true},
      {"small target, no declared length", farm_->URL("/gen/100.bin"), &kNoLength, 206, gen(100), true},
      {"small target, ranges ignored", farm_->URL("/gen/1000.bin"), &kNoRanges, 200, gen(1000), true},
      {"exactly the sample", farm_->URL("/gen/1048576.bin"), &kPlainMiss, 206, gen(kMiB), true},
      // Without a length, the body's end right after the sample says it is
      // the whole file, as the range answer above does.
      {"exactly the sample, no length, ranges ignored", farm_->URL("/gen/1048576.bin"), &kNoRangesNoLength, 200,
       gen(kMiB), true},
      {"longer, no length, ranges ignored", farm_->URL("/gen/2097152.bin"), &kNoRangesNoLength, 200, gen(kMiB),
       false},
      {"one byte", farm_->URL("/gen/1.bin"), &kPlainMiss, 206, gen(1), true},
      {"the empty file", farm_->URL("/gen/0.bin"), &kPlainMiss, 416, "", true},
  };
  // Each case checks how the answer was classified and which bytes arrived. The file of exactly
  // 1048576 bytes is whole, while the 2097152-byte one yields the same count but is not. The empty
  // file passes with the digest of no data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sunk;
    Result r = ProbeRangeCandidate(Context(), c.url, *c.edge, kSourceUser, 0, nullptr,
                                   [&sunk](const char* p, size_t n) { sunk.append(p, n); });
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.Bytes, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(r.Digest, hexDigest(c.want));
    EXPECT_TRUE(r.HashOK);
    EXPECT_EQ(r.Whole, c.whole);
    // Comparing inside EXPECT_TRUE keeps GoogleTest from printing up to a megabyte of binary data
    // on a mismatch.
    EXPECT_TRUE(sunk == c.want);
  }
}

TEST_F(ProbeFarmTest, RangeRejectsWrongAnswersBeforeReading) {
  struct {
    const char* name;
    const std::string* edge;
    std::string want;
    int status;
  } cases[] = {
      {"forbidden", &kForbidden, "目标不支持 Range 抽样（HTTP 403）", 403},
      {"another range", &kShifted, "抽样范围不一致：请求 bytes=0-1048575，响应 Content-Range \"bytes 5-1048580/8388608\"",
       206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = ProbeRangeCandidate(Context(), fileURL(), *c.edge, kSourceUser, 0, nullptr);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), c.want);
    EXPECT_EQ(r.StatusCode, c.status);
    // Both answers are refused on their headers, so no body byte is counted, yet the answer is
    // still recorded with its status, headers and cache total.
    EXPECT_EQ(r.Bytes, 0);
    EXPECT_EQ(r.CacheTotal, 1);
    EXPECT_FALSE(r.Headers.empty());
    EXPECT_FALSE(r.HashOK);
    EXPECT_EQ(r.Digest, "");
  }
}

// A body that breaks off: the probe fails, but the bytes that came in still
// reach the sink, for the caller to compare.
TEST_F(ProbeFarmTest, RangeBodyBreakingOff) {
  std::string sunk;
  Result r = ProbeRangeCandidate(Context(), fileURL(), kCutEarly, kSourceUser, 0, nullptr,
                                 [&sunk](const char* p, size_t n) { sunk.append(p, n); });
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message().rfind("读取目标抽样: ", 0), 0u) << r.Err.message();
  // Bytes and the sink must agree on the 1000 bytes that came in. Speed stays 0 and HashOK false,
  // so the partial sample is not taken for a complete one.
  EXPECT_EQ(r.Bytes, 1000);
  EXPECT_EQ(r.BytesPerSec, 0);
  EXPECT_FALSE(r.HashOK);
  // Ending after 1000 bytes does not make this a whole file: the body broke off with an error
  // instead of reaching its end.
  EXPECT_FALSE(r.Whole);
  EXPECT_TRUE(sunk == deployed(kTestFilePath).substr(0, 1000));
}

// ---------------------------------------------------------------- sample after health

// The sample as `get` takes it: the health probe's answer is its first 64
// KiB, and its head asks for the rest on the same connection.
struct continued {
  Result health;
  bool continues = false;
  Result sample;
  std::string sunk;
};

continued sampleAfterHealth(const std::string& url, const std::string& edge) {
  continued out;
  auto link = std::make_shared<EdgeLink>(url, edge);
  rangeSample sample(Context(), url, kMiB);
  linkConn conn;
  healthOptions ho;
  ho.link = link;
  ho.atHead = [&sample](linkConn& c, const bulkResponse& h) { sample.AtHead(c, h); };
  ho.body = [&sample](const char* d, size_t n) { sample.Body(d, n); };
  ho.keep = &conn;
  out.health = ProbeHealthCandidate(Context(), url, edge, kSourceDNS, ho);
  out.continues = sample.Continues();
  if (out.health.Err || !out.continues) {
    sample.Drop(conn);
    return out;
  }
  out.sample = sample.Finish(conn, out.health, nullptr, [&out](const char* d, size_t n) { out.sunk.append(d, n); });
  return out;
}

TEST_F(ProbeFarmTest, SampleGoesOnFromTheHealthAnswer) {
  auto gen = [](int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) s += edgefarm::GenByte(i);
    return s;
  };
  struct Case {
    const char* name;
    int64_t size;
    int64_t bytes;  // of the sample
    bool whole;
    std::vector<std::string> ranges;  // the requests, in order, on one connection
  } cases[] = {
      {"the rest asked for behind it", 3000000, kMiB, false, {"bytes=0-65535", "bytes=65536-1048575"}},
      {"a file in the health answer", 40000, 40000, true, {"bytes=0-65535"}},
      {"a file just longer than the health answer", 70000, 70000, true, {"bytes=0-65535", "bytes=65536-69999"}},
      {"an empty file", 0, 0, true, {"bytes=0-65535"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    continued got = sampleAfterHealth(farm_->URL("/gen/" + std::to_string(c.size) + ".bin"), kContinued);
    ASSERT_FALSE(got.health.Err) << got.health.Err.message();
    ASSERT_TRUE(got.continues);
    const Result& r = got.sample;
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.HashOK);
    EXPECT_EQ(r.Whole, c.whole);
    EXPECT_EQ(r.Bytes, c.bytes);
    EXPECT_EQ(r.Digest, hexDigest(gen(c.bytes)));
    EXPECT_EQ(got.sunk, gen(c.bytes));
    EXPECT_EQ(r.TTFB, got.health.TTFB);
    EXPECT_EQ(r.Connect, got.health.Connect);
    EXPECT_GT(r.Duration, got.health.Duration);
    EXPECT_EQ(r.CacheTotal, 1);
    auto reqs = requests(kContinued, seen + c.ranges.size());
    ASSERT_EQ(reqs.size(), seen + c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const json& q = reqs[seen + i];
      EXPECT_EQ(q.value("range", ""), c.ranges[i]);
      EXPECT_EQ(q["conn"], reqs[seen]["conn"]) << "one connection";
    }
    // Asked for while the health answer still came: no round trip between.
    if (c.ranges.size() > 1) {
      EXPECT_EQ(reqs[seen]["next_waiting"], true);
    }
    seen += c.ranges.size();
  }
  {
    SCOPED_TRACE("a server that ignores ranges is sampled afresh");
    continued got = sampleAfterHealth(fileURL(), kNoRanges);
    ASSERT_FALSE(got.health.Err) << got.health.Err.message();
    EXPECT_FALSE(got.continues);
  }
  {
    SCOPED_TRACE("the rest of another version");
    continued got = sampleAfterHealth(farm_->URL("/gen/3000000.bin"), kContinuedV2);
    ASSERT_FALSE(got.health.Err) << got.health.Err.message();
    ASSERT_TRUE(got.continues);
    ASSERT_TRUE(got.sample.Err);
    EXPECT_EQ(got.sample.Err.message().rfind("文件已在服务器上改变：ETag 为 ", 0), 0u) << got.sample.Err.message();
    EXPECT_FALSE(got.sample.HashOK);
  }
}

}  // namespace
}  // namespace velquist::probe
