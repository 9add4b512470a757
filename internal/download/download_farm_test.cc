// Run against the local edge farm: metadata probe, both download modes,
// their faults, resumption, and a process killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/download/download_internal.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::download {
namespace {

namespace fs = std::filesystem;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using nlohmann::json;

constexpr int64_t k16M = 16 * kMiB;
constexpr int64_t k10M = 10 * kMiB;

// The farm's /gen/<N>.bin content.
std::string genBytes(int64_t from, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = edgefarm::GenByte(from + i);
  return s;
}

std::string genPath(int64_t size) { return "/gen/" + std::to_string(size) + ".bin"; }

// Short pauses and stall limit, so failures are quick to provoke.
limits quickLimits() {
  limits l;
  l.retryPause = std::chrono::milliseconds(20);
  l.stall = std::chrono::milliseconds(700);
  return l;
}

struct recorder {
  std::mutex mu;
  std::vector<Progress> reports;
  std::vector<std::string> statuses;
  void attach(Options* o) {
    o->Progress = [this](const Progress& p) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(p);
    };
    o->Status = [this](const std::string& s) { statuses.push_back(s); };
  }
  int64_t maxDownloaded() {
    int64_t m = 0;
    for (const auto& p : reports) m = std::max(m, p.Downloaded);
    return m;
  }
};

class DownloadFarmTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velquist-dlfarm-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_ = (dir_ / "out.bin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a farm with `edges`; the tests' client trusts its CA.
  void start(const std::vector<std::string>& edges) {
    farm_ = std::make_unique<FarmProcess>(FarmOptions{.edges = edges, .deploy = false});
    ASSERT_TRUE(farm_->ok()) << farm_->error();
    edgefarm::SetTrustedCA(farm_->ca_file());
  }

  Options options(int64_t size, std::vector<std::string> edges) {
    Options o;
    o.URL = farm_->URL(genPath(size));
    o.Output = out_;
    o.Candidates = std::move(edges);
    return o;
  }

  // Range requests for the file (the metadata probe's "bytes=0-0" left out),
  // in the order the farm logged them.
  std::vector<json> chunkRequests() {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      if (r.value("range", "") != "" && r.value("range", "") != "bytes=0-0") out.push_back(r);
    }
    return out;
  }
  std::vector<json> plainGets() {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      if (r.value("range", "") == "") out.push_back(r);
    }
    return out;
  }

  std::string fileText(const std::string& path) { return edgefarm::ReadWholeFile(path); }

  fs::path dir_;
  std::string out_;
  std::unique_ptr<FarmProcess> farm_;
};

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
  o.Output = (dir_ / "missing" / "out.bin").string();
  auto [out, err] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err.message(), "open " + o.Output + ".part: no such file or directory");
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
  // First attempts: chunk p through edge p mod 3.
  EXPECT_EQ(by_range["bytes=0-4194303"].at(0)["edge"], "127.0.0.2");
  EXPECT_EQ(by_range["bytes=8388608-12582911"].at(0)["edge"], "127.0.0.4");
  if (!by_range["bytes=12582912-16777215"].empty()) {
    EXPECT_EQ(by_range["bytes=12582912-16777215"][0]["edge"], "127.0.0.2");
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
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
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
  ASSERT_TRUE(saveState(out_ + ".state.json", resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB,
                                                          {true, false, true, false}})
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
      ASSERT_TRUE(saveState(out_ + ".state.json", resumeState{o.URL, c.saved_etag, k16M, 4 * kMiB,
                                                              {true, true, true, false}})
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
                        resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, {true, true, true, true}})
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
  EXPECT_EQ(err1.message(), "open " + out_ + ".state.json.tmp: is a directory");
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
  EXPECT_EQ(err2.message(), "open " + out_ + ".state.json.tmp: is a directory");
  auto [st, serr] = loadState(out_ + ".state.json");
  ASSERT_TRUE(serr.ok()) << serr.message();
  EXPECT_EQ(st.Done, (std::vector<bool>{false, false, false, false}));
  fs::remove(out_ + ".state.json.tmp");

  o.Progress = nullptr;
  const size_t before = chunkRequests().size();
  auto [out3, err3] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err3.ok()) << err3.message();
  EXPECT_EQ(out3.SHA256, edgefarm::GenDigest(k16M));
  EXPECT_EQ(chunkRequests().size() - before, 4u);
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
  o.ExpectedSHA256 = "ABC ";
  auto [out2, err2] = runWithLimits(Context(), o, quickLimits());
  EXPECT_EQ(err2.message(), "最终 SHA-256 不一致：得到 " + want + "，预期 abc");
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
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start({c.edge});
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

// A real process killed mid-download, then run again with the same command.
TEST_F(DownloadFarmTest, KilledProcessResumesWithTheMissingChunksOnly) {
  const int64_t size = 32 * kMiB;  // 8 chunks of 4 MiB
  start({"127.0.0.2,rate=8000000", "127.0.0.3,rate=8000000"});
  const std::string url = farm_->URL(genPath(size));
  std::vector<std::string> argv = {VELQUIST_FETCH_TOOL, url, out_, "2", "127.0.0.2", "127.0.0.3"};
  edgefarm::Child child;
  ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch.err").string(), false, false, &child).ok());
  // Wait until some chunks are recorded, then kill it without warning.
  std::vector<bool> done_at_kill;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto [st, err] = loadState(out_ + ".state.json");
    if (!err && std::count(st.Done.begin(), st.Done.end(), true) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << edgefarm::ReadWholeFile((dir_ / "fetch.err").string());
  auto [st, serr] = loadState(out_ + ".state.json");
  ASSERT_TRUE(serr.ok()) << serr.message();
  done_at_kill = st.Done;
  const auto kept = std::count(done_at_kill.begin(), done_at_kill.end(), true);
  ASSERT_GE(kept, 2);
  ASSERT_LT(kept, 8) << "the download finished before it could be killed";
  EXPECT_FALSE(fs::exists(out_));
  // Requests cut off by the kill may be logged late: tell the runs apart by
  // their connections, all of which the first run opened before the kill.
  std::set<int64_t> first_conns;
  for (const json& c : farm_->ReadLog("conn")) first_conns.insert(c["conn"].get<int64_t>());

  ASSERT_TRUE(edgefarm::SpawnChild(argv, (dir_ / "fetch2.err").string(), false, true, &child).ok());
  std::string line;
  ASSERT_TRUE(edgefarm::ReadLine(child.stdout_fd, std::chrono::seconds(120), &line).ok())
      << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << edgefarm::ReadWholeFile((dir_ / "fetch2.err").string());
  EXPECT_EQ(line, Sprintf("ok %s resumed=%d", edgefarm::GenDigest(size), kept));

  std::vector<std::string> second;
  for (const json& r : chunkRequests()) {
    if (!first_conns.count(r["conn"].get<int64_t>())) second.push_back(r["range"]);
  }
  std::vector<std::string> missing;
  for (int64_t i = 0; i < 8; ++i) {
    if (!done_at_kill[static_cast<size_t>(i)]) {
      missing.push_back(Sprintf("bytes=%d-%d", i * 4 * kMiB, (i + 1) * 4 * kMiB - 1));
    }
  }
  std::sort(second.begin(), second.end());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(second, missing);
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(out_ + ".state.json"));
}

}  // namespace
}  // namespace velquist::download
