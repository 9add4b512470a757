// End-to-end runs of `velquist get` against a local edge farm that plays the
// CDN for "localhost" (127.0.0.1 by DNS; other edges come through --ips).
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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "tests/run_program.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist {
namespace {

namespace fs = std::filesystem;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using nlohmann::json;

constexpr int64_t kMiB = 1048576;

bool has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// The counts of the pre-screen's closing line, "N 个通过，取前 M 个…": the
// stage ends with the first candidate to pass, so how many others passed by
// then depends on the machine's pace. {-1, -1} when the line is missing.
std::pair<int, int> prescreenCounts(const std::string& out) {
  static const std::regex line("\\[完成\\] ([0-9]+) 个通过，取前 ([0-9]+) 个执行目标文件 Range 抽样\n");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

using Ticks = std::chrono::steady_clock::duration;

// When the output byte at `pos` arrived.
Ticks ArrivedAt(const RunResult& r, size_t pos) {
  for (const OutputPiece& p : r.out_pieces) {
    if (p.end > pos) return p.at;
  }
  return Ticks::max();
}

// Each drawing of the progress line from `from` on: where it starts.
std::vector<size_t> Frames(const std::string& out, size_t from) {
  std::vector<size_t> at;
  for (size_t p = out.find("\r      [", from); p != std::string::npos; p = out.find("\r      [", p + 1)) at.push_back(p);
  return at;
}

class GetE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(edgefarm::MakeTempDir("velquist-get-e2e-", &dir_));
    out_ = dir_ + "/out.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Start(const std::vector<std::string>& edges) {
    farm_ = std::make_unique<FarmProcess>(FarmOptions{.edges = edges, .deploy = false});
    ASSERT_TRUE(farm_->ok()) << farm_->error();
  }
  std::string URL(int64_t size) const { return farm_->URL("/gen/" + std::to_string(size) + ".bin"); }
  std::vector<std::string> Env() const {
    return {"SSL_CERT_FILE=" + farm_->ca_file(), "SSL_CERT_DIR=", "XDG_CACHE_HOME=" + dir_, "HOME=" + dir_};
  }
  RunResult Get(const std::vector<std::string>& args, const RunWatch& watch = nullptr) {
    std::vector<std::string> all = {"get"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(VELQUIST_EXE, all, Env(), false, std::chrono::seconds(240), watch);
  }
  // The chunks the state file marks done; empty when there is none.
  std::vector<bool> DoneMarks() const {
    json st = json::parse(edgefarm::ReadWholeFile(out_ + ".state.json"), nullptr, false);
    if (st.is_discarded() || !st.contains("done")) return {};
    return st["done"].get<std::vector<bool>>();
  }
  // Chunk requests (not the metadata probe, health probe or samples).
  std::vector<json> ChunkRequests() const {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      std::string range = r.value("range", "");
      if (!range.empty() && !SampleRange(range)) out.push_back(r);
    }
    return out;
  }

  // The range of a metadata probe, health probe or sample: the first 64
  // KiB, and the sample's rest up to 1 MiB (or the whole sample at once).
  static bool SampleRange(const std::string& range) {
    int64_t first = -1, last = -1;
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2) return false;
    return (first == 0 && (last == 0 || last == 65535 || last == kMiB - 1)) || (first == 65536 && last < kMiB);
  }

  // Every connection the farm has taken so far.
  std::set<int64_t> Connections() const {
    std::set<int64_t> out;
    for (const json& c : farm_->ReadLog("conn")) out.insert(c["conn"].get<int64_t>());
    return out;
  }

  // A resume fetched exactly the 4 MiB chunks whose mark in `kept` was
  // false, on connections not among `earlier`; the first of them from where
  // the sample's MiB ends.
  void ExpectOnlyMissingChunksFetched(const std::set<int64_t>& earlier, const std::vector<bool>& kept) const {
    std::vector<json> fetched;
    for (const json& req : ChunkRequests()) {
      if (!earlier.count(req["conn"].get<int64_t>())) fetched.push_back(req);
    }
    std::vector<json> missing;
    for (size_t i = 0; i < kept.size(); ++i) {
      const int64_t first = static_cast<int64_t>(i) * 4 * kMiB;
      if (!kept[i]) missing.push_back({{"range", Sprintf("bytes=%d-%d", i == 0 ? kMiB : first, first + 4 * kMiB - 1)}});
    }
    EXPECT_EQ(edgefarm::AskedSpans(fetched), edgefarm::AskedSpans(missing));
  }

  std::string dir_, out_;
  std::unique_ptr<FarmProcess> farm_;
};

