// Run against the local edge farm: metadata probe, both download modes,
// their faults, resumption, and a process killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/download/download_farm_fixture.h"
#include "internal/download/download_internal.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::download {
namespace {

using namespace farmtest;

// ---- metadata probe ----

TEST_F(DownloadFarmTest, InspectNotesEveryEdgeInOrder) {
  start({"127.0.0.3,fault=status:404", "127.0.0.4,fault=noranges,fault=nolen", "127.0.0.5,fault=nocr"});
  std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  Options o = options(k10M, {"bogus", dead, "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  recorder rec;
  rec.attach(&o);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err);
  const std::string msg = err.message();
  const std::string head = "读取文件信息失败：无效入口地址 \"bogus\"；" + dead + ": Get ";
  EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
  EXPECT_NE(msg.find("connection refused；127.0.0.3: HTTP 404；127.0.0.4: 响应缺少 Content-Length；"
                     "127.0.0.5: 无效 Content-Range：\"\""),
            std::string::npos)
      << msg;
  EXPECT_EQ(rec.statuses, std::vector<std::string>{"读取远端文件信息"});
  EXPECT_FALSE(fs::exists(out_ + ".part"));
}

TEST_F(DownloadFarmTest, InspectTakesTheFirstUsefulAnswer) {
  start({"127.0.0.2,fault=status:503", "127.0.0.3,etag=weak", "127.0.0.4"});
  auto [meta, err] = inspect(Context(), farm_->URL(genPath(k10M)), {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
                             quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(meta.Size, k10M);
  EXPECT_TRUE(meta.Ranges);
  EXPECT_EQ(meta.CandidateIdx, 1);
  EXPECT_EQ(meta.ETag, "W/\"gen-" + std::to_string(k10M) + "\"");
  auto reqs = farm_->ReadLog("request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["range"], "bytes=0-0");
  EXPECT_EQ(reqs[1]["accept_encoding"], "identity");
}

// ---- single connection ----

TEST_F(DownloadFarmTest, SingleFailsOverStartingAtTheProbedEdge) {
  // Edges 0 and 1 refuse only the probe; edge 2 answers it without ranges,
  // then cuts its download; edge 3 answers 404; edge 0 delivers.
  start({"127.0.0.2,fault=status:503#1", "127.0.0.3,fault=status:503#1", "127.0.0.4,fault=noranges,fault=cut:3145728#2",
         "127.0.0.5,fault=status:404"});
  Options o = options(k10M, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  recorder rec;
  rec.attach(&o);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(out.Ranged);
  EXPECT_EQ(out.Workers, 2);
  EXPECT_EQ(out.ChunkSize, 4 * kMiB);
  EXPECT_EQ(out.Size, k10M);
  EXPECT_EQ(out.Path, out_);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k10M));
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"读取远端文件信息", "服务器未启用分片或文件较小，使用单连接下载",
                                                    "计算最终文件 SHA-256"}));
  std::vector<std::string> order;
  for (const json& r : plainGets()) order.push_back(r["edge"]);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.4", "127.0.0.5", "127.0.0.2"}));
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  // Each attempt counts from 0: the report after the fail-over starts low.
  EXPECT_EQ(rec.maxDownloaded(), k10M);
  EXPECT_EQ(rec.reports.back().ActiveIP, "127.0.0.2");
}

// A server that keeps the connection alive with a byte a second is never
// silent for the stall limit, yet delivers nothing useful: the low-speed
// window fails it and the next edge delivers the file.
TEST_F(DownloadFarmTest, SingleFailsOverFromATricklingEdge) {
  start({"127.0.0.2,fault=noranges,fault=trickle:1048576", "127.0.0.3,fault=noranges"});
  Options o = options(k10M, {"127.0.0.2", "127.0.0.3"});
  limits lim = quickLimits();
  lim.stall = std::chrono::seconds(5);  // longer than the trickle's gaps
  lim.lowSpeedWindow = std::chrono::milliseconds(500);
  lim.lowSpeedBytes = 64 * 1024;
  // Bounds the test if the trickle were not caught.
  auto [out, err] = runWithLimits(WithTimeout(Context(), std::chrono::seconds(60)), o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(out.Ranged);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k10M));
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(k10M));
  std::vector<json> gets = plainGets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["edge"], "127.0.0.2");
  EXPECT_EQ(gets[0]["trickle_from"], 1048576);
  EXPECT_LT(gets[0]["bytes_sent"].get<int64_t>(), 1048576 + 10) << "left while it trickled";
  EXPECT_EQ(gets[1]["edge"], "127.0.0.3");
  EXPECT_FALSE(fs::exists(out_ + ".part"));
}

TEST_F(DownloadFarmTest, SingleNotesEveryFailureAndKeepsAnExistingOutput) {
  // Every edge answers the probe with 200; then: cut, endless (we stop one
  // byte past the size), 206 to a plain GET, a stall, 404.
  start({"127.0.0.2,fault=noranges,fault=cut:3145728", "127.0.0.3,fault=noranges,fault=nolen,fault=overflow:100000000",
         "127.0.0.4,fault=status:206", "127.0.0.5,fault=noranges,fault=stallbody:1048576",
         "127.0.0.6,fault=status:404"});
  std::ofstream(out_) << "keep me";
  Options o = options(k10M, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
  o.Force = true;
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err.message(),
            Sprintf("所有入口下载失败：127.0.0.2: 下载不完整（3145728/%d）；127.0.0.3: 下载不完整（%d/%d）；"
                    "127.0.0.4: HTTP 206；127.0.0.5: 下载不完整（1048576/%d）；127.0.0.6: HTTP 404",
                    k10M, k10M + 1, k10M, k10M));
  EXPECT_EQ(fileText(out_), "keep me");
  EXPECT_FALSE(fs::exists(out_ + ".part"));
}

TEST_F(DownloadFarmTest, SingleEndsAtOnceWhenThePartialFileCannotBeCreated) {
  start({"127.0.0.2,fault=noranges", "127.0.0.3,fault=noranges"});
  Options o = options(k10M, {"127.0.0.2", "127.0.0.3"});
  // A directory in the partial file's place: the output's own directory is
  // fine, so only opening the partial file fails.
  fs::create_directories(o.Output + ".part");
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err.message(), "创建临时文件失败：open " + o.Output + ".part: is a directory");
  // The abandoned response is logged when it breaks off: stop the farm first.
  farm_->Stop();
  EXPECT_EQ(plainGets().size(), 1u);
}

// ---- chunked ----

TEST_F(DownloadFarmTest, RangedRotatesEdgesAndRetriesWithGrowingPauses) {
  // 4 chunks over 3 edges; the chunk at 4 MiB fails everywhere.
  const std::string bad = "fault=status:503^4194304";
  start({"127.0.0.2," + bad, "127.0.0.3," + bad, "127.0.0.4," + bad});
  Options o = options(k16M, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  recorder rec;
  rec.attach(&o);
  limits lim = quickLimits();
  lim.retryPause = std::chrono::milliseconds(100);
  auto start_time = std::chrono::steady_clock::now();
  auto [out, err] = runWithLimits(Context(), o, lim);
  auto took = std::chrono::steady_clock::now() - start_time;
  EXPECT_EQ(err.message(), "分片 2 通过 127.0.0.2 下载失败: 期望 HTTP 206，实际为 503");
  ASSERT_GE(rec.statuses.size(), 2u);
  EXPECT_EQ(rec.statuses[1], "启用 2 路动态分片（每片 4 MiB）、跨入口调度、连接复用与断点续传");
  // Pauses of 0.1 s to 0.6 s follow the six attempts, the last one included.
  EXPECT_GE(took, std::chrono::milliseconds(2100));

  std::map<std::string, std::vector<json>> by_range;
  for (const json& r : chunkRequests()) by_range[r["range"]].push_back(r);
  std::vector<std::string> tries;
  for (const json& r : by_range["bytes=4194304-8388607"]) tries.push_back(r["edge"]);
  EXPECT_EQ(tries, (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                             "127.0.0.2"}));
  auto& t = by_range["bytes=4194304-8388607"];
  for (size_t d = 1; d < t.size(); ++d) {
    EXPECT_GE(t[d]["time"].get<double>() - t[d - 1]["time"].get<double>(), 0.1 * static_cast<double>(d) - 0.01)
        << "pause before attempt " << d + 1;
  }
  // First attempts: chunk p through edge p mod 3 while every edge is as good
  // as the others. That holds for the first two chunks, handed out before
  // anything failed; where later chunks go depends on how many failures of
  // the second one came first (plan_test covers that rule). Only the failing
  // chunk is ever tried twice.
  EXPECT_EQ(by_range["bytes=0-4194303"].at(0)["edge"], "127.0.0.2");
  for (const auto& [range, reqs] : by_range) {
    if (range != "bytes=4194304-8388607") {
      EXPECT_EQ(reqs.size(), 1u) << range;
    }
  }
  // The failed download keeps its partial file and state; the done marks
  // name only chunks that were completely fetched.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(fs::exists(out_ + ".part"));
  auto [st, serr] = loadState(out_ + ".state.json");
  ASSERT_TRUE(serr.ok()) << serr.message();
  ASSERT_EQ(st.Done.size(), 4u);
  EXPECT_FALSE(st.Done[1]);
  EXPECT_TRUE(st.Done[0]);
}

