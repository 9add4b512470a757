/*
 * Checks the exact console output of the result tables, the cache summary and the header listing.
 * A Recorder stands in for the terminal and keeps each write as its own string, so the tests pin
 * down where one write ends as well as what it says. Small builders fill in the probe structures,
 * and the expected rules and headings are built once and shared. Splitting or merging writes in
 * the console code therefore breaks these tests even if the visible text stays the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/console.h"

namespace velquist::ui {
namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1048576;

std::string Sp(size_t n) { return std::string(n, ' '); }

// The sink captures this, so a Recorder must stay in place and outlive the Console that uses it.
// The tests get this by declaring it first, as locals are destroyed in reverse order.
struct Recorder {
  std::vector<std::string> writes;
  Sink sink() {
    // Builds an owned string from the view, so the record does not depend on the writer's buffer
    // after the call.
    return [this](std::string_view s) { writes.emplace_back(s); };
  }
};

probe::Result Res(std::string ip, Duration ttfb, double speed, Error err = Error()) {
  probe::Result r;
  r.IP = std::move(ip);
  r.TTFB = ttfb;
  r.BytesPerSec = speed;
  r.Err = std::move(err);
  return r;
}

const std::string kIPv6Full = "2606:4700:1111:2222:3333:4444:5555:6666";  // 39 characters

const std::string kResultsRule = Sp(6) + std::string(64, '-') + "\n";
// Padding counts characters, not terminal columns: four characters in a 39-wide field leave 35
// spaces, two in an 8-wide field leave 6, and two in a 10-wide field leave 8.
const std::string kResultsHead =
    "      序   入口地址" + Sp(35) + " " + Sp(6) + "首包" + " " + Sp(8) + "速度" + " 状态\n";

const std::string kBenchRule = Sp(6) + std::string(112, '-') + "\n";
// Same counting with the narrower address column: 24 - 4 = 20 spaces, and 11 - 3 = 8 before each
// three-character speed heading.
const std::string kBenchHead = "      序   入口地址" + Sp(20) + " " + Sp(6) + "首包" + " " + Sp(8) + "单连接" + " " +
                               Sp(8) + "第一轮" + " " + Sp(8) + "第二轮" + " " + Sp(8) + "稳定值" + " " + Sp(6) +
                               "提升" + " 状态\n";

// Row two fills the address column exactly and has a reason line below it. Row three adds a zone
// suffix, making 44 characters, which are cut to 38 plus an ellipsis; its zero duration shows as
// "--".
TEST(ResultsTableTest, RowsReasonsAndShortening) {
  // The expected rows rely on this length: one character more and row two would be shortened as
  // well.
  ASSERT_EQ(kIPv6Full.size(), 39u);
  Recorder rec;
  Console c(rec.sink());
  c.Results({
      Res("104.16.1.1", 183ms, 1.5 * kMiB),
      Res(kIPv6Full, 2410ms, 512, Error::New("连接被重置")),
      Res(kIPv6Full + "%eth0", 0ns, 0),
  });
  std::vector<std::string> want = {
      "\n",
      "      测试结果\n",
      kResultsRule,
      kResultsHead,
      kResultsRule,
      "      1   104.16.1.1" + Sp(29) + "    183ms 1.50 MiB/s 通过\n",
      "      2   " + kIPv6Full + "    2.41s    512 B/s 失败\n",
      "          原因：连接被重置\n",
      "      3   2606:4700:1111:2222:3333:4444:5555:666…       --      0 B/s 通过\n",
      kResultsRule,
  };
  EXPECT_EQ(rec.writes, want);
}

// With a progress line open, two newlines are expected: one ends that line, the other is the
// table's own leading blank line. With no rows, the closing rule directly follows the one under
// the heading.
TEST(ResultsTableTest, EmptyListAndOpenProgress) {
  Recorder rec;
  Console c(rec.sink());
  c.Progress(1, 2, "a", 0);
  c.Results({});
  // The progress drawing is not under test, so its text is taken from the record itself; only its
  // place as the first write matters.
  std::vector<std::string> want = {rec.writes[0], "\n",        "\n",         "      测试结果\n",
                                   kResultsRule,  kResultsHead, kResultsRule, kResultsRule};
  EXPECT_EQ(rec.writes, want);
}

probe::Benchmark Bench(std::string ip, probe::Result single, probe::Result one, probe::Result two,
                       probe::Result stable) {
  probe::Benchmark b;
  // The table prints only the address of the candidate, so the source is just a filler value.
  b.Candidate = {std::move(ip), probe::kSourceDNS};
  b.Single = std::move(single);
  b.RoundOne = std::move(one);
  b.RoundTwo = std::move(two);
  b.Stable = std::move(stable);
  return b;
}

// Leaves the duration at zero, so a benchmark whose single result is built this way would show
// "--" for it.
probe::Result Speed(double bps, Error err = Error()) { return Res("", 0ns, bps, std::move(err)); }

// Takes counts and status independently, so that a row can make them disagree, such as 6 of 8 hits
// beside "MISS".
probe::Result Cached(double bps, int hits, int total, std::string status, Error err = Error()) {
  probe::Result r = Speed(bps, std::move(err));
  r.CacheHits = hits;
  r.CacheTotal = total;
  r.CacheStatus = std::move(status);
  return r;
}

TEST(BenchmarksTableTest, GainStatusCacheAndErrors) {
  Recorder rec;
  Console c(rec.sink());
  c.Benchmarks({
      // +35%
      Bench("104.16.1.1", Res("", 95ms, 10 * kMiB), Cached(14 * kMiB, 6, 8, "MISS"), Cached(13.5 * kMiB, 8, 8, ""),
            Speed(13.5 * kMiB)),
      // equal speeds, round two failed: still passed
      Bench(kIPv6Full, Res("", 1500ms, 2 * kMiB), Cached(3 * kMiB, 1, 1, "HIT"),
            Cached(0, 0, 0, "  ", Error::New("分段 3 校验失败")), Speed(2 * kMiB)),
      // 0.1% slower
      Bench("172.64.0.9", Res("", 300ms, 10 * kMiB), Speed(0.999 * 10 * kMiB), Speed(10 * kMiB),
            Speed(0.999 * 10 * kMiB)),
      // single failed: no gain, and its own error line before round one's
      Bench("198.41.200.1", Res("", 0ns, 0, Error::New("证书无效")), Speed(0, Error::New("连接超时")), Speed(0),
            Speed(0, Error::New("没有有效轮次"))),
      // stable failed with speeds above zero: no gain, failed, no line of its own
      Bench("1.1.1.1", Res("", 0ns, kMiB), Speed(kMiB), Speed(kMiB), Speed(2 * kMiB, Error::New("结果不稳定"))),
  });
  // "0 B/s" is five characters, right-aligned in an 11-wide speed column, hence six spaces.
  const std::string zero = Sp(6) + "0 B/s";
  std::vector<std::string> want = {
      "\n",
      "      单连接与两轮并发分段对比\n",
      kBenchRule,
      kBenchHead,
      kBenchRule,
      "      1   104.16.1.1" + Sp(14) +
          "     95ms 10.00 MiB/s 14.00 MiB/s 13.50 MiB/s 13.50 MiB/s     +35% 通过\n",
      "          缓存：第一轮 HIT 6/8；第二轮 HIT 8/8\n",
      "      2   2606:4700:1111:2222:333…    1.50s  2.00 MiB/s  3.00 MiB/s " + zero +
          "  2.00 MiB/s      +0% 通过\n",
      "          缓存：第一轮 HIT；第二轮 --\n",
      "          第二轮：分段 3 校验失败\n",
      "      3   172.64.0.9" + Sp(14) + "    300ms 10.00 MiB/s  9.99 MiB/s 10.00 MiB/s  9.99 MiB/s      -0% 通过\n",
      "          缓存：第一轮 --；第二轮 --\n",
      "      4   198.41.200.1" + Sp(12) + "       -- " + zero + " " + zero + " " + zero + " " + zero +
          "       -- 失败\n",
      "          缓存：第一轮 --；第二轮 --\n",
      "          单连接：证书无效\n",
      "          第一轮：连接超时\n",
      "      5   1.1.1.1" + Sp(17) + "       --  1.00 MiB/s  1.00 MiB/s  1.00 MiB/s  2.00 MiB/s       -- 失败\n",
      "          缓存：第一轮 --；第二轮 --\n",
      kBenchRule,
  };
  // Stops on a length mismatch before the loop indexes both lists; comparing write by write then
  // names the one that differs.
  ASSERT_EQ(rec.writes.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(rec.writes[i], want[i]) << "write " << i;
}

// No progress line was opened here, so the output starts with a single newline.
TEST(BenchmarksTableTest, EmptyList) {
  Recorder rec;
  Console c(rec.sink());
  c.Benchmarks({});
  std::vector<std::string> want = {"\n", "      单连接与两轮并发分段对比\n", kBenchRule, kBenchHead, kBenchRule, kBenchRule};
  EXPECT_EQ(rec.writes, want);
}

// The boundary lies between one and two requests: a total of 2 prints counts even with no hits,
// while a total of 1 falls back to the status text.
TEST(CacheSummaryTest, Rules) {
  struct Case {
    int hits, total;
    std::string status, want;
  } cases[] = {
      {6, 8, "MISS", "HIT 6/8"},   // counts win over the status text
      {0, 2, "", "HIT 0/2"},
      {1, 1, "HIT", "HIT"},        // a single request shows its status
      {0, 0, " MISS ", " MISS "},  // kept as it is, not trimmed
      {0, 0, "", "--"},
      {0, 1, " \t", "--"},
      {0, 0, "\u3000", "--"},      // Unicode white space is blank too
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status + "/" + std::to_string(tc.total));
    probe::Result r;
    r.CacheHits = tc.hits;
    r.CacheTotal = tc.total;
    r.CacheStatus = tc.status;
    EXPECT_EQ(CacheSummary(r), tc.want);
  }
}

TEST(HeadersTest, FieldsSortedByBytesAndValuesJoined) {
  Recorder rec;
  Console c(rec.sink());
  probe::Result r;
  r.Protocol = "HTTP/2.0";
  r.StatusCode = 206;
  r.CacheStatus = "HIT";
  // Listed out of order on purpose for the check: uppercase letters have lower byte values than
  // lowercase ones, so "alt-svc" comes last, after "Vary".
  r.Headers = {
      {"Server", {"cloudflare"}},
      {"Cf-Cache-Status", {"HIT"}},
      {"Vary", {"a", "b"}},
      {"alt-svc", {"h3=\":443\""}},
  };
  c.Headers(r);
  std::vector<std::string> want = {
      "      HTTP 协议：HTTP/2.0，状态码：206，缓存：HIT\n",
      "      Cf-Cache-Status: HIT\n",
      "      Server: cloudflare\n",
      "      Vary: a, b\n",
      "      alt-svc: h3=\":443\"\n",
  };
  EXPECT_EQ(rec.writes, want);
}

// The header listing is the server's text: what a terminal would act on
// (escape sequences, carriage returns, bidi overrides) shows escaped.
TEST(HeadersTest, AServersControlCharactersReachTheTerminalEscaped) {
  Recorder rec;
  Console c(rec.sink());
  probe::Result r;
  r.Protocol = "HTTP/1.1";
  r.StatusCode = 206;
  r.CacheStatus = "HIT\x1b[2J";
  r.Headers = {{"X-Evil\r", {"\x1b]0;title\x07", "ok"}}};
  c.Headers(r);
  // A text that needs escaping is shown in quotes as a whole, while the plain protocol stays bare.
  // The second header value, "ok", ends up inside the same quotes because the values are joined
  // first.
  std::vector<std::string> want = {
      "      HTTP 协议：HTTP/1.1，状态码：206，缓存：\"HIT\\x1b[2J\"\n",
      "      \"X-Evil\\r\": \"\\x1b]0;title\\a, ok\"\n",
  };
  EXPECT_EQ(rec.writes, want);
}

// Unlike the tables, the listing has no leading blank line, so the one newline after the progress
// drawing is what ends that line. The status code is left unset and prints as 0.
TEST(HeadersTest, NoFieldsAndBlankProtocol) {
  Recorder rec;
  Console c(rec.sink());
  c.Progress(1, 2, "a", 0);
  probe::Result r;
  r.Protocol = " \t";
  r.CacheHits = 2;
  r.CacheTotal = 8;
  c.Headers(r);
  std::vector<std::string> want = {
      rec.writes[0],
      "\n",
      "      HTTP 协议：--，状态码：0，缓存：HIT 2/8\n",
      "      （响应未提供可显示的 Header）\n",
  };
  EXPECT_EQ(rec.writes, want);
}

}  // namespace
}  // namespace velquist::ui