// Three edges: DNS's own, one serving other bytes, one dead. The sample of
// the changed edge disagrees with the first and it is dropped.
TEST_F(GetE2E, RangedDownloadThroughTheAgreeingEdges) {
  Start({"127.0.0.1", "127.0.0.2,delay=60,fault=flip"});
  const int64_t size = 40 * kMiB;
  std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  RunResult r = Get({"-o", out_, "--ips", "127.0.0.2," + dead, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string& o = r.out;
  EXPECT_TRUE(has(o, "[1/7] 收集下载域名候选入口\n      [完成] 得到 3 个候选入口\n")) << o;
  const auto [passed, sampling] = prescreenCounts(o);
  EXPECT_GE(sampling, 1) << o;
  EXPECT_LE(sampling, passed) << o;
  EXPECT_LE(passed, 2) << o;
  EXPECT_TRUE(has(o, "      正在抽样：127.0.0.1\n")) << o;
  // The changed edge answers late: the download does not wait for it (one
  // more sample could only tie, and a tie keeps the earlier), and if its
  // sample ends while the download runs it is judged in a line of its own.
  if (has(o, "补充抽样：127.0.0.2")) {
    EXPECT_TRUE(has(o, "      补充抽样：127.0.0.2 未采用：抽样内容与其他入口不一致\n")) << o;
  }
  for (const json& q : ChunkRequests()) EXPECT_EQ(q["edge"], "127.0.0.1") << q.dump();
  EXPECT_TRUE(has(o, "[完成] 抽样内容一致，入口排序完成\n")) << o;
  EXPECT_TRUE(has(o, "[4/7] 读取目标文件大小、版本与分片支持\n      首选入口：127.0.0.1\n")) << o;
  EXPECT_TRUE(has(o, "      读取远端文件信息\n")) << o;
  EXPECT_TRUE(has(o, "      启用 4 路动态分片（每片 4 MiB）、跨入口调度、连接复用与断点续传\n")) << o;
  EXPECT_TRUE(has(o, "      计算最终文件 SHA-256\n")) << o;
  EXPECT_TRUE(has(o, "[完成] 文件数据下载完成\n")) << o;
  EXPECT_TRUE(has(o, "      文件大小：40.00 MiB\n")) << o;
  EXPECT_TRUE(has(o, "[提示] 未指定预期 SHA-256；已计算结果供人工核对\n")) << o;
  EXPECT_TRUE(has(o, "下载完成")) << o;
  EXPECT_TRUE(has(o, "  保存位置：" + out_ + "\n")) << o;
  EXPECT_TRUE(has(o, "  下载策略：4 路连接，分片 4.00 MiB\n")) << o;
  EXPECT_TRUE(has(o, "  SHA-256：" + edgefarm::GenDigest(size) + "\n")) << o;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  for (const json& req : ChunkRequests()) EXPECT_EQ(req["edge"], "127.0.0.1") << req.dump();
  EXPECT_EQ(edgefarm::AskedSpans(ChunkRequests()), (std::vector<std::pair<int64_t, int64_t>>{{kMiB, size}}));
  // No pause after get.
  EXPECT_FALSE(has(o, "按回车键关闭窗口")) << o;
}

TEST_F(GetE2E, ExistingOutputNeedsForce) {
  Start({"127.0.0.1"});
  std::ofstream(out_) << "old";
  RunResult r = Get({"-o", out_, URL(5 * kMiB)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.out, "[失败] 输出文件已存在：" + out_ + "（使用 --force 覆盖）\n")) << r.out;
  EXPECT_EQ(edgefarm::ReadWholeFile(out_), "old");

  RunResult forced = Get({"-o", out_, "-force", URL(5 * kMiB)});
  ASSERT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(5 * kMiB));
}

// On a long route every round trip counts: the pre-screen's connection
// carries the sample and then the download's first requests, further
// connections resume its TLS session, the sample's bytes are the file's
// (a file no longer than the sample needs no request after it), and no
// byte of the sample is asked for again.
TEST_F(GetE2E, TheFirstConnectionCarriesEveryStageAndNothingIsFetchedTwice) {
  {
    SCOPED_TRACE("a file in the sample");
    Start({"127.0.0.1"});
    const int64_t size = 200 * 1024;
    RunResult r = Get({"-o", out_, URL(size)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
    std::vector<std::string> ranges;
    for (const json& q : farm_->ReadLog("request")) ranges.push_back(q.value("range", ""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-65535", "bytes=65536-204799"}));
    EXPECT_EQ(Connections().size(), 1u);
    farm_.reset();
  }
  {
    SCOPED_TRACE("a chunked file");
    fs::remove(out_);
    // Paced, so that the sample's end is no race with the download's first
    // request, which it asks for ahead.
    Start({"127.0.0.1,rate=8000000"});
    const int64_t size = 40 * kMiB;
    RunResult r = Get({"-o", out_, "-connections", "4", URL(size)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
    const std::vector<json> reqs = farm_->ReadLog("request");
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].value("range", ""), "bytes=0-65535");
    const int64_t first_conn = reqs[0]["conn"].get<int64_t>();
    bool carried = false;
    std::vector<std::pair<int64_t, int64_t>> asked;
    for (const json& q : reqs) {
      int64_t a = 0, b = 0;
      ASSERT_EQ(std::sscanf(q.value("range", "").c_str(), "bytes=%ld-%ld", &a, &b), 2) << q.dump();
      if (SampleRange(q.value("range", ""))) {
        EXPECT_EQ(q["conn"].get<int64_t>(), first_conn) << "the sample goes on the pre-screen's connection";
        continue;
      }
      EXPECT_GE(a, kMiB) << "the sample's bytes are not asked for again: " << q.dump();
      carried |= q["conn"].get<int64_t>() == first_conn;
      asked.emplace_back(a, b + 1);
    }
    EXPECT_TRUE(carried) << "the first connection carries chunks too";
    // The download's first range went out before the sample's rest ended,
    // behind it on the same connection.
    std::vector<json> first;
    for (const json& q : reqs) {
      if (q["conn"].get<int64_t>() == first_conn) first.push_back(q);
    }
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[1].value("range", ""), "bytes=65536-1048575");
    EXPECT_EQ(first[1]["next_waiting"], true);
    EXPECT_EQ(first[2].value("range", "").rfind("bytes=1048576-", 0), 0u) << first[2].dump();
    std::sort(asked.begin(), asked.end());
    int64_t covered = kMiB;
    for (const auto& [a, b] : asked) {
      EXPECT_LE(a, covered) << "a gap before " << a;
      covered = std::max(covered, b);
    }
    EXPECT_EQ(covered, size);
    // One connection per worker, each after the first resuming it; and
    // one more for each range cut short at the tail (HTTP/1.1 cannot skip
    // the rest of an answer, so its connection is closed).
    size_t cut = 0;
    for (const json& q : reqs) cut += q.contains("error");
    const std::vector<json> conns = farm_->ReadLog("conn");
    EXPECT_LE(conns.size(), 4 + cut);
    for (size_t i = 1; i < conns.size(); ++i) EXPECT_EQ(conns[i]["resumed"], true) << conns[i].dump();
    if (HasFailure()) {
      for (const json& q : reqs) std::printf("%s\n", q.dump().c_str());
      for (const json& q : conns) std::printf("%s\n", q.dump().c_str());
    }
    farm_.reset();
  }
}

TEST_F(GetE2E, ExpectedDigest) {
  Start({"127.0.0.1"});
  const int64_t size = 6 * kMiB;
  std::string upper = edgefarm::GenDigest(size);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string sha;
    int exit_code;
    std::string line;
  };
  const Case cases[] = {
      {"  " + upper + " \t", 0, "[完成] 与指定 SHA-256 完全一致\n"},
      {"   ", 0, "[提示] 未指定预期 SHA-256；已计算结果供人工核对\n"},
      {std::string(64, '0'), 1,
       "[失败] 最终 SHA-256 不一致：得到 " + edgefarm::GenDigest(size) + "，预期 " + std::string(64, '0') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    fs::remove(out_);
    RunResult r = Get({"-o", out_, "--sha256", c.sha, URL(size)});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_TRUE(has(r.out, c.line)) << r.out;
    // The file stays in place whether or not it matched.
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  }
}

// Whatever the file's size and the server's range support, the samples
// compare what the edges send, and only edges that agree with the majority
// serve the file: an edge with one changed byte, or one that answers with a
// login page, never supplies it.
TEST_F(GetE2E, TheMajorityDecidesWhateverTheSizeAndRanges) {
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    int64_t size;
    std::string mode_line;
  };
  const std::string single = "      服务器未启用分片或文件较小，使用单连接下载\n";
  const std::string ranged = "      启用 2 路动态分片（每片 4 MiB）、跨入口调度、连接复用与断点续传\n";
  const Case cases[] = {
      {"a changed byte in a file shorter than the sample",
       {"127.0.0.1,fault=flipat:1000", "127.0.0.2", "127.0.0.3"}, 300000, single},
      {"a changed byte, ranges ignored",
       {"127.0.0.1,fault=noranges,fault=flipat:1000", "127.0.0.2,fault=noranges", "127.0.0.3,fault=noranges"},
       10 * kMiB, single},
      {"a login page for every answer, small file", {"127.0.0.1,fault=page", "127.0.0.2", "127.0.0.3"}, 300000,
       single},
      {"a login page for every answer, ranges ignored",
       {"127.0.0.1,fault=page", "127.0.0.2,fault=noranges", "127.0.0.3,fault=noranges"}, 10 * kMiB, single},
      {"a changed byte in a chunked download", {"127.0.0.1,fault=flipat:1000", "127.0.0.2", "127.0.0.3"},
       10 * kMiB, ranged},
      {"the empty file", {"127.0.0.1", "127.0.0.2"}, 0, single},
      {"one byte", {"127.0.0.1", "127.0.0.2"}, 1, single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out_);
    Start(c.edges);
    std::string ips;
    for (size_t i = 1; i < c.edges.size(); ++i) ips += (i > 1 ? "," : "") + c.edges[i].substr(0, c.edges[i].find(','));
    RunResult r = Get({"--ips", ips, "-o", out_, URL(c.size)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.mode_line)) << r.out;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(c.size));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(out_)), c.size);
    const bool liar = c.edges[0] != "127.0.0.1";
    if (!liar) {
      EXPECT_TRUE(has(r.out, "[完成] 抽样内容一致，入口排序完成\n")) << r.out;
    }
    // The changed edge may have begun the download before the others'
    // samples were in; then its data was dropped, and it said so. (The
    // range its sample asked for ahead, from where the sample ends, may
    // have been dropped without the download beginning there.)
    bool served = false;
    for (const json& q : farm_->ReadLog("request")) {
      const std::string range = q.value("range", "");
      served |= q["edge"] == "127.0.0.1" && !SampleRange(range) && range.rfind("bytes=1048576-", 0) != 0;
    }
    if (liar && served) {
      EXPECT_TRUE(has(r.out, "后续抽样的多数内容与先行下载所用入口不一致：已丢弃先行下载的数据")) << r.out;
    }
    farm_.reset();
  }
}