TEST_F(DownloadFarmTest, RangedWithOneEdgeTriesEachChunkTwice) {
  start({"127.0.0.2,fault=noranges^8388608"});
  Options o = options(k16M, {"127.0.0.2"});
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err.message(), "分片 3 通过 127.0.0.2 下载失败: 期望 HTTP 206，实际为 200");
  int tries = 0;
  for (const json& r : chunkRequests()) tries += r["range"] == "bytes=8388608-12582911";
  EXPECT_EQ(tries, 2);
}

// Faults on the first request for the chunk at 4 MiB: each fails that
// attempt only, and the retry through the next edge completes the file.
TEST_F(DownloadFarmTest, RangedRecoversFromEachKindOfBadChunkAnswer) {
  struct Case {
    std::string faults;
    std::string error;  // what the failed attempt reports
  };
  const Case cases[] = {
      {"fault=shortlen:1^4194304#1", "分片长度不一致：4194303/4194304"},
      {"fault=cut:1048576^4194304#1", "unexpected EOF"},
      {"fault=nolen^4194304#1,fault=overflow:1^4194304#1", "服务器返回了超出分片范围的数据"},
      {"fault=shiftrange:4096^4194304#1", "分片范围不一致"},
      {"fault=badtotal:1^4194304#1", "分片范围不一致"},
      {"fault=nocr^4194304#1", "分片范围不一致"},
      {"fault=multirange^4194304#1", "分片范围不一致"},
      {"fault=stallbody:65536^4194304#1", "response body stalled"},
      {"fault=status:502^4194304#1", "期望 HTTP 206，实际为 502"},
      {"fault=gzip^4194304#1", "服务器返回了编码后的内容（Content-Encoding: \"gzip\"）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The chunk's first attempt goes to the second edge (chunk 1 mod 2).
    start({"127.0.0.2", "127.0.0.3," + c.faults});
    Options o = options(k16M, {"127.0.0.2", "127.0.0.3"});
    recorder rec;
    rec.attach(&o);
    // Each bad answer is seen through as a failed attempt, not outrun by a
    // takeover of the range.
    limits lim = quickLimits();
    lim.speed.slowAfter = lim.speed.splitAfter = std::chrono::seconds(30);
    auto [out, err] = runWithLimits(Context(), o, lim);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(out.Ranged);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
    EXPECT_FALSE(fs::exists(out_ + ".part"));
    EXPECT_FALSE(fs::exists(out_ + ".state.json"));
    EXPECT_FALSE(fs::exists(out_ + ".state.json.tmp"));
    // Bytes of a failed attempt were taken back off the counter.
    EXPECT_EQ(rec.maxDownloaded(), k16M);
    int tries = 0;
    for (const json& r : chunkRequests()) tries += r["range"] == "bytes=4194304-8388607";
    EXPECT_EQ(tries, 2);
    farm_.reset();
  }
}

// A chunk answered with a redirect is one the bulk reader leaves to libcurl
// (which here refuses to follow it to cleartext): the chunk is asked for
// once more through libcurl and the download goes on, nothing in cleartext.
TEST_F(DownloadFarmTest, RangedChunkRedirectedGoesThroughTheGeneralClient) {
  start({"127.0.0.2", "127.0.0.3,fault=redirect:http^4194304#1"});
  Options o = options(k16M, {"127.0.0.2", "127.0.0.3"});
  limits lim = quickLimits();
  lim.speed.slowAfter = lim.speed.splitAfter = std::chrono::seconds(30);
  auto [out, err] = runWithLimits(Context(), o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(out.Ranged);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
  // Both times at the edge that redirected: the refusal was no failure.
  int tries = 0;
  for (const json& r : chunkRequests()) {
    tries += r["range"] == "bytes=4194304-8388607" && r["edge"] == "127.0.0.3";
  }
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(farm_->ReadLog("cleartext").empty());
}

// ---- edges of mixed speed ----

// The range requests for bytes inside [from, to), by edge.
std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> rangesWithin(const std::vector<json>& reqs, int64_t from,
                                                                             int64_t to) {
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> out;
  for (const json& r : reqs) {
    int64_t a = 0, b = 0;
    if (std::sscanf(r.value("range", "").c_str(), "bytes=%ld-%ld", &a, &b) == 2 && a >= from && b < to) {
      out[r["edge"]].push_back({a, b});
    }
  }
  return out;
}

// How many chunk requests the second edge gets: its share follows the sample
// speeds and its own record; each case fails with chunks handed out by turn.
TEST_F(DownloadFarmTest, RangedFirstAttemptsFollowSpeedsAndFailures) {
  struct Case {
    std::string what;
    std::string second;
    std::vector<double> speeds;
    int workers;
    int64_t size;
    size_t requests;  // to the second edge
  };
  const Case cases[] = {
      {"sample speeds: a far slower edge gets no chunk", "127.0.0.3", {40e6, 1e6}, 2, k16M, 0},
      // Paced, so that the rates they show while the download runs are equal too.
      {"equal sample speeds: the edges take turns", "127.0.0.3,rate=20000000", {40e6, 40e6}, 2, k16M, 2},
      // Chunks 2 and 4 fail there (and come from the first edge, whose
      // connections then stay where they are); none goes there again.
      {"an edge that keeps failing gets no more first attempts", "127.0.0.3,fault=status:503", {40e6, 40e6}, 4,
       24 * kMiB, kBenchStrikes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start({"127.0.0.2,rate=20000000", c.second});
    Options o = options(c.size, {"127.0.0.2", "127.0.0.3"});
    o.Speeds = c.speeds;
    o.Workers = c.workers;
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(c.size));
    size_t second = 0;
    for (const json& r : chunkRequests()) second += r["edge"] == "127.0.0.3";
    EXPECT_EQ(second, c.requests);
    farm_.reset();
  }
}

// A connection asks for its next range while the one before still comes,
// so the server has it before that answer ends and the pipe never runs dry
// between ranges; over HTTP/1.1 one connection carries them all, the
// metadata probe's included. A worker starts with ranges enough to ask for
// one behind the other: here four, halves of two of the three chunks.
TEST_F(DownloadFarmTest, NextRangeIsAskedForBeforeTheOneBeforeEnds) {
  start({"127.0.0.2,rate=4000000"});
  const int64_t size = 12 * kMiB;
  Options o = options(size, {"127.0.0.2"});
  o.Workers = 1;
  limits lim = quickLimits();
  lim.speed.rangesPerWorker = 4;
  auto [out, err] = runWithLimits(Context(), o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
  const std::vector<json> reqs = chunkRequests();
  std::vector<std::string> ranges;
  for (const json& r : reqs) ranges.push_back(r.value("range", ""));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-8388607",
                                              "bytes=8388608-12582911"}));
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].dump());
    EXPECT_EQ(reqs[i]["conn"], reqs[0]["conn"]);
    EXPECT_EQ(reqs[i]["next_waiting"], i + 1 < reqs.size());
  }
  EXPECT_EQ(farm_->ReadLog("conn").size(), 1u);
}

