// What both commands share: the health pre-screen, the result filters and
// the progress callback of a single-connection transfer.
#ifndef VELQUIST_CMD_VELQUIST_PRESCREEN_H_
#define VELQUIST_CMD_VELQUIST_PRESCREEN_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/probe/probe.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// The health probe as the pre-screen calls it (replaceable in tests).
using HealthProbeFunc = std::function<probe::Result(const Context&, const std::string& url,
                                                    const std::string& ip, const std::string& source)>;

// When `enough` candidates have passed, the probes still running get only
// `grace` more: a dead edge that accepts connections must not hold everyone
// up for its full time limits once there are edges enough to go on with.
struct preflightCut {
  size_t enough = 0;  // 0: wait for every probe
  Duration grace{0};
  // Once this context ends, the probes still running get only `grace` more
  // too (the caller has what it needs to go on); none: only `enough` counts.
  std::optional<Context> hurry;
  // When set, told after each candidate's probe how many have not finished.
  std::function<void(size_t unfinished)> left;
};

// The Err of a candidate whose probe was ended (or never started) by the cut.
const char* const kPreflightCutText = "预筛超时：已有足够入口通过，不再等待";

// Health-probes every candidate, at most `workers` at a time (at least one),
// handing candidates out in order. Returns one result per candidate at the
// candidate's own position; with a cut, the candidates it ended fail with
// kPreflightCutText.
std::vector<probe::Result> preflightCandidates(const Context& ctx, const std::string& url,
                                               const std::vector<probe::Candidate>& candidates, int workers);
std::vector<probe::Result> preflightCandidates(const Context& ctx, const std::string& url,
                                               const std::vector<probe::Candidate>& candidates, int workers,
                                               const HealthProbeFunc& health_probe, const preflightCut& cut = {});

// The results without an error, in their order.
std::vector<probe::Result> successfulHealth(const std::vector<probe::Result>& results);
// The results without an error and with a verified digest, in their order.
std::vector<probe::Result> validResults(const std::vector<probe::Result>& results);


// When every candidate failed the pre-screen for one cause a user can act
// on, the hint that names it (for a [提示] line before the failure): the
// same HTTP status from all, or the same certificate error. Empty otherwise.
std::string prescreenHint(const std::vector<probe::Result>& health);

// Progress callback of one single-connection transfer: speed counted from
// the first report on, over the bytes received after it.
probe::ProgressFunc baselineProgress(ui::Console& console, std::string ip);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_PRESCREEN_H_
