#include "cmd/velquist/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/velquist/sampling.h"

namespace velquist::cli {
namespace {

using nlohmann::json;
using probe::Result;

Result measured(const std::string& ip, double speed, Error err = Error()) {
  Result r;
  r.IP = ip;
  r.Source = "用户指定";
  r.BytesPerSec = speed;
  r.HashOK = !err;
  r.Err = err;
  r.TTFB = std::chrono::milliseconds(12);
  r.StatusCode = 206;
  return r;
}

// One candidate for every place a test can leave off, and one that won.
testReport fiveCandidates() {
  testReport t;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) t.candidates.push_back({ip, "用户指定"});
  t.health = {measured("10.0.0.1", 0), measured("10.0.0.2", 0), measured("10.0.0.3", 0), measured("10.0.0.4", 0),
              measured("10.0.0.5", 0, Error::New("连通性检查返回 HTTP 404"))};
  t.health[4].StatusCode = 404;
  t.finalists = {t.health[0], t.health[1], t.health[2]};
  t.baselines = {measured("10.0.0.1", 4e6), measured("10.0.0.2", 3e6), measured("10.0.0.3", 0, Error::New("SHA-256 不一致"))};
  t.baselines[0].Cut = true;
  Result one = measured("10.0.0.1", 9e6), two = measured("10.0.0.1", 8e6);
  two.CacheHits = 6;
  two.CacheTotal = 8;
  Result bad = measured("10.0.0.2", 0, Error::New("第一轮未通过：超时"));
  // Listed in the order the rounds ran, the failed one first.
  t.benchmarks = {{{"10.0.0.2", "用户指定"}, t.health[1], t.baselines[1], bad, measured("10.0.0.2", 7e6), bad},
                  {{"10.0.0.1", "用户指定"}, t.health[0], t.baselines[0], one, two, two}};
  t.recommended = "10.0.0.1";
  return t;
}

TEST(ReportTest, TestJSONSaysWhereEachCandidateLeft) {
  const json j = json::parse(testJSON(fiveCandidates(), Error(), 12.34567));
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 12.346);
  EXPECT_EQ(j["recommended"], "10.0.0.1");
  const json& c = j["candidates"];
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0]["ip"], "10.0.0.1");
  EXPECT_EQ(c[0]["source"], "用户指定");
  EXPECT_DOUBLE_EQ(c[0]["first_byte_ms"].get<double>(), 12.0);
  EXPECT_EQ(c[0]["single_bytes_per_second"], 4000000);
  EXPECT_EQ(c[0]["single_cut"], true);
  EXPECT_EQ(c[0]["round_one_bytes_per_second"], 9000000);
  EXPECT_EQ(c[0]["stable_bytes_per_second"], 8000000);
  EXPECT_EQ(c[0]["cache_hits"], 6);
  EXPECT_EQ(c[0]["cache_total"], 8);
  EXPECT_TRUE(c[0]["dropped_at"].is_null());
  // dropped_at and reason, one candidate per stage.
  const std::vector<std::pair<std::string, std::string>> left = {
      {"rounds", "第一轮未通过：超时"},
      {"baseline", "SHA-256 不一致"},
      {"prescreen", "预筛通过，但未进入前 3 个入围入口"},
      {"prescreen", "连通性检查返回 HTTP 404"},
  };
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(c[i + 1]["dropped_at"], left[i].first) << i;
    EXPECT_EQ(c[i + 1]["reason"], left[i].second) << i;
  }
  EXPECT_TRUE(c[1]["round_one_bytes_per_second"].is_null()) << "a failed round has no speed";
  EXPECT_EQ(c[1]["round_two_bytes_per_second"], 7000000);
  EXPECT_TRUE(c[1]["stable_bytes_per_second"].is_null());
  EXPECT_EQ(c[4]["prescreen_status"], 404);
  EXPECT_TRUE(c[3]["single_bytes_per_second"].is_null());
}

TEST(ReportTest, TestJSONOfARunThatFailedEarly) {
  testReport t;
  t.candidates = {{"10.0.0.9", "当前解析"}};
  const json j = json::parse(testJSON(t, Error::New("测试已中断"), 0.5));
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "测试已中断");
  EXPECT_TRUE(j["recommended"].is_null());
  EXPECT_TRUE(j["candidates"][0]["dropped_at"].is_null()) << "not reached is not dropped";
  EXPECT_TRUE(j["candidates"][0]["first_byte_ms"].is_null());
}

TEST(ReportTest, CSVIsTheTableBestFirstWithEveryFinalist) {
  const std::string csv = finalistsCSV(fiveCandidates());
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u) << "a byte-order mark for the spreadsheet";
  std::vector<std::string> lines;
  for (size_t at = 3; at < csv.size();) {
    size_t end = csv.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
    lines.push_back(csv.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "序,入口地址,来源,首包,单连接,第一轮,第二轮,稳定值,提升,状态");
  EXPECT_EQ(lines[1], "1,10.0.0.1,用户指定,12ms,3.81 MiB/s,8.58 MiB/s,7.63 MiB/s,7.63 MiB/s,+100%,通过");
  EXPECT_EQ(lines[2], "2,10.0.0.2,用户指定,12ms,2.86 MiB/s,0 B/s,6.68 MiB/s,0 B/s,--,失败");
  EXPECT_EQ(lines[3], "3,10.0.0.3,用户指定,12ms,0 B/s,--,--,--,--,失败");
}

TEST(ReportTest, GetJSONCountsEachEdgeOnce) {
  getReport g;
  g.url = "https://user:secret@example.com/f.bin";
  g.candidates({{"10.0.0.1", "当前解析"}, {"10.0.0.2", "用户指定"}, {"10.0.0.3", "用户指定"}});
  Result agreed = measured("10.0.0.1", 1e6), against = measured("10.0.0.2", 1e6, Error::New(kSampleDisagrees));
  agreed.Bytes = 1 << 20;
  against.Bytes = 1 << 20;
  g.sampled(agreed, sampleVerdict(agreed));
  g.sampled(against, sampleVerdict(against));
  g.delivered("10.0.0.1", 100);
  g.delivered("10.0.0.1", 23);
  g.delivered("续传数据", 0);
  json j = json::parse(getJSON(g, Error::New("下载已中断"), 1));
  EXPECT_EQ(j["url"], "https://user:***@example.com/f.bin");
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(j["path"].is_null()) << "nothing placed";
  EXPECT_TRUE(j["expected_sha256"].is_null());
  ASSERT_EQ(j["edges"].size(), 3u);
  EXPECT_EQ(j["edges"][0], json({{"ip", "10.0.0.1"}, {"source", "当前解析"}, {"sample", "agreed"}, {"bytes", 1048699}}));
  EXPECT_EQ(j["edges"][1]["sample"], "disagreed");
  EXPECT_EQ(j["edges"][2]["sample"], "not sampled");
  EXPECT_EQ(j["edges"][2]["bytes"], 0);
  // A later vote changes the verdict, not the count.
  g.judged("10.0.0.1", "disagreed");
  g.done = true;
  g.size = 5;
  j = json::parse(getJSON(g, Error(), 1));
  EXPECT_EQ(j["edges"][0]["sample"], "disagreed");
  EXPECT_EQ(j["edges"][0]["bytes"], 1048699);
  EXPECT_EQ(j["size"], 5);
  EXPECT_EQ(sampleVerdict(measured("x", 0, Error::New("抽样过慢"))), "failed");
}

}  // namespace
}  // namespace velquist::cli