// Edges that join while the download runs: the chunked download hands
// them work (an address it has already is not taken twice), and the
// single-connection download fails over to them after its candidates.
TEST_F(DownloadFarmTest, EdgesThatJoinTakeWork) {
  {
    SCOPED_TRACE("chunked");
    start({"127.0.0.2,rate=4000000", "127.0.0.3,rate=4000000"});
    const int64_t size = 24 * kMiB;
    Options o = options(size, {"127.0.0.2"});
    o.Speeds = {4e6};
    o.Workers = 2;
    o.Joining = std::make_shared<EdgeFeed>();
    std::thread joiner([feed = o.Joining] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      feed->Add("127.0.0.2", 4e6);
      feed->Add("127.0.0.3", 4e6);
    });
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    joiner.join();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
    size_t joined = 0;
    for (const json& r : chunkRequests()) joined += r["edge"] == "127.0.0.3";
    EXPECT_GE(joined, 1u);
    farm_.reset();
  }
  {
    SCOPED_TRACE("single connection");
    restart({"127.0.0.2,fault=noranges,fault=cut:1048576", "127.0.0.3,fault=noranges"});
    Options o = options(k10M, {"127.0.0.2"});
    o.Joining = std::make_shared<EdgeFeed>();
    o.Joining->Add("127.0.0.3", 0);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(out.Ranged);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k10M));
    std::vector<std::string> order;
    for (const json& r : plainGets()) order.push_back(r["edge"]);
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  }
}

// Connections that share a capped edge may move to an edge that joins with
// room, giving back the rest of their ranges while new chunks are left, and
// tails may be taken over: however that goes, the file is whole and no byte
// is asked for more than twice.
TEST_F(DownloadFarmTest, WorkMovedBetweenEdgesAsksForNoByteThrice) {
  start({"127.0.0.2,cap=3000000", "127.0.0.3,rate=1500000"});
  const int64_t size = 16 * kMiB;
  Options o = options(size, {"127.0.0.2"});
  o.Speeds = {3e6};
  o.Workers = 2;
  o.Joining = std::make_shared<EdgeFeed>();
  std::thread joiner([feed = o.Joining] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feed->Add("127.0.0.3", 1.5e6);
  });
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  joiner.join();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
  // Each request's range, as a +1 at its first byte and a -1 past its last.
  std::map<int64_t, int> steps;
  bool joined = false;
  for (const json& r : chunkRequests()) {
    long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r["range"].get<std::string>().c_str(), "bytes=%lld-%lld", &first, &last), 2) << r.dump();
    ++steps[first];
    --steps[last + 1];
    joined = joined || r["edge"] == "127.0.0.3";
  }
  EXPECT_TRUE(joined);
  int asked = 0, most = 0;
  for (const auto& [at, step] : steps) most = std::max(most, asked += step);
  EXPECT_LE(most, 2);
}

