/*
 * Checks the pure helpers that order candidates and choose between round results, using hand-built
 * values, so no network or console is involved. Results start out as passed ones and single fields
 * are then changed, which ties each expected outcome to one cause. Batches and orders are compared
 * by IP or by joined text, while round choices are recognised by a marker in the cache status. The
 * tests share no state, and the shuffle test alone depends on chance.
 */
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

// Err keeps its default, which is ok. HashOK has to be set as well, because conservativeResult
// treats a result without it as failed even when Err is ok.
Result Passing(const std::string& ip, double speed) {
  Result r;
  r.IP = ip;
  r.HashOK = true;
  r.BytesPerSec = speed;
  return r;
}

TEST(FirstBatch, TheTopTwoButACutEdgeFarBehindTheFirst) {
  auto cut = [](Result r) {
    r.Cut = true;
    return r;
  };
  // Each list is given best first, the order firstBatch expects. With a first speed of 10 the
  // limit for a cut second edge is 5: 5 is admitted, 4.9 is not. The refused place stays empty, so
  // "c" does not move up although it was not cut. A cut on the first edge itself has no effect,
  // and an uncut second edge gets in even at 1 against 100.
  struct {
    const char* name;
    std::vector<Result> valid;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"one", {Passing("a", 10)}, {"a"}},
      {"the top two, whatever their speeds", {Passing("a", 100), Passing("b", 1), Passing("c", 1)}, {"a", "b"}},
      {"a cut edge at half the first's speed", {Passing("a", 10), cut(Passing("b", 5))}, {"a", "b"}},
      {"a cut edge under half of it", {Passing("a", 10), cut(Passing("b", 4.9)), Passing("c", 4)}, {"a"}},
      {"every edge cut and close", {cut(Passing("a", 10)), cut(Passing("b", 8))}, {"a", "b"}},
      {"a cut edge first", {cut(Passing("a", 10)), Passing("b", 1)}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Candidate& b : firstBatch(c.valid)) got.push_back(b.IP);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConservativeResult, KeepsTheLowerPassedRoundOrTheFirstFailure) {
  Result one = Passing("1.1.1.1", 30e6), two = Passing("1.1.1.1", 25e6);
  one.CacheStatus = "round-one";
  two.CacheStatus = "round-two";
  two.Headers["Server"] = {"two"};

  // 25e6 is below 30e6, so round two is returned whole, with its cache status and headers, not
  // just its speed.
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

  // Err is still ok here, so the message comes from the missing hash pass alone.
  Result no_hash = one;
  no_hash.HashOK = false;
  EXPECT_EQ(conservativeResult(no_hash, two).Err.message(), "第一轮未通过：SHA-256 校验未通过");

  // HashOK stays true in this copy, which shows that an error by itself fails a round.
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
  // The loop ends once both orders were seen. With a fair shuffle, 200 draws all giving the same
  // order has a chance of 2^-199, so a failure points to the shuffle and not to bad luck.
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
  // Multisets ignore order but count repeats, so a lost or a doubled IP both show up.
  std::multiset<std::string> a, b;
  for (const auto& c : many) a.insert(c.IP);
  for (const auto& c : shuffled) b.insert(c.IP);
  EXPECT_EQ(a, b);
}

TEST(FindResult, FirstMatchOrAnEmptyResultWithTheIP) {
  // The repeated IP carries speeds 2 and 3, so expecting 2 rules out a search that returns the
  // last or the fastest match.
  std::vector<Result> rs = {Passing("1.1.1.1", 1), Passing("2.2.2.2", 2), Passing("2.2.2.2", 3)};
  EXPECT_EQ(findResult(rs, "2.2.2.2").BytesPerSec, 2);
  // A miss has an ok Err, so callers can't detect it by the error; HashOK is false and the speed
  // is 0.
  Result none = findResult(rs, "3.3.3.3");
  EXPECT_EQ(none.IP, "3.3.3.3");
  EXPECT_FALSE(none.HashOK);
  EXPECT_EQ(none.BytesPerSec, 0);
  EXPECT_TRUE(none.Err.ok());
}

}  // namespace
}  // namespace velquist::cli
