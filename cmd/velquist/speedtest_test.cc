#include "cmd/velquist/speedtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace velquist::cli {
namespace {

using probe::Candidate;
using probe::Result;

Result Passing(const std::string& ip, double speed) {
  Result r;
  r.IP = ip;
  r.HashOK = true;
  r.BytesPerSec = speed;
  return r;
}

TEST(ConservativeResult, KeepsTheLowerPassedRoundOrTheFirstFailure) {
  Result one = Passing("1.1.1.1", 30e6), two = Passing("1.1.1.1", 25e6);
  one.CacheStatus = "round-one";
  two.CacheStatus = "round-two";
  two.Headers["Server"] = {"two"};

  Result s = conservativeResult(one, two);
  EXPECT_TRUE(s.Err.ok());
  EXPECT_EQ(s.BytesPerSec, 25e6);
  EXPECT_EQ(s.CacheStatus, "round-two");
  EXPECT_EQ(s.Headers.at("Server").front(), "two");

  // Equal speeds keep round one.
  Result tie = Passing("1.1.1.1", 30e6);
  EXPECT_EQ(conservativeResult(one, tie).CacheStatus, "round-one");

  Result bad_one = one;
  bad_one.HashOK = false;
  bad_one.Err = Error::New("分段 3 重试 2 次后仍失败：完整性失败");
  s = conservativeResult(bad_one, two);
  EXPECT_EQ(s.Err.message(), "第一轮未通过：分段 3 重试 2 次后仍失败：完整性失败");
  EXPECT_EQ(s.CacheStatus, "round-one");  // the failed round's fields stay
  // The cause is carried as text only.
  EXPECT_FALSE(s.Err.Is(bad_one.Err));

  Result no_hash = one;
  no_hash.HashOK = false;
  EXPECT_EQ(conservativeResult(no_hash, two).Err.message(), "第一轮未通过：SHA-256 校验未通过");

  Result bad_two = two;
  bad_two.Err = Error::New("返回 HTTP 404");
  s = conservativeResult(one, bad_two);
  EXPECT_EQ(s.Err.message(), "第二轮未通过：返回 HTTP 404");
  EXPECT_EQ(s.CacheStatus, "round-two");

  // Round one's failure wins even when round two failed too.
  EXPECT_EQ(conservativeResult(no_hash, bad_two).Err.message(), "第一轮未通过：SHA-256 校验未通过");
}

TEST(CandidateOrders, JoinReverseAndShuffle) {
  std::vector<Candidate> two = {{"1.1.1.1", "当前解析"}, {"2.2.2.2", "用户指定"}};
  EXPECT_EQ(candidateOrder(two), "1.1.1.1 → 2.2.2.2");
  EXPECT_EQ(candidateOrder({two[0]}), "1.1.1.1");
  EXPECT_EQ(candidateOrder({}), "");
  EXPECT_EQ(reversedOrder(two), (std::vector<Candidate>{two[1], two[0]}));

  EXPECT_EQ(randomizedOrder({two[0]}), std::vector<Candidate>{two[0]});
  // Both orders of two candidates come up, and the argument is never changed.
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 2; i++) {
    std::vector<Candidate> copy = two;
    std::vector<Candidate> shuffled = randomizedOrder(copy);
    EXPECT_EQ(copy, two);
    ASSERT_EQ(shuffled.size(), 2u);
    seen.insert(candidateOrder(shuffled));
  }
  EXPECT_EQ(seen.size(), 2u);

  // A shuffle is a permutation.
  std::vector<Candidate> many;
  for (int i = 0; i < 8; i++) many.push_back({"10.0.0." + std::to_string(i), "用户指定"});
  std::vector<Candidate> shuffled = randomizedOrder(many);
  std::multiset<std::string> a, b;
  for (const auto& c : many) a.insert(c.IP);
  for (const auto& c : shuffled) b.insert(c.IP);
  EXPECT_EQ(a, b);
}

TEST(FindResult, FirstMatchOrAnEmptyResultWithTheIP) {
  std::vector<Result> rs = {Passing("1.1.1.1", 1), Passing("2.2.2.2", 2), Passing("2.2.2.2", 3)};
  EXPECT_EQ(findResult(rs, "2.2.2.2").BytesPerSec, 2);
  Result none = findResult(rs, "3.3.3.3");
  EXPECT_EQ(none.IP, "3.3.3.3");
  EXPECT_FALSE(none.HashOK);
  EXPECT_EQ(none.BytesPerSec, 0);
  EXPECT_TRUE(none.Err.ok());
}

// Results land at their candidates' positions whatever order the probes
// finish in, and no more probes run at once than asked for.
TEST(PreflightCandidates, ResultsInCandidateOrderWithBoundedWorkers) {
  struct Case {
    int candidates, workers, want_parallel;
  } cases[] = {{3, 8, 3}, {5, 0, 1}, {5, -2, 1}, {10, 8, 8}, {0, 8, 0}};
  for (const auto& c : cases) {
    std::vector<Candidate> cands;
    for (int i = 0; i < c.candidates; i++) cands.push_back({"10.0.0." + std::to_string(i), "用户指定"});
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, peak = 0;
    std::atomic<int> calls{0};
    auto fake = [&](const Context&, const std::string& url, const std::string& ip, const std::string& source) {
      calls++;
      {
        std::unique_lock<std::mutex> l(mu);
        peak = std::max(peak, ++running);
        cv.notify_all();
        // Hold each probe until as many as expected run together (or a
        // while passes), so a worker-count bug shows as a wrong peak.
        cv.wait_for(l, std::chrono::milliseconds(200), [&] { return running >= c.want_parallel; });
      }
      // Later candidates finish first.
      int index = std::stoi(ip.substr(ip.rfind('.') + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (c.candidates - index)));
      {
        std::lock_guard<std::mutex> l(mu);
        running--;
      }
      Result r;
      r.IP = ip;
      r.Source = source;
      r.Protocol = url;
      return r;
    };
    std::vector<Result> results = preflightCandidates(Context(), "https://site/x", cands, c.workers, fake);
    ASSERT_EQ(results.size(), cands.size());
    for (size_t i = 0; i < cands.size(); i++) {
      EXPECT_EQ(results[i].IP, cands[i].IP);
      EXPECT_EQ(results[i].Protocol, "https://site/x");
    }
    EXPECT_EQ(calls.load(), c.candidates);
    EXPECT_EQ(peak, c.want_parallel) << c.candidates << " candidates, " << c.workers << " workers";
  }
}

TEST(BaselineProgress, SpeedCountsFromTheFirstReport) {
  std::string out;
  ui::Console console([&](std::string_view s) { out += s; });
  probe::ProgressFunc fn = baselineProgress(console, "127.0.0.9");
  // The first report starts the clock, so its elapsed time is floored at
  // 1 ms: 1 MiB in the first report shows as 1000 MiB/s.
  fn(1048576, 8388608);
  EXPECT_NE(out.find("1000.00 MiB/s"), std::string::npos) << out;
  EXPECT_NE(out.find("127.0.0.9"), std::string::npos);
}

}  // namespace
}  // namespace velquist::cli