// A fast edge serving a changed byte early in the file, beside two honest
// edges slow enough that their samples would be cut as hopeless next to
// its: their bytes contradict it, so they are not cut but heard out, and
// the file is the honest majority's.
TEST_F(GetE2E, ContradictingSamplesAreHeardOut) {
  Start({"127.0.0.1,fault=flipat:1000", "127.0.0.2,rate=600000", "127.0.0.3,rate=600000"});
  const int64_t size = 3 * kMiB;
  RunResult r = Get({"--ips", "127.0.0.2,127.0.0.3", "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  EXPECT_FALSE(has(r.out, "抽样过慢")) << r.out;
}

TEST_F(GetE2E, AtMostSixSamples) {
  std::vector<std::string> edges;
  std::string ips;
  for (int i = 1; i <= 10; ++i) {
    edges.push_back("127.0.0." + std::to_string(i));
    if (i > 1) ips += (ips.empty() ? "" : ",") + edges.back();
  }
  Start(edges);
  RunResult r = Get({"--ips", ips, "-o", out_, "-connections", "2", URL(9 * kMiB)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto [passed, sampling] = prescreenCounts(r.out);
  EXPECT_GE(sampling, 1) << r.out;
  EXPECT_LE(sampling, std::min(passed, 6)) << r.out;
  int lines = 0;
  for (size_t p = r.out.find("正在抽样："); p != std::string::npos; p = r.out.find("正在抽样：", p + 1)) ++lines;
  EXPECT_GE(lines, 1) << r.out;
  EXPECT_LE(lines, 6) << r.out;
  // However late the others pass, no more than six are sampled.
  std::set<std::string> sampled;
  for (const json& q : farm_->ReadLog("request")) {
    const std::string range = q.value("range", "");
    if (SampleRange(range) && range != "bytes=0-65535" && range != "bytes=0-0") sampled.insert(q["edge"].get<std::string>());
  }
  EXPECT_GE(sampled.size(), 1u);
  EXPECT_LE(sampled.size(), 6u);
  EXPECT_TRUE(has(r.out, "  下载策略：2 路连接，分片 4.00 MiB\n")) << r.out;
}

// A 30 KB/s edge: the progress line moves while the body trickles in, from
// within moments of the mode line, not once per 256 KiB. The health probe
// and the sample go at full speed, so that the sample does not trickle a
// whole MiB first.
TEST_F(GetE2E, ProgressMovesWhileTheBodyTrickles) {
  struct Case {
    const char* what;
    int64_t size;
    std::string mode_line;
  };
  const Case cases[] = {
      {"single connection", kMiB + 200000, "      服务器未启用分片或文件较小，使用单连接下载\n"},
      {"chunked", 4 * kMiB + 200000, "      启用 2 路动态分片（每片 4 MiB）、跨入口调度、连接复用与断点续传\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out_);
    Start({"127.0.0.1,rate=30000,fault=rate:0^0#1,fault=rate:0^65536#1"});
    // The chunked download would take minutes: stopped after a few seconds.
    bool sent = false;
    Ticks mode_seen = Ticks::max();
    auto started = std::chrono::steady_clock::now();
    RunResult r = Get({"-o", out_, URL(c.size)}, [&](int pid, const std::string& out) {
      const auto now = std::chrono::steady_clock::now() - started;
      if (mode_seen == Ticks::max() && has(out, c.mode_line)) mode_seen = now;
      if (!sent && now - mode_seen > std::chrono::seconds(6)) {
        ::kill(pid, SIGINT);
        sent = true;
      }
    });
    const size_t mode = r.out.find(c.mode_line);
    ASSERT_NE(mode, std::string::npos) << r.out;
    const size_t end = std::min(r.out.find("[完成] 文件数据下载完成"), r.out.find("[失败]"));
    ASSERT_NE(end, std::string::npos) << r.out;
    // Frames with bytes behind them: the chunked download's first frame,
    // drawn at once, only shows what was resumed.
    const std::string nothing_yet = "\r      [------------------------]   0.00%        0 B/s";
    std::vector<Ticks> moving;
    for (size_t f : Frames(r.out, mode)) {
      if (f < end && r.out.compare(f, nothing_yet.size(), nothing_yet) != 0) {
        moving.push_back(ArrivedAt(r, f));
      }
    }
    ASSERT_FALSE(moving.empty()) << r.out;
    const Ticks mode_at = ArrivedAt(r, mode);
    const Ticks end_at = ArrivedAt(r, end);
    EXPECT_LT(moving.front() - mode_at, std::chrono::seconds(3));
    const auto early = std::count_if(moving.begin(), moving.end(),
                                     [&](Ticks t) { return end_at - t > std::chrono::seconds(1); });
    std::printf("%s at 30 KB/s: first frame %.2f s after the mode line, %zu frames over %.2f s\n", c.what,
                std::chrono::duration<double>(moving.front() - mode_at).count(), moving.size(),
                std::chrono::duration<double>(end_at - mode_at).count());
    EXPECT_GE(early, 4) << r.out;
    if (sent) {
      EXPECT_EQ(r.exit_code, 130) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(c.size));
    }
    farm_.reset();
  }
}

// SIGINT or SIGTERM in the middle of a chunked download: the progress line
// is ended, the failure line says how much is kept and that the same command
// resumes; the status tells which request it was. The same command then
// fetches only the chunks the state file does not mark done.
TEST_F(GetE2E, StopRequestKeepsTheChunksAndTheSameCommandResumes) {
  struct Case {
    int sig;
    int status;
  };
  const Case cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  const int64_t size = 32 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    fs::remove(out_);
    Start({"127.0.0.1,rate=8000000", "127.0.0.2,rate=8000000"});
    const std::vector<std::string> args = {"--ips", "127.0.0.2", "-o", out_, "-connections", "2", URL(size)};
    bool sent = false;
    RunResult r = Get(args, [&](int pid, const std::string&) {
      std::vector<bool> done = DoneMarks();
      if (!sent && std::count(done.begin(), done.end(), true) >= 2) {
        ::kill(pid, c.sig);
        sent = true;
      }
    });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    std::vector<bool> kept = DoneMarks();
    ASSERT_EQ(kept.size(), 8u);
    const auto resumed = std::count(kept.begin(), kept.end(), true);
    ASSERT_LT(resumed, 8) << "finished before the request";
    const std::string line = Sprintf("[失败] 下载已中断：已保留 %.2f MiB / 32.00 MiB，再次运行相同命令即可续传\n",
                                     static_cast<double>(resumed * 4 * kMiB) / kMiB);
    EXPECT_TRUE(has(r.out, "/s  127.0.0.")) << r.out;  // a progress line was open
    EXPECT_TRUE(has(r.out, "  \n      " + line)) << r.out;
    EXPECT_TRUE(r.out.ends_with(line)) << r.out;
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(out_ + ".part")), size);
    const std::set<int64_t> first_conns = Connections();

    RunResult again = Get(args);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
    EXPECT_FALSE(fs::exists(out_ + ".part"));
    EXPECT_FALSE(fs::exists(out_ + ".state.json"));
    ExpectOnlyMissingChunksFetched(first_conns, kept);
    farm_.reset();
  }
}

// One connection's bytes cannot be resumed: the partial file goes, and the
// failure line says so.
TEST_F(GetE2E, StopRequestDuringASingleConnectionRemovesThePartialFile) {
  Start({"127.0.0.1,rate=2000000,fault=noranges"});
  bool sent = false;
  RunResult r = Get({"-o", out_, URL(20 * kMiB)}, [&](int pid, const std::string&) {
    std::error_code ec;
    if (!sent && fs::file_size(out_ + ".part", ec) >= static_cast<uintmax_t>(kMiB) && !ec) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  });
  ASSERT_TRUE(sent) << r.out;
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "      服务器未启用分片或文件较小，使用单连接下载\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  \n      [失败] 下载已中断：单连接下载无法续传，未完成的数据已删除\n")) << r.out;
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(out_ + ".state.json"));
  EXPECT_FALSE(fs::exists(out_));
}