// Two chunks: the first goes to the fast edge, the second to the slow one,
// which loses the tail of its range to the fast edge once that is idle. The
// slow edge's bytes are kept: the fast edge is asked only for the rest.
TEST_F(DownloadFarmTest, RangedSlowEdgeLosesItsTailToTheFasterEdge) {
  const int64_t size = 8 * kMiB;
  const int64_t chunk1 = 4 * kMiB;
  struct Case {
    std::string what;
    std::string fast, slow;
    int64_t minSplit, maxSplit;  // where the fast edge's range may start
  };
  const Case cases[] = {
      // At 4 vs 2 MB/s the slow edge is about half way (2 MiB) when the fast
      // one is done, and keeps about a third of what is left (0.67 MiB).
      {"a slower edge keeps a share", "127.0.0.2,rate=4000000", "127.0.0.3,rate=2000000", chunk1 + 9 * kMiB / 4,
       size - kMiB / 2},
      {"a crawling edge stops where it is", "127.0.0.2", "127.0.0.3,rate=150000", chunk1 + 1, size - kMiB / 2},
      {"an edge that stops sending keeps what it sent", "127.0.0.2", "127.0.0.3,fault=stallbody:300000^4194304",
       chunk1 + 300000, chunk1 + 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start({c.fast, c.slow});
    Options o = options(size, {"127.0.0.2", "127.0.0.3"});
    recorder rec;
    rec.attach(&o);
    limits lim = quickLimits();
    lim.stall = std::chrono::seconds(10);  // the takeover comes first
    auto [out, err] = runWithLimits(Context(), o, lim);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
    EXPECT_EQ(rec.maxDownloaded(), size);
    farm_->Stop();  // the cut-off request is logged when it breaks off
    auto within = rangesWithin(chunkRequests(), chunk1, size);
    using span = std::pair<int64_t, int64_t>;
    ASSERT_EQ(within["127.0.0.3"], (std::vector<span>{{chunk1, size - 1}}));
    ASSERT_EQ(within["127.0.0.2"].size(), 1u);
    const int64_t split = within["127.0.0.2"][0].first;
    EXPECT_EQ(within["127.0.0.2"][0].second, size - 1);
    EXPECT_GE(split, c.minSplit);
    EXPECT_LE(split, c.maxSplit);
    // The slow edge delivered every byte before the split.
    for (const json& r : chunkRequests()) {
      if (r["edge"] == "127.0.0.3" && r["range"] == Sprintf("bytes=%d-%d", chunk1, size - 1)) {
        EXPECT_GE(r["bytes_sent"].get<int64_t>(), split - chunk1);
      }
    }
    farm_.reset();
  }
}

// With one worker nobody is idle: the slow attempt is judged against the
// fast edge as it goes, abandoned, and its worker fetches the rest through
// the fast edge, keeping what the slow one wrote; the count never goes back.
TEST_F(DownloadFarmTest, RangedAbandonedSlowAttemptKeepsItsBytes) {
  const int64_t size = 8 * kMiB;
  const int64_t chunk1 = 4 * kMiB;
  start({"127.0.0.2", "127.0.0.3,rate=200000"});
  Options o = options(size, {"127.0.0.2", "127.0.0.3"});
  o.Workers = 1;
  recorder rec;
  rec.attach(&o);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
  int64_t seen = 0;
  for (const Progress& p : rec.reports) {
    EXPECT_GE(p.Downloaded, seen);
    seen = p.Downloaded;
  }
  EXPECT_EQ(seen, size);
  farm_->Stop();
  auto within = rangesWithin(chunkRequests(), chunk1, size);
  using span = std::pair<int64_t, int64_t>;
  ASSERT_EQ(within["127.0.0.3"], (std::vector<span>{{chunk1, size - 1}}));
  ASSERT_EQ(within["127.0.0.2"].size(), 1u);
  const int64_t rest = within["127.0.0.2"][0].first;
  EXPECT_GT(rest, chunk1);
  EXPECT_EQ(within["127.0.0.2"][0].second, size - 1);
  for (const json& r : chunkRequests()) {
    if (r["edge"] == "127.0.0.3") {
      EXPECT_GE(r["bytes_sent"].get<int64_t>(), rest - chunk1);
    }
  }
}

// An edge that takes a chunk's request and never answers it does not hold
// the chunk for the client's header limit (10 s) while the other edge
// delivers: the attempt is abandoned and the chunk fetched elsewhere. The
// caller's deadline lies below that limit.
TEST_F(DownloadFarmTest, RangedDoesNotWaitOutAnEdgeThatNeverAnswers) {
  start({"127.0.0.2,rate=8000000", "127.0.0.3,fault=stall^4194304"});
  Options o = options(k16M, {"127.0.0.2", "127.0.0.3"});
  limits lim = quickLimits();
  lim.chunkAttempt = std::chrono::seconds(60);
  Context ctx = WithTimeout(Context(), std::chrono::seconds(8));
  auto [out, err] = runWithLimits(ctx, o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
  std::vector<std::string> tried;
  for (const json& r : chunkRequests()) {
    if (r["range"] == "bytes=4194304-8388607") tried.push_back(r["edge"]);
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
}

// Every worker ends up waiting on an edge that went silent after its first
// bytes: with no bytes arriving anywhere, the attempts are still judged, so
// the download moves on long before the silence limit.
TEST_F(DownloadFarmTest, RangedLeavesAnEdgeThatSilencesEveryWorker) {
  start({"127.0.0.2", "127.0.0.3,fault=stallbody:600000"});
  Options o = options(k16M, {"127.0.0.2", "127.0.0.3"});
  o.Workers = 2;
  limits lim = quickLimits();
  lim.stall = std::chrono::seconds(60);
  lim.lowSpeedWindow = std::chrono::seconds(60);
  lim.chunkAttempt = std::chrono::seconds(60);
  // Both edges keep their turns until they have a record of their own.
  o.Speeds = {1e6, 1e6};
  Context ctx = WithTimeout(Context(), std::chrono::seconds(20));
  auto [out, err] = runWithLimits(ctx, o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
  size_t silenced = 0;
  for (const json& r : chunkRequests()) silenced += r["edge"] == "127.0.0.3";
  EXPECT_GE(silenced, 1u);
}

// The range split off a stalled attempt is checked like any other: a wrong
// Content-Range for it fails that attempt, and the next edge delivers it.
TEST_F(DownloadFarmTest, RangedSplitRangeIsCheckedToo) {
  const int64_t size = 8 * kMiB;
  const int64_t split = 4 * kMiB + 300000;
  start({"127.0.0.2,fault=shiftrange:4096^" + std::to_string(split) + "#1",
         "127.0.0.3,fault=stallbody:300000^4194304#1"});
  Options o = options(size, {"127.0.0.2", "127.0.0.3"});
  limits lim = quickLimits();
  lim.stall = std::chrono::seconds(10);
  auto [out, err] = runWithLimits(Context(), o, lim);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
  std::vector<std::string> tried;
  for (const json& r : chunkRequests()) {
    if (r["range"] == Sprintf("bytes=%d-%d", split, size - 1)) tried.push_back(r["edge"]);
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST_F(DownloadFarmTest, RangedWrongRangeEverywhereFailsWithoutWritingAnOutput) {
  start({"127.0.0.2,fault=shiftrange:4096^4194304"});
  Options o = options(k16M, {"127.0.0.2"});
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err.message(),
            "分片 2 通过 127.0.0.2 下载失败: 分片范围不一致：请求 bytes 4194304-8388607/16777216，"
            "响应 Content-Range \"bytes 4198400-8392703/16777216\"");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(DownloadFarmTest, RangedResumesOnlyTheMissingChunks) {
  start({"127.0.0.2", "127.0.0.3"});
  Options o = options(k16M, {"127.0.0.2", "127.0.0.3"});
  // Chunks 1 and 3 of 4 are on disk and marked; 2 and 4 hold zeros.
  {
    std::string part(static_cast<size_t>(k16M), '\0');
    part.replace(0, 4 * kMiB, genBytes(0, 4 * kMiB));
    part.replace(8 * kMiB, 4 * kMiB, genBytes(8 * kMiB, 4 * kMiB));
    std::ofstream(out_ + ".part", std::ios::binary) << part;
  }
  ASSERT_TRUE(saveState(out_ + ".state.json",
                        summed(resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, {true, false, true, false}},
                               edgefarm::ReadWholeFile(out_ + ".part")))
                  .ok());
  recorder rec;
  rec.attach(&o);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.ResumedChunks, 2);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
  std::vector<std::string> ranges;
  for (const json& r : chunkRequests()) {
    ranges.push_back(r["range"]);
    EXPECT_EQ(r.value("if_range", ""), "\"gen-16777216\"");
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=12582912-16777215", "bytes=4194304-8388607"}));
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports[0].Downloaded, 8 * kMiB);
  EXPECT_EQ(rec.reports[0].ActiveIP, "续传数据");
  EXPECT_EQ(rec.reports[0].Speed, 0);
  EXPECT_FALSE(fs::exists(out_ + ".state.json"));
}

// A record that does not describe what is on disk, or this file as the
// server now has it, is dropped: every chunk is fetched again.
TEST_F(DownloadFarmTest, RangedDropsARecordThatNoLongerHolds) {
  struct Case {
    const char* what;
    std::string etag_key;       // the farm's ETag setting
    std::string saved_etag;     // the ETag in the saved record
    bool keep_part;             // the partial file is there
    bool not_json;              // the state file is garbage
  };
  const std::string gen_etag = "\"gen-16777216\"";
  const Case cases[] = {
      {"the ETag changed", ",etag=v:changed", gen_etag, true, false},
      {"the partial file was deleted", "", gen_etag, false, false},
      {"the state file is not JSON", "", gen_etag, true, true},
      {"no ETag now, one before", ",etag=none", gen_etag, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start({"127.0.0.2" + c.etag_key});
    Options o = options(k16M, {"127.0.0.2"});
    if (c.keep_part) std::ofstream(out_ + ".part", std::ios::binary) << std::string(static_cast<size_t>(k16M), 'z');
    if (c.not_json) {
      std::ofstream(out_ + ".state.json") << "not json at all";
    } else {
      // Sums that hold: only the validators can turn the record down.
      ASSERT_TRUE(saveState(out_ + ".state.json",
                            summed(resumeState{o.URL, c.saved_etag, k16M, 4 * kMiB, {true, true, true, false}},
                                   std::string(static_cast<size_t>(k16M), 'z')))
                      .ok());
    }
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.ResumedChunks, 0);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
    EXPECT_EQ(chunkRequests().size(), 4u);
    farm_.reset();
  }
}

TEST_F(DownloadFarmTest, RangedSendsOnlyAStrongETagInIfRange) {
  start({"127.0.0.2,etag=weak"});
  Options o = options(k16M, {"127.0.0.2"});
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  for (const json& r : chunkRequests()) EXPECT_FALSE(r.contains("if_range")) << r.dump();
  EXPECT_EQ(chunkRequests().size(), 4u);
}

TEST_F(DownloadFarmTest, RangedWithEveryChunkDoneSendsNoChunkRequest) {
  start({"127.0.0.2"});
  Options o = options(k16M, {"127.0.0.2"});
  o.Force = true;
  std::ofstream(out_) << "old output";
  std::ofstream(out_ + ".part", std::ios::binary) << genBytes(0, k16M);
  ASSERT_TRUE(saveState(out_ + ".state.json",
                        summed(resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, {true, true, true, true}},
                               genBytes(0, k16M)))
                  .ok());
  recorder rec;
  rec.attach(&o);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.ResumedChunks, 4);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
  EXPECT_TRUE(chunkRequests().empty());
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].Downloaded, k16M);
  EXPECT_EQ(rec.reports[0].ActiveIP, "续传数据");
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(out_ + ".state.json"));
}

