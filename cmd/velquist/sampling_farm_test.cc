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
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    size_t atStart;      // samples ended when the download may begin
    bool outvoted;       // the late samples overturn the early leader
    size_t late;         // samples reported after the start
  };
  const Case cases[] = {
      // Paced, so that their samples take long enough (0.1 s) for the
      // grace to outlast the jitter of three starts.
      {"equal edges all join",
       {"127.0.0.1,rate=10485760", "127.0.0.2,rate=10485760", "127.0.0.3,rate=10485760"}, 3, false, 0},
      {"a late pair outvotes the fast edge",
       {"127.0.0.1,fault=flip", "127.0.0.2,delay=300", "127.0.0.3,delay=300"}, 1, true, 2},
      {"a late edge that agrees", {"127.0.0.1", "127.0.0.2,delay=300"}, 1, false, 1},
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
    std::vector<Result> early = round.WaitForStart().samples;
    ASSERT_EQ(early.size(), c.atStart);
    ASSERT_FALSE(early[0].Err) << early[0].Err.message();
    const std::string leader = early[0].Digest;
    std::atomic<int> changed{0};
    lateReport report;
    if (early.size() < ips.size()) {
      round.WatchLeader(leader, [&] { ++changed; });
      round.OnLateSettle([&](const sampleTally&, const std::vector<Result>& late, size_t stopped) {
        std::lock_guard<std::mutex> l(report.mu);
        ++report.calls;
        for (const Result& r : late) report.ips.push_back(r.IP);
        report.stopped = stopped;
      });
    }
    const sampleVote v = round.WaitSettled();
    const sampleTally& tally = v.tally;
    EXPECT_TRUE(tally.settled);
    EXPECT_FALSE(tally.tie);
    EXPECT_EQ(probe::digestEqual(tally.digest, leader), !c.outvoted);
    EXPECT_EQ(changed.load(), c.outvoted ? 1 : 0);
    std::lock_guard<std::mutex> l(report.mu);
    EXPECT_EQ(report.calls, c.late > 0 ? 1 : 0);
    EXPECT_EQ(report.ips.size(), c.late);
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
  std::vector<Result> early = round.WaitForStart().samples;
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0].IP, "127.0.0.1");
  const sampleTally tally = round.WaitSettled().tally;
  EXPECT_TRUE(tally.settled);
  EXPECT_TRUE(tally.tie);
  EXPECT_EQ(tally.digest, early[0].Digest);
  EXPECT_NE(tally.digest, early[1].Digest);
}

}  // namespace
}  // namespace velquist::cli