// Before the download has begun there is nothing to keep: the stages stop
// at once, without the failures that a cancelled probe would otherwise show.
TEST_F(GetE2E, StopRequestWhileSampling) {
  Start({"127.0.0.1,rate=200000"});
  bool sent = false;
  RunResult r = Get({"-o", out_, URL(8 * kMiB)}, [&](int pid, const std::string& out) {
    if (!sent && has(out, "正在抽样：127.0.0.1\n")) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  });
  ASSERT_TRUE(sent) << r.out;
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("      正在抽样：127.0.0.1\n      [失败] 下载已中断\n") ||
              r.out.ends_with("  \n      [失败] 下载已中断\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "[4/7]")) << r.out;
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(out_));
}

// A second request while the first is being handled ends the process at
// once, by a signal, instead of the orderly exit with status 130 or 143.
// Signals to a process go to any of its threads, so either handler may run
// first; the one that comes second is the one that ends the process.
TEST_F(GetE2E, SecondStopRequestEndsAtOnce) {
  Start({"127.0.0.1,rate=8000000", "127.0.0.2,rate=8000000"});
  bool sent = false;
  RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, "-connections", "2", URL(32 * kMiB)},
                    [&](int pid, const std::string& out) {
                      if (!sent && has(out, "/s  127.0.0.")) {
                        // Two different signals: two of the same kind sent at
                        // once could merge into one.
                        ::kill(pid, SIGINT);
                        ::kill(pid, SIGTERM);
                        sent = true;
                      }
                    });
  ASSERT_TRUE(sent) << r.out;
  EXPECT_EQ(r.exit_code, -1) << r.out;
  EXPECT_TRUE(r.term_signal == SIGTERM || r.term_signal == SIGINT) << r.term_signal << "\n" << r.out;
  EXPECT_FALSE(fs::exists(out_));
}