TEST_F(DownloadFarmTest, RangedStateWriteFailures) {
  start({"127.0.0.2,rate=20000000"});
  // The first write fails: nothing is requested.
  Options o = options(k16M, {"127.0.0.2"});
  fs::create_directory(out_ + ".state.json.tmp");
  auto [out1, err1] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err1.message(), "写入断点续传状态文件失败：open " + out_ + ".state.json.tmp: is a directory");
  EXPECT_TRUE(chunkRequests().empty());
  fs::remove(out_ + ".state.json.tmp");

  // A later write fails (the temporary name is blocked once the first chunk
  // is under way): the run ends with that error and the record on disk never
  // got that chunk's mark, so the next run fetches it again.
  o.Workers = 1;
  std::once_flag once;
  o.Progress = [&](const Progress& p) {
    if (p.ActiveIP != "续传数据") std::call_once(once, [&] { fs::create_directory(out_ + ".state.json.tmp"); });
  };
  auto [out2, err2] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err2.message(), "写入断点续传状态文件失败：open " + out_ + ".state.json.tmp: is a directory");
  auto [st, serr] = loadState(out_ + ".state.json");
  ASSERT_TRUE(serr.ok()) << serr.message();
  EXPECT_EQ(st.Done, (std::vector<bool>{false, false, false, false}));
  fs::remove(out_ + ".state.json.tmp");

  o.Progress = nullptr;
  // A request the failed run had under way is logged once its connection
  // is gone, which may be after this point: only the next run's count.
  std::set<int64_t> earlier;
  for (const json& c : farm_->ReadLog("conn")) earlier.insert(c["conn"].get<int64_t>());
  auto [out3, err3] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err3.ok()) << err3.message();
  EXPECT_EQ(out3.SHA256, edgefarm::GenDigest(k16M));
  size_t fetched = 0;
  for (const json& r : chunkRequests()) fetched += earlier.count(r["conn"].get<int64_t>()) ? 0 : 1;
  EXPECT_EQ(fetched, 4u);
}

// The file changes on the server while chunks are being fetched. Whether the
// edge answers a stale If-Range with the whole file or ignores it, the run
// fails before a byte of the new version is kept beside the old ones; the
// next run starts over and gets the new version whole.
TEST_F(DownloadFarmTest, RangedRefusesAFileThatChangesDuringTheRun) {
  const std::string etag = "\"gen-16777216\"";
  struct Case {
    const char* what;
    std::string edge;      // serves the second version from its third request on
    std::string if_range;  // sent with every chunk request
    std::string error;
  };
  const Case cases[] = {
      {"ETag, If-Range honoured", "127.0.0.2,v2after=2", etag,
       "分片 2 通过 127.0.0.2 下载失败: 期望 HTTP 206，实际为 200"},
      // A date is never sent as If-Range: the answer's own Last-Modified
      // gives the change away.
      {"only Last-Modified, If-Range honoured", "127.0.0.2,etag=none,lastmod=on,v2after=2", "",
       "分片 2 通过 127.0.0.2 下载失败: 文件已在服务器上改变：Last-Modified 为 "
       "\"Tue, 14 Nov 2023 23:13:20 GMT\"，原为 \"Tue, 14 Nov 2023 22:13:20 GMT\""},
      {"ETag, If-Range ignored", "127.0.0.2,ifrange=ignore,v2after=2", etag,
       "分片 2 通过 127.0.0.2 下载失败: 文件已在服务器上改变：ETag 为 \"\\\"v2-gen-16777216\\\"\"，"
       "原为 \"\\\"gen-16777216\\\"\""},
      {"only Last-Modified, If-Range ignored", "127.0.0.2,etag=none,lastmod=on,ifrange=ignore,v2after=2", "",
       "分片 2 通过 127.0.0.2 下载失败: 文件已在服务器上改变：Last-Modified 为 "
       "\"Tue, 14 Nov 2023 23:13:20 GMT\"，原为 \"Tue, 14 Nov 2023 22:13:20 GMT\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(k16M, {"127.0.0.2"});
    o.Workers = 1;
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(fs::exists(out_));
    const std::vector<json> first = chunkRequests();
    ASSERT_FALSE(first.empty());
    for (const json& r : first) EXPECT_EQ(r.value("if_range", ""), c.if_range) << r.dump();

    auto [again, err2] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err2.ok()) << err2.message();
    EXPECT_EQ(again.ResumedChunks, 0);
    EXPECT_EQ(again.SHA256, genDigestV2(k16M));
    EXPECT_EQ(edgefarm::FileDigest(out_), genDigestV2(k16M));
    EXPECT_EQ(chunkRequests().size() - first.size(), 4u);
    farm_.reset();
  }
}

// A first run fetches chunks 1 to 3 of 4 and fails on the last; then the
// server restarts, serving the file unchanged or changed (same size). The
// chunks on disk are kept only when a validator says they are of this
// version.
TEST_F(DownloadFarmTest, RangedResumesOnlyWhatAValidatorVouchesFor) {
  struct Case {
    const char* what;
    std::string first;   // the edge during the first run
    std::string second;  // the edge after the restart
    int resumed;
    bool changed;
  };
  const Case cases[] = {
      {"only Last-Modified, changed", "127.0.0.2,etag=none,lastmod=on", "127.0.0.2,etag=none,lastmod=on,v2after=0",
       0, true},
      {"only Last-Modified, unchanged", "127.0.0.2,etag=none,lastmod=on", "127.0.0.2,etag=none,lastmod=on", 3,
       false},
      {"no validator, changed", "127.0.0.2,etag=none", "127.0.0.2,etag=none,v2after=0", 0, true},
      {"no validator, unchanged", "127.0.0.2,etag=none", "127.0.0.2,etag=none", 0, false},
      {"weak ETag alone, unchanged", "127.0.0.2,etag=weak", "127.0.0.2,etag=weak", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start({c.first + ",fault=status:503^12582912"});
    const int port = farm_->port();
    Options o = options(k16M, {"127.0.0.2"});
    o.Workers = 1;
    auto [out1, err1] = runWithLimits(Context(), o, quickLimits());
    ASSERT_EQ(err1.message(), "分片 4 通过 127.0.0.2 下载失败: 期望 HTTP 206，实际为 503");
    auto [st, serr] = loadState(out_ + ".state.json");
    ASSERT_TRUE(serr.ok()) << serr.message();
    ASSERT_EQ(st.Done, (std::vector<bool>{true, true, true, false}));
    farm_.reset();

    start({c.second}, port);
    ASSERT_EQ(options(k16M, {}).URL, o.URL);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.ResumedChunks, c.resumed);
    const std::string want = c.changed ? genDigestV2(k16M) : edgefarm::GenDigest(k16M);
    EXPECT_EQ(out.SHA256, want);
    EXPECT_EQ(edgefarm::FileDigest(out_), want);
    EXPECT_EQ(chunkRequests().size(), static_cast<size_t>(4 - c.resumed));
    farm_.reset();
  }
}

// An encoded body is not the file's bytes, whatever its length says: the
// metadata probe, the single download and a chunk each refuse it.
TEST_F(DownloadFarmTest, EncodedAnswersAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    int64_t size;
    std::string error;
  };
  const std::string gzip = "服务器返回了编码后的内容（Content-Encoding: \"gzip\"）";
  const Case cases[] = {
      {"metadata probe", {"127.0.0.2,fault=gzip"}, k10M, "读取文件信息失败：127.0.0.2: " + gzip},
      // The first edge answers the probe, then breaks off; the second sends
      // the whole file, encoded.
      {"single", {"127.0.0.2,fault=noranges,fault=cut:100", "127.0.0.3,fault=noranges,fault=gzip"}, k10M,
       Sprintf("所有入口下载失败：127.0.0.2: 下载不完整（100/%d）；127.0.0.3: %s", k10M, gzip)},
      {"chunk", {"127.0.0.2,fault=gzip^4194304"}, k16M, "分片 2 通过 127.0.0.2 下载失败: " + gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start(c.edges);
    std::vector<std::string> ips;
    for (const std::string& e : c.edges) ips.push_back(e.substr(0, e.find(',')));
    Options o = options(c.size, ips);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(fs::exists(out_));
    farm_.reset();
  }
}

