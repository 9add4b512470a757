// The speed test command and the pieces of it the download command shares.
#ifndef VELQUIST_CMD_VELQUIST_SPEEDTEST_H_
#define VELQUIST_CMD_VELQUIST_SPEEDTEST_H_

#include <functional>
#include <string>
#include <vector>

#include "cmd/velquist/report.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/probe.h"
#include "cmd/velquist/prescreen.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// Allowed connection counts of the concurrent rounds: one connection per
// segment file at most, and there are eight segment files.
inline constexpr int kMaxTestConnections = 8;

// Runs the speed test against the deployment site at `base_url`: nine stages
// from configuration to the recommendation. Checks the connection count
// (1..kMaxTestConnections) before printing anything. No error means a
// recommendation was printed.
Error runTest(ui::Console& console, const std::string& base_url, int connections,
              const std::vector<std::string>& extra_ips);

// What a caller adds to a test run.
struct testHooks {
  // Its end stops the test (the user's interrupt): the test then fails with
  // "测试已中断".
  Context stop;
  testReport* report = nullptr;  // when set, filled stage by stage
};
Error runTest(ui::Console& console, const std::string& base_url, int connections,
              const std::vector<std::string>& extra_ips, const testHooks& hooks);

// The first result for `ip`, or an empty result holding only that IP.
probe::Result findResult(const std::vector<probe::Result>& results, const std::string& ip);
// A uniformly shuffled copy (Fisher-Yates, process-seeded generator).
std::vector<probe::Candidate> randomizedOrder(const std::vector<probe::Candidate>& list);
// A copy in reverse order.
std::vector<probe::Candidate> reversedOrder(const std::vector<probe::Candidate>& list);
// The IPs joined by " → ".
std::string candidateOrder(const std::vector<probe::Candidate>& list);
// The first batch of the rounds from the valid baselines, best first: the
// first two, but an edge whose baseline was cut at its limit takes the
// second place only when it is at least half as fast as the first. On a
// slow route such an edge's rounds would cost minutes of 180 s deadlines
// without a chance of leading; it stays for the backfill.
std::vector<probe::Candidate> firstBatch(const std::vector<probe::Result>& valid);
// The lower of two passed rounds (round one on a tie), or the first failed
// round with "第一轮未通过：…" / "第二轮未通过：…".
probe::Result conservativeResult(const probe::Result& one, const probe::Result& two);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_SPEEDTEST_H_