// Input that needs no traffic to judge is refused before the first stage:
// nothing reaches the farm, not even a connection.
TEST_F(GetE2E, BadInputRefusedBeforeAnyTraffic) {
  Start({"127.0.0.1"});
  std::ofstream(out_) << "old";
  const std::string sub = dir_ + "/sub";
  fs::create_directories(sub);
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const Case cases[] = {
      {{"-connections", "-1", "-o", dir_ + "/new.bin"}, "并发连接数不能小于 0"},
      {{"-sha256", "12ab", "-o", dir_ + "/new.bin"}, "预期 SHA-256 格式无效：\"12ab\"（应为 64 位十六进制数字）"},
      {{"-sha256", std::string(63, 'f') + "x", "-o", dir_ + "/new.bin"},
       "预期 SHA-256 格式无效：\"" + std::string(63, 'f') + "x\"（应为 64 位十六进制数字）"},
      {{"-o", out_}, "输出文件已存在：" + out_ + "（使用 --force 覆盖）"},
      {{"-force", "-o", sub}, "输出路径是一个目录：" + sub},
      {{"-o", dir_ + "/missing/new.bin"}, "输出文件所在目录不存在：" + dir_ + "/missing"},
      {{"-o", out_ + "/new.bin"}, "输出文件所在路径不是目录：" + out_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    std::vector<std::string> args = c.args;
    args.push_back(URL(5 * kMiB));
    RunResult r = Get(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "      [失败] " + c.failure + "\n")) << r.out;
    EXPECT_FALSE(has(r.out, "[1/7]")) << r.out;
  }
  EXPECT_EQ(farm_->ReadLog().size(), 0u);
  EXPECT_EQ(edgefarm::ReadWholeFile(out_), "old");
  EXPECT_FALSE(fs::exists(dir_ + "/new.bin"));
}

// The fastest edge serves changed bytes; the two slower ones agree and win
// the vote. The download begins through the fast edge before their samples
// are in, so its data is dropped once they outvote it, and the file comes
// through them alone and is correct. A text in -ips that is no address is
// named in a warning instead of vanishing.
TEST_F(GetE2E, TheMajorityOfSamplesDecides) {
  Start({"127.0.0.1,fault=flip", "127.0.0.2,delay=60", "127.0.0.3,delay=60"});
  const int64_t size = 10 * kMiB;
  RunResult r = Get({"-o", out_, "-connections", "2", "--ips", "127.0.0.2,127.0.0.3,127.0.0.x", URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string& o = r.out;
  EXPECT_TRUE(has(o, "[1/7] 收集下载域名候选入口\n      [提示] 以下 -ips 条目不是 IP 地址，已忽略：\"127.0.0.x\"\n"))
      << o;
  EXPECT_TRUE(has(o, "[完成] 得到 3 个候选入口\n")) << o;
  EXPECT_TRUE(has(o, "      首选入口：127.0.0.1\n")) << o;
  const size_t outvoted = o.find("[提示] 后续抽样的多数内容与先行下载所用入口不一致：已丢弃先行下载的数据，改由多数一致的入口重新下载\n");
  ASSERT_NE(outvoted, std::string::npos) << o;
  EXPECT_NE(o.find("原因：抽样内容与其他入口不一致", outvoted), std::string::npos) << o;
  EXPECT_TRUE(o.find("首选入口：127.0.0.2", outvoted) != std::string::npos ||
              o.find("首选入口：127.0.0.3", outvoted) != std::string::npos)
      << o;
  EXPECT_FALSE(has(o, "没有多数")) << o;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  // Every chunk after the last one the changed edge sent came from the
  // others, and together they cover the whole file.
  double last_changed = 0;
  for (const json& req : ChunkRequests()) {
    if (req["edge"] == "127.0.0.1") last_changed = std::max(last_changed, req["time"].get<double>());
  }
  int64_t covered = 0;
  for (const json& req : ChunkRequests()) {
    if (req["time"].get<double>() <= last_changed) continue;
    EXPECT_NE(req["edge"], "127.0.0.1") << req.dump();
    covered += req["bytes_sent"].get<int64_t>();
  }
  // The first MiB is the majority's own sample.
  EXPECT_EQ(covered, size - kMiB);
}

// One edge against one: nothing but the pre-screen order decides, and the
// user is told so and pointed to -sha256.
TEST_F(GetE2E, ATieBetweenSamplesIsNamed) {
  // Paced, so the download outlasts the later sample, which the download
  // does not wait for: one sample more could only tie.
  Start({"127.0.0.1,fault=flipat:1000,rate=2000000", "127.0.0.2,delay=60,rate=2000000"});
  RunResult r = Get({"-o", out_, "--ips", "127.0.0.2", URL(6 * kMiB)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "      [提示] 各入口抽样内容不一致且没有多数，暂以预筛最快的入口为准；建议用 -sha256 指定预期值\n"))
      << r.out;
  // Whichever edge the pre-screen ranked first, the file is all of its
  // content: the generated bytes, byte 1000 changed or not.
  const std::string got = edgefarm::ReadWholeFile(out_);
  ASSERT_EQ(static_cast<int64_t>(got.size()), 6 * kMiB);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i != 1000 && got[i] != edgefarm::GenByte(static_cast<int64_t>(i))) FAIL() << "byte " << i;
  }
}

// A ranged run fails on one chunk and keeps its partial and state files;
// then the server stops honouring ranges and the next run succeeds over one
// connection. Nothing of the earlier run may stay beside the output.
TEST_F(GetE2E, SuccessLeavesNothingBesideTheOutput) {
  const int64_t size = 10 * kMiB;
  Start({"127.0.0.1,fault=status:503^4194304"});
  RunResult failed = Get({"-o", out_, URL(size)});
  ASSERT_EQ(failed.exit_code, 1) << failed.out;
  ASSERT_TRUE(fs::exists(out_ + ".part"));
  ASSERT_TRUE(fs::exists(out_ + ".state.json"));
  std::ofstream(out_ + ".state.json.tmp") << "{";

  Start({"127.0.0.1,fault=noranges"});
  RunResult r = Get({"-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "      服务器未启用分片或文件较小，使用单连接下载\n")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  for (const char* side : {".part", ".state.json", ".state.json.tmp"}) {
    EXPECT_FALSE(fs::exists(out_ + side)) << side;
  }
}

// The saved location is the cleaned absolute path.
TEST_F(GetE2E, SavedPathIsClean) {
  Start({"127.0.0.1"});
  fs::create_directories(dir_ + "/sub");
  struct Case {
    std::string output, shown;
  };
  const Case cases[] = {
      {dir_ + "/./a.bin", dir_ + "/a.bin"},
      {dir_ + "/sub/../b.bin", dir_ + "/b.bin"},
      {dir_ + "/sub//./c.bin", dir_ + "/sub/c.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult r = Get({"-o", c.output, URL(2 * kMiB)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  保存位置：" + c.shown + "\n")) << r.out;
    EXPECT_EQ(edgefarm::FileDigest(c.shown), edgefarm::GenDigest(2 * kMiB));
  }
}