// With -force and an expected digest that the new data does not have, an
// output that is already there stays as it was and the new data stays in the
// partial file; without one, the data is left at the output path to be
// looked at. A chunked run leaves no record whose marks would rebuild the
// same file without a request.
TEST_F(DownloadFarmTest, DigestMismatchKeepsAnExistingOutput) {
  const std::string wrong(64, '0');
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    bool existing;
  };
  const Case cases[] = {
      {"single, output there", "127.0.0.2,fault=noranges", k10M, true},
      {"single, no output", "127.0.0.2,fault=noranges", k10M, false},
      {"chunked, output there", "127.0.0.2", k16M, true},
      {"chunked, no output", "127.0.0.2", k16M, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    const std::string got = edgefarm::GenDigest(c.size);
    if (c.existing) std::ofstream(out_) << "the good copy";
    Options o = options(c.size, {"127.0.0.2"});
    o.Force = true;
    o.ExpectedSHA256 = wrong;
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    const std::string mismatch = "最终 SHA-256 不一致：得到 " + got + "，预期 " + wrong;
    if (c.existing) {
      EXPECT_EQ(err.message(), mismatch + "；新下载的数据保留在 " + out_ + ".part");
      EXPECT_EQ(fileText(out_), "the good copy");
      EXPECT_EQ(edgefarm::FileDigest(out_ + ".part"), got);
    } else {
      EXPECT_EQ(err.message(), mismatch);
      EXPECT_EQ(edgefarm::FileDigest(out_), got);
      EXPECT_FALSE(fs::exists(out_ + ".part"));
    }
    EXPECT_FALSE(fs::exists(out_ + ".state.json"));

    // Run again, now expecting what the server has: the whole file is
    // fetched once more and replaces the output.
    const size_t before = farm_->ReadLog("request").size();
    o.ExpectedSHA256 = got;
    auto [again, err2] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err2.ok()) << err2.message();
    EXPECT_EQ(edgefarm::FileDigest(out_), got);
    EXPECT_FALSE(fs::exists(out_ + ".part"));
    // The probe, then one GET or every chunk.
    EXPECT_EQ(farm_->ReadLog("request").size() - before, c.size == k16M ? 5u : 2u);
    farm_.reset();
  }
}

// A file that cannot be written (the process may write no file beyond
// 1 MiB, as on a full disk) ends the download at once, saying so and why,
// instead of trying the next edges and reporting an incomplete download.
TEST_F(DownloadFarmTest, WriteFailureSaysWhatFailed) {
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    bool resume;  // a full-length partial file with its first chunk done is there
    std::string error;  // the tool's standard error
    size_t content_requests;  // after the probe
  };
  const Case cases[] = {
      {"single", "127.0.0.2,fault=noranges", k10M, false, "写入临时文件失败：write: file too large\n", 1},
      {"chunked", "127.0.0.2", k16M, false, "设置临时文件长度失败：truncate: file too large\n", 0},
      // The file needs no new length, so the first chunk's write is what
      // fails: no other edge is tried for it.
      {"chunked, resumed", "127.0.0.2", k16M, true, "写入临时文件失败：write: file too large\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge, "127.0.0.3"});
    if (c.resume) {
      Options o = options(c.size, {"127.0.0.2"});
      o.Confirm = [] { return Error::New("held back"); };
      ASSERT_TRUE(runWithLimits(Context(), o, quickLimits()).second);
      auto [st, lerr] = loadState(sideFiles(out_).state);
      ASSERT_TRUE(lerr.ok()) << lerr.message();
      for (size_t k = 1; k < st.Done.size(); ++k) st.Done[k] = false;
      ASSERT_TRUE(saveState(sideFiles(out_).state, st).ok());
    }
    const size_t before = farm_->ReadLog("request").size();
    const std::string errfile = (dir_.parent_path() / (dir_.filename().string() + ".err")).string();
    std::vector<std::string> argv = {VELQUIST_FETCH_TOOL, "--fsize", std::to_string(kMiB), farm_->URL(genPath(c.size)),
                                     out_, "1", "127.0.0.2", "127.0.0.3"};
    edgefarm::Child child;
    ASSERT_TRUE(edgefarm::SpawnChild(argv, errfile, false, false, &child).ok());
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(fileText(errfile), c.error);
    fs::remove(errfile);
    EXPECT_FALSE(fs::exists(out_));
    farm_->Stop();
    EXPECT_EQ(farm_->ReadLog("request").size() - before, 1 + c.content_requests);
    farm_.reset();
  }
}

// A caller that has not finished vouching for its edges holds the file back:
// Confirm runs once every byte is in, after the digest, and its error ends
// the run with the data still beside the output, never in its place, and
// DiscardPartial then leaves nothing behind. Without an error the file is
// placed as usual.
TEST_F(DownloadFarmTest, ConfirmHoldsTheFileBack) {
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
  };
  const Case cases[] = {
      {"single", "127.0.0.2,fault=noranges", k10M},
      {"chunked", "127.0.0.2", k16M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    int asked = 0;
    const Error refused = Error::New("not vouched for");
    o.Confirm = [&] {
      ++asked;
      // Everything is in the partial file by now.
      EXPECT_EQ(edgefarm::FileDigest(out_ + ".part"), edgefarm::GenDigest(c.size));
      return refused;
    };
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    EXPECT_TRUE(err.Is(refused)) << err.message();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(out_));
    ASSERT_TRUE(fs::exists(out_ + ".part"));
    EXPECT_TRUE(DiscardPartial(out_).ok());
    for (const char* side : {".part", ".state.json", ".state.json.tmp"}) EXPECT_FALSE(fs::exists(out_ + side)) << side;
    EXPECT_TRUE(DiscardPartial(out_).ok()) << "nothing left to remove is no error";

    o.Confirm = [&] {
      ++asked;
      return Error();
    };
    auto [placed, perr] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(perr.ok()) << perr.message();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(c.size));
    farm_.reset();
  }
}

// Stopped while the file is held back: one connection's bytes are never
// resumed, so nothing of them stays.
TEST_F(DownloadFarmTest, SingleConnectionStoppedWhileHeldBackKeepsNothing) {
  start({"127.0.0.2,fault=noranges"});
  Options o = options(k10M, {"127.0.0.2"});
  Context ctx = WithCancel(Context());
  o.Confirm = [&ctx] {
    ctx.Cancel();
    return ErrInterrupted();
  };
  auto [out, err] = runWithLimits(ctx, o, quickLimits());
  EXPECT_TRUE(err.Is(ErrInterrupted())) << err.message();
  EXPECT_EQ(err.message(), "下载已中断：单连接下载无法续传，未完成的数据已删除");
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(out_ + ".part"));
}

TEST_F(DownloadFarmTest, ExpectedDigestIsComparedTrimmedAndWithoutCase) {
  start({"127.0.0.2"});
  std::string want = edgefarm::GenDigest(k10M);
  std::string upper = want;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Options o = options(k10M, {"127.0.0.2"});
  o.ExpectedSHA256 = " " + upper + "\n";
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();

  o.Force = true;
  o.ExpectedSHA256 = std::string(64, 'A') + " ";
  auto [out2, err2] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err2.message(), "最终 SHA-256 不一致：得到 " + want + "，预期 " + std::string(64, 'a') + "；新下载的数据保留在 " + out_ + ".part");
  EXPECT_EQ(out2.Path, "");
  EXPECT_TRUE(fs::exists(out_));
}

TEST_F(DownloadFarmTest, ModeFollowsRangesAndSize) {
  struct Case {
    int64_t size;
    std::string edge;
    bool ranged;
  };
  const Case cases[] = {
      {4 * kMiB, "127.0.0.2", false},
      {4 * kMiB + 1, "127.0.0.2", true},
      {k10M, "127.0.0.2,fault=noranges", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge + " " + std::to_string(c.size));
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.Ranged, c.ranged);
    EXPECT_EQ(out.Workers, 2);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(c.size));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(out_)), c.size);
    farm_.reset();
  }
}

