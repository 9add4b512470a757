// The samples of `get` against the edge farm: side by side, a start that
// does not wait for late edges, and a vote that late samples still decide.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/velquist/sampling.h"
#include "internal/probe/probes.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::cli {
namespace {

using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using probe::Result;

std::vector<Result> healthOf(const std::vector<std::string>& ips) {
  std::vector<Result> out;
  for (const std::string& ip : ips) {
    Result r;
    r.IP = ip;
    r.Source = "用户指定";
    out.push_back(r);
  }
  return out;
}

struct lateReport {
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> ips;
  size_t stopped = 0;
};

TEST(SampleRoundTest, StartsWithoutLateEdgesAndLetsThemDecide) {
  // Which samples are in at the start depends on the machine's pace; what
  // holds either way: the content of `winner` wins, the watcher hears of a
  // change exactly when the leader at the start lost, and every sample that
  // ended after the start is reported once.
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    std::string winner;
  };
  const Case cases[] = {
      {"equal edges",
       {"127.0.0.1,rate=10485760", "127.0.0.2,rate=10485760", "127.0.0.3,rate=10485760"}, "127.0.0.1"},
      {"a late pair against the fast edge",
       {"127.0.0.1,fault=flipat:1000", "127.0.0.2,delay=300", "127.0.0.3,delay=300"}, "127.0.0.2"},
      {"a late edge that agrees", {"127.0.0.1", "127.0.0.2,delay=300"}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FarmProcess farm(FarmOptions{.edges = c.edges, .deploy = false});
    ASSERT_TRUE(farm.ok()) << farm.error();
    edgefarm::SetTrustedCA(farm.ca_file());
    std::vector<std::string> ips;
    for (const std::string& e : c.edges) ips.push_back(e.substr(0, e.find(',')));
    ui::Console console([](std::string_view) {});
    Context ctx = WithCancel(Context());

    sampleRound round(ctx, console, farm.URL("/gen/8388608.bin"));
    for (const Result& h : healthOf(ips)) round.Add(h);
    round.Close(ips, std::nullopt);
    const sampleVote early = round.WaitForStart();
    ASSERT_GE(early.samples.size(), 1u);
    ASSERT_GE(early.tally.leader, 0);
    std::atomic<int> changed{0};
    lateReport report;
    const bool watched = !early.tally.settled;
    if (watched) {
      round.WatchLeader(early.tally, [&] { ++changed; });
      round.OnLateSettle([&](const sampleTally&, const std::vector<Result>& late, size_t stopped) {
        std::lock_guard<std::mutex> l(report.mu);
        ++report.calls;
        for (const Result& r : late) report.ips.push_back(r.IP);
        report.stopped = stopped;
      });
    }
    const sampleVote v = round.WaitSettled();
    EXPECT_TRUE(v.tally.settled);
    EXPECT_FALSE(v.tally.tie);
    ASSERT_EQ(v.samples.size(), ips.size());
    for (const Result& r : v.samples) {
      if (r.IP == c.winner) {
        EXPECT_TRUE(probe::digestEqual(v.tally.digest, r.Digest)) << r.IP;
      }
    }
    EXPECT_EQ(changed.load(), watched && !sameLeader(early.tally, v.tally) ? 1 : 0);
    std::lock_guard<std::mutex> l(report.mu);
    EXPECT_EQ(report.calls, watched ? 1 : 0);
    if (watched) {
      EXPECT_EQ(report.ips.size() + early.samples.size(), ips.size());
    }
    EXPECT_EQ(report.stopped, 0u);
  }
}

// Once the vote is settled and the download has begun, the samples still
// running are stopped at once rather than run out.
TEST(SampleRoundTest, SamplesThatCannotMatterAreStopped) {
  FarmProcess farm(FarmOptions{.edges = {"127.0.0.1", "127.0.0.2", "127.0.0.3,rate=100000"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  edgefarm::SetTrustedCA(farm.ca_file());
  ui::Console console([](std::string_view) {});
  sampleRound round(WithCancel(Context()), console, farm.URL("/gen/8388608.bin"));
  for (const Result& h : healthOf({"127.0.0.1", "127.0.0.2", "127.0.0.3"})) round.Add(h);
  round.Close({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, std::nullopt);
  // On a busy machine the second fast sample may come in after the start:
  // either way the two fast ones settle the vote and the slow one is stopped.
  std::vector<Result> early = round.WaitForStart().samples;
  EXPECT_GE(early.size(), 1u);
  EXPECT_LE(early.size(), 2u);
  const sampleVote v = round.WaitSettled();
  EXPECT_TRUE(v.tally.settled);
  EXPECT_EQ(v.samples.size(), 2u);
  // The farm logs a request when its answer ends: the slow sample (over ten
  // seconds at its rate) ends within moments, while the round still exists,
  // and well before it could be cut as hopeless (a second in).
  bool ended = false;
  for (int i = 0; i < 12 && !ended; ++i) {
    for (const nlohmann::json& q : farm.ReadLog("request")) {
      if (q["edge"] != "127.0.0.3" || q.value("range", "") != "bytes=0-1048575") continue;
      ended = true;
      EXPECT_LT(q["bytes_sent"].get<int64_t>(), 1048576) << q.dump();
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
}

// Samples may start in any order (as candidates pass the pre-screen), but
// the order given to Close, the pre-screen's rank, breaks a tie; nothing is
// settled before Close, however many samples have ended.
TEST(SampleRoundTest, TheRankGivenAtCloseBreaksATie) {
  FarmProcess farm(FarmOptions{.edges = {"127.0.0.1", "127.0.0.2,fault=flip"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  edgefarm::SetTrustedCA(farm.ca_file());
  ui::Console console([](std::string_view) {});
  sampleRound round(WithCancel(Context()), console, farm.URL("/gen/8388608.bin"));
  for (const Result& h : healthOf({"127.0.0.2", "127.0.0.1"})) round.Add(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(round.Settled());
  round.Close({"127.0.0.1", "127.0.0.2"}, std::nullopt);
  round.WaitForStart();
  const sampleVote v = round.WaitSettled();
  ASSERT_EQ(v.samples.size(), 2u);
  EXPECT_EQ(v.samples[0].IP, "127.0.0.1");
  EXPECT_TRUE(v.tally.settled);
  EXPECT_TRUE(v.tally.tie);
  EXPECT_EQ(v.tally.digest, v.samples[0].Digest);
  EXPECT_NE(v.tally.digest, v.samples[1].Digest);
}

}  // namespace
}  // namespace velquist::cli
