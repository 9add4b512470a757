// End-to-end runs of `velquist get` against a local edge farm that plays the
// CDN for "localhost" (127.0.0.1 by DNS; other edges come through --ips).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
  RunResult Get(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"get"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(VELQUIST_EXE, all, Env(), false);
  }
  // Chunk requests (not the metadata probe, health probe or samples).
  std::vector<json> ChunkRequests() const {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      std::string range = r.value("range", "");
      if (!range.empty() && range != "bytes=0-0" && range != "bytes=0-65535" && range != "bytes=0-1048575") {
        out.push_back(r);
      }
    }
    return out;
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
  EXPECT_TRUE(has(o, "[完成] 2 个通过，取前 2 个执行目标文件 Range 抽样\n")) << o;
  EXPECT_TRUE(has(o, "      正在抽样：127.0.0.1\n")) << o;
  EXPECT_TRUE(has(o, "原因：抽样内容与其他入口不一致")) << o;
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
  EXPECT_EQ(ChunkRequests().size(), 10u);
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
      {"00ff", 1, "[失败] 最终 SHA-256 不一致：得到 " + edgefarm::GenDigest(size) + "，预期 00ff\n"},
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

// Without usable range samples every candidate goes to the downloader in
// collection order (DNS first), and ranges ignored mean one connection.
TEST_F(GetE2E, NoGoodSampleFallsBackToEveryCandidate) {
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    int64_t size;
    std::string mode_line;
  };
  const Case cases[] = {
      {"ranges ignored", {"127.0.0.1,fault=noranges", "127.0.0.2,fault=noranges"}, 10 * kMiB,
       "      服务器未启用分片或文件较小，使用单连接下载\n"},
      {"a target under 1 MiB", {"127.0.0.1", "127.0.0.2"}, 700000, "      服务器未启用分片或文件较小，使用单连接下载\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out_);
    Start(c.edges);
    RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, URL(c.size)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "[提示] 目标不支持 Range 抽样，将按解析顺序尝试单连接下载\n")) << r.out;
    EXPECT_TRUE(has(r.out, "      首选入口：127.0.0.1\n")) << r.out;
    EXPECT_TRUE(has(r.out, c.mode_line)) << r.out;
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(c.size));
    farm_.reset();
  }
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
  EXPECT_TRUE(has(r.out, "[完成] 10 个通过，取前 6 个执行目标文件 Range 抽样\n")) << r.out;
  int samples = 0;
  for (size_t p = r.out.find("正在抽样："); p != std::string::npos; p = r.out.find("正在抽样：", p + 1)) ++samples;
  EXPECT_EQ(samples, 6);
  EXPECT_TRUE(has(r.out, "  下载策略：2 路连接，分片 4.00 MiB\n")) << r.out;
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
  EXPECT_TRUE(has(r.out, "[完成] 6 个通过，取前 6 个执行目标文件 Range 抽样\n")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(6 * kMiB));
  double last_silent = 0, first_sample = 0;
  for (const json& c : farm_->ReadLog("conn")) {
    if (c.value("silent", false)) last_silent = std::max(last_silent, c["time"].get<double>());
  }
  for (const json& q : farm_->ReadLog("request")) {
    if (q.value("range", "") == "bytes=0-1048575" && first_sample == 0) first_sample = q["time"].get<double>();
    std::string edge = q["edge"];
    EXPECT_LE(std::stoi(edge.substr(edge.rfind('.') + 1)), 6) << "no request reaches a black hole: " << q.dump();
  }
  ASSERT_GT(last_silent, 0) << "the black holes were probed";
  ASSERT_GT(first_sample, 0);
  std::printf("first sample %.2f s after the last black hole was reached\n", first_sample - last_silent);
  EXPECT_LT(first_sample - last_silent, 4.0);
}

// A 30 KB/s edge behind a fast one: its sample is cut once it is on course
// to take over ten times as long as the fast one's, it is reported as cut,
// and the download goes through the fast edge alone.
TEST_F(GetE2E, HopelessSampleIsCut) {
  // The delay ranks the slow edge second, behind the reference.
  Start({"127.0.0.1", "127.0.0.2,rate=30000,delay=300"});
  const int64_t size = 8 * kMiB;
  RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_LT(r.out.find("      正在抽样：127.0.0.1\n"), r.out.find("      正在抽样：127.0.0.2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "原因：抽样过慢：")) << r.out;
  EXPECT_TRUE(has(r.out, "[4/7] 读取目标文件大小、版本与分片支持\n      首选入口：127.0.0.1\n")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  for (const json& q : farm_->ReadLog("request")) {
    if (q["edge"] != "127.0.0.2") continue;
    std::string range = q.value("range", "");
    EXPECT_TRUE(range == "bytes=0-65535" || range == "bytes=0-1048575") << "only the probes: " << q.dump();
    if (range == "bytes=0-1048575") EXPECT_LT(q["bytes_sent"].get<int64_t>(), 1048576) << "the sample was cut";
  }
  EXPECT_FALSE(ChunkRequests().empty());
  for (const json& q : ChunkRequests()) EXPECT_EQ(q["edge"], "127.0.0.1") << q.dump();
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
  std::set<int64_t> first_conns;
  for (const json& c : farm_->ReadLog("conn")) first_conns.insert(c["conn"].get<int64_t>());

  RunResult r = Get({"--ips", "127.0.0.2", "-o", out_, "-connections", "2", URL(size)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "续传数据")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(size));
  EXPECT_FALSE(fs::exists(out_ + ".part"));
  EXPECT_FALSE(fs::exists(state));
  std::vector<std::string> fetched, missing;
  for (const json& req : ChunkRequests()) {
    if (!first_conns.count(req["conn"].get<int64_t>())) fetched.push_back(req["range"]);
  }
  for (int64_t i = 0; i < 8; ++i) {
    if (!kept[static_cast<size_t>(i)]) missing.push_back(Sprintf("bytes=%d-%d", i * 4 * kMiB, (i + 1) * 4 * kMiB - 1));
  }
  std::sort(fetched.begin(), fetched.end());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(fetched, missing);
}

}  // namespace
}  // namespace velquist