// Reports follow the bytes as they arrive, not the 256 KiB writes: the
// first report comes long before a buffer is full, and the count shown
// never falls back while every byte is kept.
TEST_F(DownloadFarmTest, ProgressFollowsArrivingBytesInBothModes) {
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    bool ranged;
  };
  const Case cases[] = {
      // Paced, so that the body arrives in many small pieces as on a slow link.
      {"single, smaller than one buffer", "127.0.0.2,rate=1000000,fault=noranges", 200000, false},
      {"single", "127.0.0.2,rate=8000000,fault=noranges", 3 * kMiB, false},
      {"ranged", "127.0.0.2,rate=8000000", 8 * kMiB + 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    o.Workers = 2;
    recorder rec;
    rec.attach(&o);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.Ranged, c.ranged);
    int64_t smallest = c.size, last = 0;
    size_t moving = 0;
    for (const Progress& p : rec.reports) {
      EXPECT_GE(p.Downloaded, last) << "after " << last;
      last = std::max(last, p.Downloaded);
      if (p.Downloaded > 0) {
        smallest = std::min(smallest, p.Downloaded);
        ++moving;
      }
    }
    EXPECT_LT(smallest, static_cast<int64_t>(kCopyBufferSize));
    EXPECT_GT(moving, static_cast<size_t>(c.size / static_cast<int64_t>(kCopyBufferSize)) + 1);
    EXPECT_EQ(last, c.size);
    farm_.reset();
  }
}

// The caller's context ending while Run works: the error says the download
// was interrupted and what became of its data; a chunked download keeps its
// done chunks for the same command, a single connection leaves nothing.
TEST_F(DownloadFarmTest, InterruptedRunSaysWhatIsKept) {
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    int64_t cancelAt;  // cancel once a report shows this many bytes; -1: before Run
    bool ranged;
  };
  const Case cases[] = {
      {"before the metadata probe", "127.0.0.2", k16M, -1, false},
      {"single connection", "127.0.0.2,rate=4000000,fault=noranges", k10M, 2 * kMiB, false},
      {"chunked", "127.0.0.2,rate=8000000", k16M, 9 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    o.Workers = 2;
    Context ctx = WithCancel(Context());
    if (c.cancelAt < 0) ctx.Cancel();
    o.Progress = [&ctx, &c](const Progress& p) {
      if (c.cancelAt >= 0 && p.Downloaded >= c.cancelAt) ctx.Cancel();
    };
    auto [out, err] = runWithLimits(ctx, o, quickLimits());
    ASSERT_TRUE(err.Is(ErrInterrupted())) << err.message();
    EXPECT_EQ(out.Path, "");
    EXPECT_FALSE(fs::exists(out_));
    if (c.cancelAt < 0) {
      EXPECT_EQ(err.message(), "下载已中断：尚未写入任何数据");
      EXPECT_TRUE(farm_->ReadLog("request").empty());
    } else if (!c.ranged) {
      EXPECT_EQ(err.message(), "下载已中断：单连接下载无法续传，未完成的数据已删除");
      EXPECT_FALSE(fs::exists(out_ + ".part"));
    } else {
      json st = json::parse(fileText(out_ + ".state.json"), nullptr, false);
      ASSERT_FALSE(st.is_discarded());
      std::vector<bool> done = st["done"].get<std::vector<bool>>();
      const int64_t kept = 4 * kMiB * std::count(done.begin(), done.end(), true);
      EXPECT_GE(kept, 4 * kMiB);
      EXPECT_LT(kept, k16M);
      EXPECT_EQ(err.message(), Sprintf("下载已中断：已保留 %.2f MiB / 16.00 MiB，再次运行相同命令即可续传",
                                       static_cast<double>(kept) / kMiB));
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(out_ + ".part")), k16M);
    }
    farm_.reset();
  }
}

// A real process killed mid-download, then run again with the same command;
// also for an output whose name is too long for the side files' suffixes.
// The killed run's lock file stays on disk, but not its lock.
TEST_F(DownloadFarmTest, KilledProcessResumesWithTheMissingChunksOnly) {
  std::string long_name;
  for (int i = 0; i < 82; ++i) long_name += "文";
  long_name += ".bin";  // 250 bytes
  ASSERT_EQ(long_name.size(), 250u);
  for (const std::string& name : {std::string("out.bin"), long_name}) {
    SCOPED_TRACE(name.size());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string out = (dir_ / name).string();
    const sidePaths side = sideFiles(out);
    const int64_t size = 32 * kMiB;  // 8 chunks of 4 MiB
    start({"127.0.0.2,rate=8000000", "127.0.0.3,rate=8000000"});
    const std::string url = farm_->URL(genPath(size));
    std::vector<std::string> argv = {VELQUIST_FETCH_TOOL, url, out, "2", "127.0.0.2", "127.0.0.3"};
    edgefarm::Child child;
    ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch.err").string(), false, false, &child).ok());
    // Wait until some chunks are recorded, then kill it without warning.
    std::vector<bool> done_at_kill;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto [st, err] = loadState(side.state);
      if (!err && std::count(st.Done.begin(), st.Done.end(), true) >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << edgefarm::ReadWholeFile((dir_ / "fetch.err").string());
    auto [st, serr] = loadState(side.state);
    ASSERT_TRUE(serr.ok()) << serr.message();
    done_at_kill = st.Done;
    const auto kept = std::count(done_at_kill.begin(), done_at_kill.end(), true);
    ASSERT_GE(kept, 2);
    ASSERT_LT(kept, 8) << "the download finished before it could be killed";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::exists(side.lock));
    // Requests cut off by the kill may be logged late: tell the runs apart by
    // their connections, all of which the first run opened before the kill.
    std::set<int64_t> first_conns;
    for (const json& c : farm_->ReadLog("conn")) first_conns.insert(c["conn"].get<int64_t>());

    ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch2.err").string(), false, true, &child).ok());
    std::string line;
    ASSERT_TRUE(edgefarm::ReadLine(child.stdout_fd, std::chrono::seconds(120), &line).ok())
        << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
    EXPECT_EQ(line, Sprintf("ok %s resumed=%d", edgefarm::GenDigest(size), kept));

    std::vector<json> second;
    for (const json& r : chunkRequests()) {
      if (!first_conns.count(r["conn"].get<int64_t>())) second.push_back(r);
    }
    std::vector<json> missing;
    for (int64_t i = 0; i < 8; ++i) {
      if (!done_at_kill[static_cast<size_t>(i)]) {
        missing.push_back({{"range", Sprintf("bytes=%d-%d", i * 4 * kMiB, (i + 1) * 4 * kMiB - 1)}});
      }
    }
    EXPECT_EQ(edgefarm::AskedSpans(second), edgefarm::AskedSpans(missing));
    EXPECT_EQ(edgefarm::FileDigest(out), edgefarm::GenDigest(size));
    // Nothing but the output and the tool's error files is left.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {"fetch.err", "fetch2.err", name};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    farm_.reset();
  }
}

// Two processes for one output: the second, for another URL, fails at once
// without a single request; the first is not disturbed.
TEST_F(DownloadFarmTest, SecondProcessForOneOutputFailsAtOnceAndSendsNothing) {
  const int64_t size = 32 * kMiB;
  start({"127.0.0.2,rate=4000000", "127.0.0.3,rate=4000000"});
  const std::string first_url = farm_->URL(genPath(size));
  const std::string second_path = genPath(k10M);
  edgefarm::Child first;
  ASSERT_TRUE(edgefarm::SpawnChild({VELQUIST_FETCH_TOOL, first_url, out_, "2", "127.0.0.2", "127.0.0.3"},
                                   (dir_ / "first.err").string(), false, true, &first)
                  .ok());
  // The first run holds the output once it has recorded a chunk.
  bool underway = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!underway && std::chrono::steady_clock::now() < deadline) {
    auto [st, err] = loadState(sideFiles(out_).state);
    underway = !err && std::count(st.Done.begin(), st.Done.end(), true) >= 1;
    if (!underway) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(underway) << edgefarm::ReadWholeFile((dir_ / "first.err").string());

  edgefarm::Child second;
  ASSERT_TRUE(edgefarm::SpawnChild({VELQUIST_FETCH_TOOL, farm_->URL(second_path), out_, "2", "127.0.0.2"},
                                   (dir_ / "second.err").string(), false, false, &second)
                  .ok());
  int status = 0;
  ::waitpid(second.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(edgefarm::ReadWholeFile((dir_ / "second.err").string()), "另一个下载正在写入此输出文件：" + out_ + "\n");

  std::string line;
  ASSERT_TRUE(edgefarm::ReadLine(first.stdout_fd, std::chrono::seconds(120), &line).ok())
      << edgefarm::ReadWholeFile((dir_ / "first.err").string());
  ::waitpid(first.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(line, Sprintf("ok %s resumed=0", edgefarm::GenDigest(size)));
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  farm_->Stop();
  for (const json& r : farm_->ReadLog("request")) EXPECT_NE(r["path"], second_path) << r.dump();
  const sidePaths side = sideFiles(out_);
  for (const std::string& p : {side.part, side.state, side.stateTmp, side.lock}) EXPECT_FALSE(fs::exists(p)) << p;
}

// A caller that holds the output's lock runs the download under it; anyone
// else is turned away until the caller lets go.
TEST_F(DownloadFarmTest, LockHeldByTheCallerIsUsed) {
  start({"127.0.0.2"});
  auto [lock, lerr] = LockOutput(out_);
  ASSERT_TRUE(lerr.ok()) << lerr.message();
  Options o = options(k10M, {"127.0.0.2"});
  auto [blocked, berr] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(berr.message(), "另一个下载正在写入此输出文件：" + out_);
  EXPECT_TRUE(farm_->ReadLog("request").empty());

  o.Lock = std::move(lock);
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k10M));
  EXPECT_TRUE(fs::exists(out_ + ".lock"));  // still the caller's
  o.Lock.reset();
  EXPECT_FALSE(fs::exists(out_ + ".lock"));
}