// When no candidate passes the pre-screen, each one's reason comes before
// the failure line.
TEST_F(GetE2E, EveryCandidateFailingShowsWhy) {
  farm_ = std::make_unique<FarmProcess>(FarmOptions{.edges = {"127.0.0.1"}, .deploy = false, .name = "other.test"});
  ASSERT_TRUE(farm_->ok()) << farm_->error();
  const std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  const std::string url = "https://localhost:" + std::to_string(farm_->port()) + "/gen/1048576.bin";
  RunResult r = Get({"-o", out_, "--ips", dead, url});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const size_t failure = r.out.find("      [失败] 没有入口通过 HTTPS、证书与 HTTP 连通性校验\n");
  ASSERT_NE(failure, std::string::npos) << r.out;
  for (const std::string& ip : {std::string("127.0.0.1"), dead}) {
    const size_t line = r.out.find("\n      " + ip + "：");
    ASSERT_NE(line, std::string::npos) << ip << " in " << r.out;
    EXPECT_LT(line, failure) << r.out;
    // A reason follows the address.
    const std::string text = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
    EXPECT_GT(text.size(), ("      " + ip + "：").size()) << text;
  }
}

// An edge whose sample ends after the download has begun joins it: the
// download does not wait for it, and once the first edge is full (each edge
// has one limit for all its connections) the late one gets work too.
TEST_F(GetE2E, ALateEdgeThatAgreesJoinsTheDownload) {
  Start({"127.0.0.1,cap=4000000", "127.0.0.2,cap=4000000,delay=150"});
  const int64_t size = 24 * kMiB;
  RunResult r = Get({"--ips", "127.0.0.2", "-connections", "4", "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  // On a machine slow enough, its sample is in before the start: it is then
  // among the edges from the start.
  const size_t joined = r.out.find("      补充抽样：127.0.0.2 内容一致（");
  if (joined != std::string::npos) {
    EXPECT_NE(r.out.find("），加入下载\n", joined), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("[3/7]"), joined) << r.out;
  }
  size_t through_late = 0;
  for (const json& q : ChunkRequests()) through_late += q["edge"] == "127.0.0.2";
  EXPECT_GE(through_late, 1u) << r.out;
}

// Six addresses that take the connection and never answer TLS, among six
// good ones: once the six good ones have passed, the pre-screen waits only a
// short grace for the rest instead of their 5 s handshake limit. The bound
// is generous: without the grace the first sample could not start before
// the handshake limit had passed for the black holes.
TEST_F(GetE2E, BlackHoleEdgesDoNotHoldUpThePreScreen) {
  std::vector<std::string> edges;
  std::string ips;
  for (int i = 1; i <= 12; ++i) {
    edges.push_back("127.0.0." + std::to_string(i) + (i > 6 ? ",fault=silent" : ""));
    if (i > 1) ips += (ips.empty() ? "" : ",") + std::string("127.0.0.") + std::to_string(i);
  }
  Start(edges);
  RunResult r = Get({"--ips", ips, "-o", out_, URL(6 * kMiB)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[完成] 得到 12 个候选入口\n")) << r.out;
  const auto [passed, sampling] = prescreenCounts(r.out);
  EXPECT_GE(sampling, 1) << r.out;
  EXPECT_LE(passed, 6) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(6 * kMiB));
  double last_silent = 0, first_sample = 0;
  for (const json& c : farm_->ReadLog("conn")) {
    if (c.value("silent", false)) last_silent = std::max(last_silent, c["time"].get<double>());
  }
  for (const json& q : farm_->ReadLog("request")) {
    const std::string range = q.value("range", "");
    if (SampleRange(range) && range != "bytes=0-65535" && first_sample == 0) first_sample = q["time"].get<double>();
    std::string edge = q["edge"];
    EXPECT_LE(std::stoi(edge.substr(edge.rfind('.') + 1)), 6) << "no request reaches a black hole: " << q.dump();
  }
  ASSERT_GT(last_silent, 0) << "the black holes were probed";
  ASSERT_GT(first_sample, 0);
  std::printf("first sample %.2f s after the last black hole was reached\n", first_sample - last_silent);
  EXPECT_LT(first_sample - last_silent, 4.0);
}

// A crawling edge beside a fast one: its sample is cut once it is on course
// to take over ten times as long as the fast one's, it is reported as cut,
// and the download goes through the fast edge alone.
TEST_F(GetE2E, HopelessSampleIsCut) {
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    std::string reason;  // how the cut sample's reason goes on
    bool late;           // cut after the download began
    int64_t size;
  };
  const Case cases[] = {
      // The delay ranks the slow edge second, behind the reference; its
      // pre-screen goes at full speed, so it passes within the grace the
      // pre-screen has once the download has begun, and the fast edge is
      // paced so the download outlasts the cut.
      {"behind a good sample", {"127.0.0.1,rate=4000000", "127.0.0.2,rate=30000,delay=300,fault=rate:0^0#1"},
       "，参考入口 ", true, 24 * kMiB},
      // The fast edge answers every request 2 s late: the slow one is
      // judged (a second after it passed its 2.2 s pre-screen) before the
      // fast one's sample is in, so the pre-screen's pace stands in for the
      // reference.
      {"before any good sample", {"127.0.0.1,delay=2000", "127.0.0.2,rate=30000"}, "，按预筛最快的入口估计 ", false,
       8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out_);
    Start(c.edges);
    const int64_t size = c.size;
    RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, URL(size)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (c.late) {
      // The download did not wait for it: the cut comes in a line of its own.
      const size_t cut = r.out.find("      补充抽样：127.0.0.2 未采用：抽样过慢：");
      ASSERT_NE(cut, std::string::npos) << r.out;
      EXPECT_LT(r.out.find("[5/7]"), cut) << r.out;
    } else {
      EXPECT_TRUE(has(r.out, "原因：抽样过慢：")) << r.out;
    }
    EXPECT_TRUE(has(r.out, c.reason)) << r.out;
    EXPECT_TRUE(has(r.out, "[4/7] 读取目标文件大小、版本与分片支持\n      首选入口：127.0.0.1\n")) << r.out;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
    for (const json& q : farm_->ReadLog("request")) {
      if (q["edge"] != "127.0.0.2") continue;
      std::string range = q.value("range", "");
      EXPECT_TRUE(SampleRange(range)) << "only the probes: " << q.dump() << r.out;
      if (range == "bytes=65536-1048575") {
        EXPECT_LT(q["bytes_sent"].get<int64_t>(), 1048576 - 65536) << "the sample was cut";
      }
    }
    EXPECT_FALSE(ChunkRequests().empty());
    for (const json& q : ChunkRequests()) EXPECT_EQ(q["edge"], "127.0.0.1") << q.dump();
  }
}

// The process killed in the middle of a chunked download, then the same
// command again: only the missing chunks are fetched.
TEST_F(GetE2E, KilledAndRunAgainResumes) {
  Start({"127.0.0.1,rate=8000000", "127.0.0.2,rate=8000000"});
  const int64_t size = 32 * kMiB;
  std::vector<std::string> argv = {VELQUIST_EXE, "get", "--ips", "127.0.0.2", "-o", out_, "-connections", "2",
                                   URL(size)};
  for (const std::string& e : Env()) {
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  edgefarm::Child child;
  ASSERT_FALSE(edgefarm::SpawnChild(argv, dir_ + "/first.err", false, false, &child));
  const std::string state = out_ + ".state.json";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int done = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = edgefarm::ReadWholeFile(state);
    json st = json::parse(text, nullptr, false);
    if (!st.is_discarded() && st.contains("done")) {
      done = static_cast<int>(std::count(st["done"].begin(), st["done"].end(), true));
      if (done >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  json st = json::parse(edgefarm::ReadWholeFile(state), nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  std::vector<bool> kept = st["done"].get<std::vector<bool>>();
  const auto resumed = std::count(kept.begin(), kept.end(), true);
  ASSERT_GE(resumed, 2);
  ASSERT_LT(resumed, 8) << "finished before the kill";
  EXPECT_FALSE(fs::exists(out_));
  const std::set<int64_t> first_conns = Connections();

  RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, "-connections", "2", URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "续传数据")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(state));
  ExpectOnlyMissingChunksFetched(first_conns, kept);
}


// The console as a person reads it, without what changes from run to run:
// the progress line's drawings, and every figure (times, speeds, digits of
// addresses and paths).
std::string Shape(const std::string& out) {
  std::string lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    if (line.rfind("      [", 0) != 0 || line.find("] ") == std::string::npos || line.find('%') == std::string::npos) {
      lines += std::regex_replace(line, std::regex("[0-9][0-9.]*"), "N") + "\n";
    }
    at = end + 1;
  }
  return lines;
}

// What a script reads: -json's object (on standard output with "-", the
// console then on standard error), -quiet's summary box alone, and the
// hints that name a failure's cause. Without these options the console says
// what it always said.
TEST_F(GetE2E, ScriptsReadTheOutcome) {
  Start({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  const int64_t size = 9 * kMiB;
  const std::string report = dir_ + "/report.json";
  auto readJSON = [](const std::string& path) { return json::parse(edgefarm::ReadWholeFile(path), nullptr, false); };

  // A plain run, then the same with -json FILE: the console is the same
  // (one edge, so no late sample's line comes at a time of its own).
  RunResult plain = Get({"-o", out_, URL(size)});
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  RunResult filed = Get({"-json", report, "-force", "-o", out_, URL(size)});
  ASSERT_EQ(filed.exit_code, 0) << filed.out;
  EXPECT_EQ(Shape(filed.out), Shape(plain.out));
  EXPECT_EQ(readJSON(report)["ok"], true);

  RunResult three = Get({"-json", report, "-force", "--ips", "127.0.0.2,127.0.0.3", "-o", out_, URL(size)});
  ASSERT_EQ(three.exit_code, 0) << three.out;
  json j = readJSON(report);
  ASSERT_TRUE(j.is_object()) << edgefarm::ReadWholeFile(report);
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["path"], fs::absolute(out_).lexically_normal().string());
  EXPECT_EQ(j["size"], size);
  EXPECT_EQ(j["sha256"], edgefarm::GenDigest(size));
  EXPECT_TRUE(j["expected_sha256"].is_null());
  EXPECT_EQ(j["ranged"], true);
  EXPECT_EQ(j["chunk_size"], 4 * kMiB);
  ASSERT_EQ(j["edges"].size(), 3u) << j.dump(2);
  int64_t bytes = 0;
  for (const json& e : j["edges"]) {
    EXPECT_EQ(e["sample"], "agreed") << e.dump();
    bytes += e["bytes"].get<int64_t>();
  }
  // Every byte of the file came from some edge, and little came twice.
  EXPECT_GE(bytes, size);
  EXPECT_LE(bytes, size + 4 * kMiB);
  EXPECT_EQ(j["edges"][0]["source"], "当前解析");
  EXPECT_EQ(j["edges"][1]["source"], "用户指定");
  EXPECT_FALSE(fs::exists(report + ".tmp"));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string error;  // the failure line's text (its start); empty: success
    std::string shown;  // a console line that must be there (quiet: all of standard output)
  };
  const std::string wrong(64, '0');
  const Case cases[] = {
      {"wrong digest", {"-json", "-", "-force", "-sha256", wrong, "-o", out_, URL(size)}, 1,
       "最终 SHA-256 不一致：得到 " + edgefarm::GenDigest(size) + "，预期 " + wrong, "      计算最终文件 SHA-256\n"},
      {"every edge 404", {"-json", "-", "--ips", "127.0.0.2", "-o", dir_ + "/none.bin", farm_->URL("/nope")}, 1,
       "没有入口通过 HTTPS、证书与 HTTP 连通性校验",
       "      [提示] 所有候选入口都返回 HTTP 404，请检查下载地址\n      [失败] 没有入口通过"},
      {"dead address, quiet", {"-quiet", "-json", "-", "-o", dir_ + "/none.bin",
                               "https://localhost:" + std::to_string(edgefarm::FreeLoopbackPort()) + "/f.bin"},
       1, "没有入口通过 HTTPS、证书与 HTTP 连通性校验", ""},
      {"quiet success", {"-quiet", "-force", "-o", out_, URL(size)}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Get(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const bool quiet = std::find(c.args.begin(), c.args.end(), "-quiet") != c.args.end();
    const bool piped = std::find(c.args.begin(), c.args.end(), "-") != c.args.end();
    // With -json - every console line is on standard error, the object
    // alone on standard output.
    const std::string& console = piped ? r.err : r.out;
    if (piped) {
      j = json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.out;
      EXPECT_EQ(j["ok"], c.error.empty());
      EXPECT_EQ(j["error"].is_null(), c.error.empty());
      if (!c.error.empty()) {
        EXPECT_EQ(j["error"].get<std::string>().rfind(c.error, 0), 0u) << j["error"];
      }
      EXPECT_EQ(j["url"], c.args.back());
      EXPECT_EQ(j["path"].is_null(), c.exit_code != 0);
    }
    if (quiet) {
      EXPECT_EQ(console.find('\r'), std::string::npos) << console;
      if (c.error.empty()) {
        EXPECT_EQ(console.rfind("\n+--", 0), 0u) << "the summary box alone: " << console;
      } else {
        EXPECT_EQ(console.rfind("      [失败] " + c.error, 0), 0u) << console;
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
      }
      EXPECT_FALSE(has(console, "[1/7]"));
      if (c.error.empty()) {
        EXPECT_TRUE(has(console, "  SHA-256：" + edgefarm::GenDigest(size) + "\n")) << console;
      }
    } else {
      EXPECT_TRUE(has(console, c.shown)) << console;
      EXPECT_TRUE(has(console, "      [失败] " + c.error)) << console;
    }
  }

  // A cleartext URL is named as such before anything is sent.
  RunResult clear = Get({"-o", dir_ + "/clear.bin", "http://localhost:" + std::to_string(farm_->port()) + "/gen/10.bin"});
  EXPECT_TRUE(has(clear.out, "      [提示] 下载地址为明文 HTTP，传输中的内容不受保护；建议使用 HTTPS 或 -sha256\n[1/7] "))
      << clear.out;
}

// Edge lists as users keep them: a file with comments, and a CIDR block,
// both counted as the user's; a list that cannot be read stops the command
// before anything is sent.
TEST_F(GetE2E, AddressListsFromFilesAndBlocks) {
  Start({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  const int64_t size = 2 * kMiB;
  const std::string list = dir_ + "/edges.txt";
  std::ofstream(list) << "# edges that served us well\r\n127.0.0.2   # the second\r\n\r\n127.0.0.3;127.0.0.2\n";
  const std::string report = dir_ + "/report.json";
  auto sources = [&] {
    std::map<std::string, std::string> out;
    json j = json::parse(edgefarm::ReadWholeFile(report), nullptr, false);
    for (const json& e : j["edges"]) out[e["ip"]] = e["source"];
    return out;
  };
  RunResult r = Get({"-json", report, "-ips", "@" + list, "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "      [完成] 得到 3 个候选入口\n")) << r.out;
  EXPECT_EQ(sources(), (std::map<std::string, std::string>{
                           {"127.0.0.1", "当前解析"}, {"127.0.0.2", "用户指定"}, {"127.0.0.3", "用户指定"}}));

  // 127.0.0.0/30 holds four addresses, all of them tried; .0 answers
  // nothing, and the DNS answer keeps its own label.
  r = Get({"-json", report, "-force", "-ips", "127.0.0.0/30", "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "不是 IP 地址")) << r.out;
  EXPECT_EQ(sources(), (std::map<std::string, std::string>{{"127.0.0.0", "用户指定"},
                                                           {"127.0.0.1", "当前解析"},
                                                           {"127.0.0.2", "用户指定"},
                                                           {"127.0.0.3", "用户指定"}}));
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));

  const size_t requests = farm_->ReadLog().size();
  r = Get({"-ips", "127.0.0.2,@" + dir_ + "/missing.txt", "-o", dir_ + "/new.bin", URL(size)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.out, "      [失败] 无法读取地址列表文件 \"" + dir_ + "/missing.txt\"（需为 1 MiB 以内的普通文件）\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "[1/7]")) << r.out;
  EXPECT_EQ(farm_->ReadLog().size(), requests) << "nothing sent";
  EXPECT_FALSE(fs::exists(dir_ + "/new.bin.lock"));
}

// An environment variable is no way to have the TLS secrets written out:
// SSLKEYLOGFILE is ignored, the command line being the only configuration.
TEST_F(GetE2E, NoTLSKeyLogFromTheEnvironment) {
  Start({"127.0.0.1"});
  const std::string keys = dir_ + "/keys.log";
  std::vector<std::string> env = Env();
  env.push_back("SSLKEYLOGFILE=" + keys);
  RunResult r = RunProgram(VELQUIST_EXE, {"get", "-o", out_, URL(3 * kMiB)}, env, false, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(3 * kMiB));
  EXPECT_FALSE(fs::exists(keys)) << edgefarm::ReadWholeFile(keys);
}

// The fastest edge (the DNS answer) tags the file otherwise than the two
// others: its validators are in the minority, so it serves no chunk, and
// the honest majority is not held to its tag.
TEST_F(GetE2E, TheMajoritysValidatorsAreTheFiles) {
  Start({"127.0.0.1,etag=v:evil", "127.0.0.2,rate=20000000", "127.0.0.3,rate=20000000"});
  const int64_t size = 12 * kMiB;
  RunResult r = Get({"--ips", "127.0.0.2,127.0.0.3", "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  // Whether the others' samples are in before the download starts or only
  // outvote it later, what .1 sent is not kept: the file is fetched from
  // the two once their validators win.
  EXPECT_TRUE(has(r.out, "1 个入口报告的文件大小或版本标识（ETag、Last-Modified）与多数入口不同，不参与下载：127.0.0.1\n"))
      << r.out;
  // The two's requests cover every byte past the sample.
  std::vector<json> honest;
  for (const json& req : ChunkRequests()) {
    if (req["edge"] != "127.0.0.1" && req.value("bytes_sent", 0) > 0) honest.push_back(req);
  }
  EXPECT_EQ(edgefarm::AskedSpans(honest), (std::vector<std::pair<int64_t, int64_t>>{{kMiB, size}})) << r.out;
}

}  // namespace
}  // namespace velquist
