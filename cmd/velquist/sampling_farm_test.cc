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

// What OnLate passed on: each sample's address and whether it agreed.
struct lateReport {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> ended;

  std::function<void(const Result&, bool, bool)> sink() {
    return [this](const Result& r, bool agrees, bool) {
      std::lock_guard<std::mutex> l(mu);
      ended.emplace_back(r.IP, agrees);
    };
  }
  // Waits (a bounded while) until `n` samples were passed on.
  size_t waitFor(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (ended.size() >= n) return ended.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> l(mu);
    return ended.size();
  }
};

TEST(SampleRoundTest, StartsWithoutLateEdgesAndLetsThemDecide) {
  // Which samples are in at the start depends on the machine's pace; what
  // holds either way: the content of `winner` wins, the watcher hears of a
  // change exactly when the leader at the start lost, and every sample that
  // ended after the start is passed on once, agreeing exactly when it holds
  // the winner's content.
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

    lateReport report;
    sampleRound round(ctx, console, farm.URL("/gen/8388608.bin"));
    for (const Result& h : healthOf(ips)) EXPECT_TRUE(round.Add(h));
    round.Close();
    const sampleVote early = round.WaitForStart();
    ASSERT_GE(early.samples.size(), 1u);
    ASSERT_GE(early.tally.leader, 0);
    std::atomic<int> changed{0};
    const bool watched = !early.tally.settled;
    if (watched) round.WatchLeader(early.tally, [&] { ++changed; });
    round.OnLate(report.sink());
    const sampleVote v = round.WaitSettled();
    EXPECT_TRUE(v.tally.settled);
    EXPECT_FALSE(v.tally.tie);
    EXPECT_EQ(changed.load(), watched && !sameLeader(early.tally, v.tally) ? 1 : 0);
    // Samples go on after the vote is settled: every one ends and is told.
    EXPECT_EQ(report.waitFor(ips.size() - early.samples.size()), ips.size() - early.samples.size());
    const sampleVote all = round.WaitSettled();
    ASSERT_EQ(all.samples.size(), ips.size());
    std::string winner_digest;
    for (const Result& r : all.samples) {
      if (r.IP == c.winner) winner_digest = r.Digest;
    }
    EXPECT_TRUE(probe::digestEqual(v.tally.digest, winner_digest));
    // One that agrees was told at once, so with the leader of its moment
    // (the early one, or the winner); one that does not, once the vote was
    // settled.
    std::lock_guard<std::mutex> l(report.mu);
    for (const auto& [ip, agrees] : report.ended) {
      for (const Result& r : all.samples) {
        if (r.IP != ip) continue;
        const bool winning = probe::digestEqual(r.Digest, winner_digest);
        if (agrees) {
          EXPECT_TRUE(winning || probe::digestEqual(r.Digest, early.tally.digest)) << ip;
        } else {
          EXPECT_FALSE(winning) << ip;
        }
      }
    }
  }
}

// A sample that ends after the vote settled still counts for the download:
// it is passed on as agreeing, so its edge can join.
TEST(SampleRoundTest, SamplesGoOnAfterTheVoteToAddEdges) {
  FarmProcess farm(FarmOptions{.edges = {"127.0.0.1", "127.0.0.2", "127.0.0.3,rate=2000000,delay=200"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  edgefarm::SetTrustedCA(farm.ca_file());
  ui::Console console([](std::string_view) {});
  sampleRound round(WithCancel(Context()), console, farm.URL("/gen/8388608.bin"));
  for (const Result& h : healthOf({"127.0.0.1", "127.0.0.2", "127.0.0.3"})) round.Add(h);
  round.Close();
  const std::vector<Result> early = round.WaitForStart().samples;
  lateReport report;
  round.OnLate(report.sink());
  const sampleVote v = round.WaitSettled();
  EXPECT_TRUE(v.tally.settled);
  ASSERT_EQ(report.waitFor(3 - early.size()), 3 - early.size());
  std::lock_guard<std::mutex> l(report.mu);
  bool slow_told = false;
  for (const auto& [ip, agrees] : report.ended) {
    EXPECT_TRUE(agrees) << ip;
    slow_told = slow_told || ip == "127.0.0.3";
  }
  EXPECT_TRUE(slow_told) << "the slow edge's sample ends after the start";
}

// The order samples were added in (the order their candidates passed the
// pre-screen) breaks a tie; nothing is settled before Expect or Close,
// however many samples have ended.
TEST(SampleRoundTest, TheOrderAddedBreaksATie) {
  FarmProcess farm(FarmOptions{.edges = {"127.0.0.1", "127.0.0.2,fault=flip"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  edgefarm::SetTrustedCA(farm.ca_file());
  ui::Console console([](std::string_view) {});
  sampleRound round(WithCancel(Context()), console, farm.URL("/gen/8388608.bin"));
  for (const Result& h : healthOf({"127.0.0.2", "127.0.0.1"})) round.Add(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(round.Settled());
  round.Close();
  round.WaitForStart();
  const sampleVote v = round.WaitSettled();
  ASSERT_EQ(v.samples.size(), 2u);
  EXPECT_EQ(v.samples[0].IP, "127.0.0.2");
  EXPECT_TRUE(v.tally.settled);
  EXPECT_TRUE(v.tally.tie);
  EXPECT_EQ(v.tally.digest, v.samples[0].Digest);
  EXPECT_NE(v.tally.digest, v.samples[1].Digest);
}

// Candidates still in the pre-screen count as samples to come while they
// could change the vote, and only then.
TEST(SampleRoundTest, PendingCandidatesHoldTheVoteOnlyWhileTheyCouldChangeIt) {
  FarmProcess farm(FarmOptions{.edges = {"127.0.0.1"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  edgefarm::SetTrustedCA(farm.ca_file());
  ui::Console console([](std::string_view) {});
  struct Case {
    size_t pending;  // candidates still in the pre-screen beside the one sampled
    bool settled;    // once the one sample is in
  };
  for (const Case& c : {Case{2, false}, Case{1, true}, Case{0, true}}) {
    SCOPED_TRACE(c.pending);
    sampleRound round(WithCancel(Context()), console, farm.URL("/gen/8388608.bin"));
    round.Expect(c.pending + 1);
    ASSERT_TRUE(round.Add(healthOf({"127.0.0.1"})[0]));
    round.Expect(c.pending);
    // The start does not wait for the candidates to come either way.
    const sampleVote early = round.WaitForStart();
    ASSERT_EQ(early.samples.size(), 1u);
    ASSERT_EQ(early.tally.leader, 0);
    EXPECT_EQ(early.tally.settled, c.settled);
    EXPECT_EQ(round.Settled(), c.settled);
    round.Close();
    EXPECT_TRUE(round.WaitSettled().tally.settled);
  }
}

}  // namespace
}  // namespace velquist::cli