// Sizes no disk here can take, or no download should: refused after the
// metadata probe, before any file is made and without a crash.
TEST_F(DownloadFarmTest, ClaimedSizesBeyondTheDiskAreRefusedBeforeAnyFile) {
  auto [free, ferr] = freeSpace(dir_.string());
  ASSERT_TRUE(ferr.ok()) << ferr.message();
  const int64_t tib = std::max<int64_t>(int64_t{1} << 40, free + (int64_t{1} << 30));
  struct Case {
    int64_t claimed;
    std::string want;  // the error's beginning
  };
  const Case cases[] = {
      {INT64_MAX, "服务器声明的文件大小为 9223372036854775807 字节（8.0 EiB），超出上限 "},
      {int64_t{1} << 58, "服务器声明的文件大小为 288230376151711744 字节（256.0 PiB），超出上限 "},
      {tib, "磁盘空间不足：" + out_ + " 还需要 " + describeBytes(tib) + "，所在文件系统只有 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A 1-byte object whose Content-Range claims the size.
    start({"127.0.0.2,fault=badtotal:" + std::to_string(c.claimed - 1)});
    Options o = options(1, {"127.0.0.2"});
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << err.message();
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(farm_->ReadLog("request").size(), 1u);
    farm_.reset();
  }
}

// Links planted at the names beside the output: the download replaces them
// and succeeds, and what they lead to keeps its content.
TEST_F(DownloadFarmTest, LinksAtSideFilesAreReplacedNotWrittenThrough) {
  struct Case {
    const char* what;
    std::string suffix;
    bool hard;          // a hard link, else a symbolic one
    bool ranged;
    bool marked;        // a full-length target and a record with every chunk done
  };
  const Case cases[] = {
      {"symbolic link at the partial file", ".part", false, true, false},
      {"symbolic link at the partial file, single connection", ".part", false, false, false},
      {"symbolic link at the temporary state file", ".state.json.tmp", false, true, false},
      {"symbolic link at the state file", ".state.json", false, true, false},
      {"symbolic link at the lock file", ".lock", false, true, false},
      {"symbolic link at a full-length partial file, every chunk marked", ".part", false, true, true},
      {"hard link at a full-length partial file, every chunk marked", ".part", true, true, true},
      {"hard link at the temporary state file", ".state.json.tmp", true, true, false},
      {"hard link at the partial file, single connection", ".part", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "elsewhere");
    const std::string victim = (dir_ / "elsewhere" / "victim").string();
    const std::string content = c.marked ? std::string(static_cast<size_t>(k16M), 'z') : "precious";
    std::ofstream(victim, std::ios::binary) << content;
    const int64_t size = c.ranged ? k16M : k10M;
    start({c.ranged ? "127.0.0.2" : "127.0.0.2,fault=noranges"});
    Options o = options(size, {"127.0.0.2"});
    if (c.marked) {
      ASSERT_TRUE(saveState(out_ + ".state.json",
                            summed(resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, {true, true, true, true}},
                                   content))
                      .ok());
    }
    if (c.hard) {
      fs::create_hard_link(victim, out_ + c.suffix);
    } else {
      fs::create_symlink(victim, out_ + c.suffix);
    }
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.Ranged, c.ranged);
    EXPECT_EQ(out.ResumedChunks, 0);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
    EXPECT_FALSE(fs::is_symlink(out_));
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
    EXPECT_TRUE(fileText(victim) == content) << "the link's target was changed";
    for (const char* s : {".part", ".state.json", ".state.json.tmp", ".lock"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(out_ + s))) << s;
    }
    farm_.reset();
  }
}


// A real process killed while a chunk is split between two edges: the split
// chunk was not marked done, and the next run asks only for the chunks that
// were not done.
TEST_F(DownloadFarmTest, KilledDuringASplitResumesWithTheMissingChunksOnly) {
  const int64_t size = 8 * kMiB;  // 2 chunks: the fast edge's idle worker splits the slow edge's
  start({"127.0.0.2,rate=2000000", "127.0.0.3,rate=1000000"});
  const std::string url = farm_->URL(genPath(size));
  std::vector<std::string> argv = {VELQUIST_FETCH_TOOL, "--whole-chunks", url, out_, "2", "127.0.0.2", "127.0.0.3"};
  edgefarm::Child child;
  ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch.err").string(), false, false, &child).ok());
  // Once the first chunk is done its worker is idle and takes over the tail
  // of the second (within a takeover look); both halves then take ~0.7 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto [st, err] = loadState(out_ + ".state.json");
    if (!err && st.Done.size() == 2 && st.Done[0]) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << edgefarm::ReadWholeFile((dir_ / "fetch.err").string());
  auto [st, serr] = loadState(out_ + ".state.json");
  ASSERT_TRUE(serr.ok()) << serr.message();
  ASSERT_EQ(st.Done, (std::vector<bool>{true, false}));
  // The split happened before the kill: both parts' requests broke off then.
  std::set<int64_t> first_conns;
  for (const json& c : farm_->ReadLog("conn")) first_conns.insert(c["conn"].get<int64_t>());
  auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> first_run;
  while (std::chrono::steady_clock::now() < deadline2) {
    first_run = rangesWithin(chunkRequests(), 4 * kMiB, size);
    if (!first_run["127.0.0.2"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(first_run["127.0.0.2"].size(), 1u) << "no split before the kill";
  EXPECT_GT(first_run["127.0.0.2"][0].first, 4 * kMiB);

  ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch2.err").string(), false, true, &child).ok());
  std::string line;
  ASSERT_TRUE(edgefarm::ReadLine(child.stdout_fd, std::chrono::seconds(120), &line).ok())
      << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
  EXPECT_EQ(line, Sprintf("ok %s resumed=1", edgefarm::GenDigest(size)));
  // The second run asked for nothing of the first chunk, and for the
  // second one from its first byte on (in parts, one for each of its two
  // workers, and perhaps split again on the way). A
  // request is logged when its answer ends, and one cut short by a split
  // only once its connection is gone: wait for it.
  bool from_start = false;
  auto deadline3 = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!from_start && std::chrono::steady_clock::now() < deadline3) {
    for (const json& r : chunkRequests()) {
      if (first_conns.count(r["conn"].get<int64_t>())) continue;
      int64_t a = 0, b = 0;
      ASSERT_EQ(std::sscanf(r["range"].get<std::string>().c_str(), "bytes=%ld-%ld", &a, &b), 2);
      EXPECT_GE(a, 4 * kMiB) << r.dump();
      from_start = from_start || a == 4 * kMiB;
    }
    if (!from_start) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(from_start);
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(out_ + ".state.json"));
}

}  // namespace
}  // namespace velquist::download
