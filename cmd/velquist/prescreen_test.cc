#include "cmd/velquist/prescreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velquist::cli {
namespace {

using probe::Candidate;
using probe::Result;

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
        // Hold each probe until as many as expected have run together once
        // (or a generous while passes), so a worker-count bug shows as a
        // wrong peak however slowly the threads start.
        cv.wait_for(l, std::chrono::seconds(60), [&] { return peak >= c.want_parallel; });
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

// With enough passing candidates the probes still running are ended after
// the grace period and fail with the cut's text; short of enough, or without
// a cut, every probe runs to its own end.
TEST(PreflightCandidates, EnoughPassingCutsTheRestAfterTheGrace) {
  struct Case {
    const char* what;
    int quick;     // candidates that pass at once
    int hanging;   // candidates that hang until cancelled (or their own limit)
    size_t enough;
    bool cut;      // the hanging ones end by the cut
  };
  const Case cases[] = {
      {"six pass, two hang", 6, 2, 6, true},
      {"eight pass, six hang", 8, 6, 6, true},
      {"three pass of six wanted", 3, 2, 6, false},
      {"no cut asked for", 6, 2, 0, false},
      {"nothing hangs", 6, 0, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Candidate> cands;
    // The hanging ones first, so they hold workers while the others pass.
    for (int i = 0; i < c.hanging; i++) cands.push_back({"10.0.1." + std::to_string(i), "用户指定"});
    for (int i = 0; i < c.quick; i++) cands.push_back({"10.0.0." + std::to_string(i), "用户指定"});
    auto fake = [&](const Context& ctx, const std::string&, const std::string& ip, const std::string& source) {
      Result r;
      r.IP = ip;
      r.Source = source;
      if (ip.starts_with("10.0.1.")) {
        // Its own limit: long without a cut, so a cut shows in the text; a
        // case without a cut only waits it out.
        bool cancelled = ctx.WaitFor(c.cut ? std::chrono::seconds(60) : std::chrono::milliseconds(300));
        r.Err = Error::New(cancelled ? "context canceled" : "net/http: TLS handshake timeout");
      }
      return r;
    };
    std::vector<Result> results = preflightCandidates(Context(), "https://site/x", cands, 8, fake,
                                                      preflightCut{c.enough, std::chrono::milliseconds(50)});
    ASSERT_EQ(results.size(), cands.size());
    for (size_t i = 0; i < cands.size(); i++) {
      EXPECT_EQ(results[i].IP, cands[i].IP);
      EXPECT_EQ(results[i].Source, "用户指定");
      if (cands[i].IP.starts_with("10.0.0.")) {
        EXPECT_FALSE(results[i].Err) << results[i].Err.message();
      } else {
        EXPECT_EQ(results[i].Err.message(), c.cut ? kPreflightCutText : "net/http: TLS handshake timeout");
      }
    }
  }
}

TEST(BaselineProgress, FirstReportShowsNoSpeed) {
  std::string out;
  ui::Console console([&](std::string_view s) { out += s; });
  probe::ProgressFunc fn = baselineProgress(console, "127.0.0.9");
  // The first report starts the clock: its 1 MiB arrived in no measured time,
  // and no rate can be told from it.
  fn(1048576, 8388608);
  EXPECT_NE(out.find("  12.50%        0 B/s  127.0.0.9"), std::string::npos) << out;
}

TEST(ResultFilters, KeepOrderAndDropFailures) {
  Result ok1, bad, unverified, ok2;
  ok1.IP = "1";
  ok1.HashOK = true;
  bad.IP = "2";
  bad.Err = Error::New("x");
  bad.HashOK = true;
  unverified.IP = "3";
  ok2.IP = "4";
  ok2.HashOK = true;
  std::vector<Result> all = {ok1, bad, unverified, ok2};
  auto ips = [](const std::vector<Result>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.IP);
    return out;
  };
  EXPECT_EQ(ips(successfulHealth(all)), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(ips(validResults(all)), (std::vector<std::string>{"1", "4"}));
}

}  // namespace
}  // namespace velquist::cli
