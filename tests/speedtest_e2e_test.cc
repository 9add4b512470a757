// End-to-end runs of the velquist executable's speed test against a local
// edge farm that plays the CDN for the site "localhost" (which resolves to
// 127.0.0.1 offline).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ui/console.h"
#include "tests/run_program.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist {
namespace {

using edgefarm::FarmOptions;
using edgefarm::FarmProcess;

// A farm fault is tied to the path after its '@'. An edge that spoils only a 32m part still passes
// the baseline on the 8m file and fails later, in the concurrent rounds, so the choice of path
// decides the stage a test reaches.
constexpr const char* kTestFile = "/files/speed-test-8m-v1.bin";
constexpr const char* kSegment3 = "/files/speed-test-32m-v2-part-03.bin";
constexpr const char* kSegment5 = "/files/speed-test-32m-v2-part-05.bin";

// Gives each test its own cache directory, which the program under test uses for its history.
// Without that, edges remembered by one test would turn up as candidates in another.
class SpeedTestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned error converts to true on failure, so false here means that the directory was
    // made.
    ASSERT_FALSE(edgefarm::MakeTempDir("velquist-e2e-cache-", &cache_dir_));
  }
  void TearDown() override {
    if (!cache_dir_.empty()) std::system(("rm -rf '" + cache_dir_ + "'").c_str());
  }

  // Runs the "test" command against the farm. `pause` does two things together: it leaves out
  // --no-pause and has RunProgram answer the prompt. Doing only the first would give the program
  // an empty standard input at the prompt.
  RunResult Test(const FarmProcess& farm, const std::vector<std::string>& extra_args, bool pause = false) {
    std::vector<std::string> args = {"test"};
    if (!pause) args.push_back("--no-pause");
    args.push_back("--base-url");
    args.push_back(farm.BaseURL());
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return RunProgram(VELQUIST_EXE, args, Env(farm), pause);
  }

  // Makes the program accept the farm's own CA and keeps its files in the temporary directory.
  // These entries win over inherited variables of the same name, so the developer's real cache is
  // not touched.
  std::vector<std::string> Env(const FarmProcess& farm) const {
    return {"SSL_CERT_FILE=" + farm.ca_file(), "SSL_CERT_DIR=", "XDG_CACHE_HOME=" + cache_dir_,
            "HOME=" + cache_dir_};
  }

  // Parses without exceptions: a missing, empty or broken file gives a discarded value, for which
  // is_object() is false. Callers must check that before they index into it.
  nlohmann::json History() const {
    std::ifstream f(cache_dir_ + "/velquist/history.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }

  std::string cache_dir_;
};

// Each search starts at the previous hit, so a stage printed too early counts as missing. For
// `last` below 9 the next stage must be absent: with 3, "[4/9] " may not appear. A failed ASSERT
// leaves only this function, and the calling test goes on.
void ExpectStagesInOrder(const std::string& out, int last) {
  size_t at = 0;
  for (int i = 1; i <= last; i++) {
    size_t p = out.find("[" + std::to_string(i) + "/9] ", at);
    ASSERT_NE(p, std::string::npos) << "stage " << i << " missing\n" << out;
    at = p;
  }
  if (last < 9) {
    EXPECT_EQ(out.find("[" + std::to_string(last + 1) + "/9] "), std::string::npos) << out;
  }
}

// The size check comes first because the unsigned subtraction would wrap for a tail longer than
// the text.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Counts matches that do not overlap, as the search resumes after each hit. `what` must not be
// empty, or the position would never advance.
int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

// The fastest edge is recommended, the stable speeds are remembered, and the
// next run brings the remembered edges back as history candidates.
TEST_F(SpeedTestE2E, RecommendsTheFastestEdgeAndRemembersIt) {
  FarmProcess farm({.edges = {
                        "127.0.0.1,rate=2097152,delay=150,cache=MISS",  // what DNS gives: slow
                        "127.0.0.2,cache=HIT",                          // fast
                        "127.0.0.3,rate=4194304,delay=20,cache=HIT",    // medium
                        std::string("127.0.0.4,cache=HIT,fault=flip@") + kTestFile,
                    }});
  ASSERT_TRUE(farm.ok()) << farm.error();
  std::string dead = edgefarm::DeadEdgeAddress(farm.port());

  // The list mixes a comma, a semicolon and a full-width comma on purpose: all three must separate
  // addresses for the count of 4 to come out.
  RunResult r = Test(farm, {"--ips", "127.0.0.2,127.0.0.3;127.0.0.4，" + dead});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectStagesInOrder(r.out, 9);
  EXPECT_NE(r.out.find("      用户指定       4 个\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      通过：4，淘汰：1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      [完成] 选出 4 个入口进入单连接实速测试\n"), std::string::npos);
  EXPECT_NE(r.out.find("      [失败] SHA-256 不一致\n"), std::string::npos);
  EXPECT_NE(r.out.find("      推荐入口保守成绩对应轮次的实测响应 Header：\n"), std::string::npos);
  EXPECT_NE(r.out.find("      [完成] 有效入口两轮均通过 SHA-256；已按较低轮速度保存历史\n"), std::string::npos);
  EXPECT_NE(r.out.find("  推荐入口：127.0.0.2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  完整性：两轮共 16 个分段 SHA-256 全部通过\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(r.out, "  完整性：两轮共 16 个分段 SHA-256 全部通过\n\n")) << r.out;
  EXPECT_EQ(r.out.find("按回车键关闭窗口"), std::string::npos);  // --no-pause

  // The history holds the two deep-tested edges, fastest first, with the
  // stable (lower-round) speed that the summary shows.
  nlohmann::json h = History();
  ASSERT_TRUE(h.is_object()) << "history missing or broken";
  ASSERT_TRUE(h.contains("localhost"));
  const auto& entries = h["localhost"];
  ASSERT_EQ(entries.size(), 2u) << h.dump();
  EXPECT_EQ(entries[0]["ip"], "127.0.0.2");
  EXPECT_EQ(entries[1]["ip"], "127.0.0.3");
  // The history holds a raw number and the summary a rounded text, so the number goes through the
  // same formatter before the two are compared.
  double stable = entries[0]["bytes_per_second"].get<double>();
  EXPECT_NE(r.out.find("  稳定并发速度：" + ui::FormatBytes(stable) + "/s（取较低轮，4 路）\n"), std::string::npos)
      << r.out;

  // The next run tries the remembered edges again, labelled as history.
  RunResult again = Test(farm, {});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("      历史可用       2 个\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("用户指定"), std::string::npos);
  EXPECT_NE(again.out.find("  推荐入口：127.0.0.2\n"), std::string::npos) << again.out;
}

// A route too slow for 8 MiB in 30 s: the baseline is judged on the bytes
// that came, checked against the test file, and the run goes on to a
// recommendation instead of telling the user that no edge works.
TEST_F(SpeedTestE2E, ABaselineCutAtItsLimitIsMeasuredNotFailed) {
  FarmProcess farm({.edges = {std::string("127.0.0.1,cache=HIT,fault=rate:131072@") + kTestFile}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectStagesInOrder(r.out, 9);
  EXPECT_NE(r.out.find("/s，30 秒时限截止，已收到的 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 校验一致\n      [提示] 1 个入口未能在 30 秒内下完 8 MiB：其速度按时限内收到的部分计算\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("文件完整"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  推荐入口：127.0.0.1\n"), std::string::npos) << r.out;
}

TEST_F(SpeedTestE2E, NoEdgePassesThePreScreen) {
  // The only served edge answers 404 for the test file and the other address is dead, so no
  // candidate is left after stage 3.
  FarmProcess farm({.edges = {std::string("127.0.0.1,fault=status:404@") + kTestFile}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {"--ips", edgefarm::DeadEdgeAddress(farm.port())});
  EXPECT_EQ(r.exit_code, 1);
  ExpectStagesInOrder(r.out, 3);
  EXPECT_TRUE(EndsWith(r.out, "[3/9] 并发执行低流量连通性预筛\n      [失败] 没有入口通过 HTTPS、证书与 HTTP 连通性校验\n"))
      << r.out;
}

TEST_F(SpeedTestE2E, EveryBaselineFailsWithTheTablePrinted) {
  std::string flip = std::string(",fault=flip@") + kTestFile;
  FarmProcess farm({.edges = {"127.0.0.1" + flip, "127.0.0.2" + flip}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {"--ips", "127.0.0.2"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectStagesInOrder(r.out, 4);
  // One failure line per edge comes from the progress output, and one reason line per edge, with
  // deeper indentation, from the table. The table must therefore appear even though no edge
  // passed.
  EXPECT_EQ(Count(r.out, "      [失败] SHA-256 不一致\n"), 2) << r.out;
  EXPECT_EQ(Count(r.out, "          原因：SHA-256 不一致\n"), 2) << r.out;
  EXPECT_NE(r.out.find("      测试结果\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(r.out, "      [失败] 没有入口通过下载和 SHA-256 校验\n")) << r.out;
}

TEST_F(SpeedTestE2E, NoEdgePassesBothRoundsAndNothingToBackfill) {
  // Both edges serve the 8m file intact and spoil one 32m part, so they pass the baseline and fail
  // in the concurrent rounds.
  std::string flip = std::string(",fault=flip@") + kSegment3;
  FarmProcess farm({.edges = {"127.0.0.1" + flip, "127.0.0.2" + flip}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {"--ips", "127.0.0.2", "--connections", "2"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectStagesInOrder(r.out, 8);
  EXPECT_NE(r.out.find("      [提示] 预热未完成，将继续用两轮保守成绩消除顺序影响：分段 3 重试 2 次后仍失败："),
            std::string::npos)
      << r.out;
  // Two edges with one line each per round: the second round still runs for an edge after its
  // first has failed.
  EXPECT_EQ(Count(r.out, "第 1 轮正在测试"), 2);
  EXPECT_EQ(Count(r.out, "第 2 轮正在测试"), 2);
  EXPECT_NE(r.out.find("      单连接与两轮并发分段对比\n"), std::string::npos);
  // Both edges were already in the first deep-test batch, so there is none left to try as a
  // backfill.
  EXPECT_EQ(r.out.find("补位"), std::string::npos);
  EXPECT_TRUE(EndsWith(r.out, "      [失败] 没有入口同时通过两轮并发分段完整性校验\n")) << r.out;
  // Nothing passed, so nothing was remembered.
  EXPECT_FALSE(History().is_object());
}

TEST_F(SpeedTestE2E, BackfillStopsAtTheFirstEdgePassingBothRounds) {
  // DNS's 127.0.0.1 is dead here: the farm does not serve it.
  std::string flip = std::string(",fault=flip@") + kSegment5;
  FarmProcess farm({.edges = {"127.0.0.2" + flip, "127.0.0.3" + flip, "127.0.0.4,rate=4194304",
                              "127.0.0.5,rate=2097152"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {"--ips", "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectStagesInOrder(r.out, 9);
  EXPECT_NE(r.out.find("      [提示] 首批深测入口均未同时通过两轮，启动单连接入围入口补位\n"), std::string::npos);
  EXPECT_NE(r.out.find("      补位入口：127.0.0.4；仍执行两轮，任一轮失败即继续下一个\n"), std::string::npos);
  EXPECT_NE(r.out.find("      [完成] 补位入口两轮均通过，停止扩大测试流量\n"), std::string::npos);
  EXPECT_EQ(r.out.find("补位入口：127.0.0.5"), std::string::npos);
  EXPECT_NE(r.out.find("  推荐入口：127.0.0.4\n"), std::string::npos) << r.out;
  // Three benchmark rows: the two first-batch edges and the backfill.
  EXPECT_EQ(Count(r.out, "          缓存：第一轮 "), 3) << r.out;
}

// Started without arguments (as by a double click), the program tests the
// default site and waits for Enter before it exits.
TEST_F(SpeedTestE2E, StartWithoutArgumentsTestsTheDefaultSiteAndWaitsForEnter) {
  // The port is fixed at build time because this run passes no --base-url: the farm has to listen
  // where the program's default site points.
  FarmProcess farm({.edges = {"127.0.0.1,cache=HIT"}, .port = VELQUIST_LOCALSITE_PORT});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = RunProgram(VELQUIST_LOCALSITE_EXE, {}, Env(farm), /*answer_prompt=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Shows that the program was really waiting, and did not just print the prompt and exit.
  EXPECT_TRUE(r.prompt_seen_while_running);
  EXPECT_NE(r.out.find("      测试站点：" + farm.BaseURL() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      并发分段：4 路连接，32 MiB 固定内容\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(r.out, "  完整性：两轮共 16 个分段 SHA-256 全部通过\n\n按回车键关闭窗口……\n")) << r.out;
}

// The outcome for a script: -json's object on standard output (the console
// then on standard error, the prompt too), -csv's table for a spreadsheet
// with the recommended edge on its first row, and -quiet's summary box alone.
TEST_F(SpeedTestE2E, ScriptsReadTheOutcome) {
  FarmProcess farm({.edges = {"127.0.0.1,rate=4194304,cache=MISS", "127.0.0.2,cache=HIT",
                              std::string("127.0.0.3,fault=status:404@") + kTestFile}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const std::string csv_path = cache_dir_ + "/table.csv";
  // Without --no-pause, and standard input at its end: the prompt shows and
  // the run goes on at once.
  RunResult r = RunProgram(VELQUIST_EXE, {"test", "--base-url", farm.BaseURL(), "-json", "-", "-csv", csv_path, "--ips",
                                          "127.0.0.2,127.0.0.3"},
                           Env(farm), false, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["recommended"], "127.0.0.2");
  ExpectStagesInOrder(r.err, 9);
  EXPECT_NE(r.err.find("  推荐入口：127.0.0.2\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("按回车键关闭窗口……\n"), std::string::npos) << "the prompt with the console";
  ASSERT_EQ(j["candidates"].size(), 3u) << j.dump(2);
  for (const auto& c : j["candidates"]) {
    SCOPED_TRACE(c.dump());
    if (c["ip"] == "127.0.0.3") {
      EXPECT_EQ(c["dropped_at"], "prescreen");
      EXPECT_EQ(c["prescreen_status"], 404);
      EXPECT_TRUE(c["single_bytes_per_second"].is_null());
    } else {
      EXPECT_TRUE(c["dropped_at"].is_null());
      EXPECT_GT(c["single_bytes_per_second"].get<double>(), 0);
      EXPECT_GT(c["stable_bytes_per_second"].get<double>(), 0);
      EXPECT_EQ(c["cache_total"], 8);
      EXPECT_EQ(c["cache_hits"], c["ip"] == "127.0.0.2" ? 8 : 0);
    }
  }
  const std::string csv = edgefarm::ReadWholeFile(csv_path);
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF序,入口地址,来源,首包,单连接,第一轮,第二轮,稳定值,提升,状态\r\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("\r\n1,127.0.0.2,用户指定,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n2,127.0.0.1,当前解析,"), std::string::npos) << csv;
  EXPECT_EQ(Count(csv, "\r\n"), 3) << csv;

  RunResult quiet = Test(farm, {"-quiet", "--ips", "127.0.0.2"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.rfind("\n+--", 0), 0u) << "the summary box alone: " << quiet.out;
  EXPECT_EQ(quiet.out.find('\r'), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("  推荐入口：127.0.0.2\n"), std::string::npos) << quiet.out;
}

// Every edge gives the same status: the hint names it before the failure,
// and a quiet run shows the failure line alone while its report says why.
TEST_F(SpeedTestE2E, AFailureNamesItsCause) {
  FarmProcess farm({.edges = {std::string("127.0.0.1,fault=status:404@") + kTestFile,
                              std::string("127.0.0.2,fault=status:404@") + kTestFile}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = Test(farm, {"--ips", "127.0.0.2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(EndsWith(r.out, "      [提示] 所有候选入口都返回 HTTP 404，请检查下载地址\n"
                              "      [失败] 没有入口通过 HTTPS、证书与 HTTP 连通性校验\n"))
      << r.out;

  const std::string report = cache_dir_ + "/report.json";
  RunResult quiet = Test(farm, {"-quiet", "-json", report, "--ips", "127.0.0.2"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.out, "      [失败] 没有入口通过 HTTPS、证书与 HTTP 连通性校验\n");
  const nlohmann::json j = nlohmann::json::parse(edgefarm::ReadWholeFile(report), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "没有入口通过 HTTPS、证书与 HTTP 连通性校验");
  EXPECT_TRUE(j["recommended"].is_null());
  EXPECT_EQ(j["candidates"][1]["reason"], "连通性检查返回 HTTP 404");
}

// With a report to write, an interrupt ends the test, not the process: the
// report says how far it got, and the exit status says it was interrupted.
TEST_F(SpeedTestE2E, AnInterruptedTestStillReports) {
  FarmProcess farm({.edges = {"127.0.0.1,rate=262144"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const std::string report = cache_dir_ + "/report.json";
  bool sent = false;
  RunResult r = RunProgram(VELQUIST_EXE, {"test", "--no-pause", "--base-url", farm.BaseURL(), "-json", report},
                           Env(farm), false, std::chrono::seconds(120), [&](int pid, const std::string& out) {
                             if (!sent && out.find("正在测试 1/1") != std::string::npos) {
                               ::kill(pid, SIGINT);
                               sent = true;
                             }
                           });
  ASSERT_TRUE(sent) << r.out;
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "      [失败] 测试已中断\n")) << r.out;
  const nlohmann::json j = nlohmann::json::parse(edgefarm::ReadWholeFile(report), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "测试已中断");
  ASSERT_EQ(j["candidates"].size(), 1u);
  EXPECT_FALSE(j["candidates"][0]["first_byte_ms"].is_null()) << "its pre-screen was done";
}

}  // namespace
}  // namespace velquist
