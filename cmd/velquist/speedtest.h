// The speed test command.
#ifndef VELQUIST_CMD_VELQUIST_SPEEDTEST_H_
#define VELQUIST_CMD_VELQUIST_SPEEDTEST_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// Allowed connection counts of the concurrent rounds: one connection per
// segment file at most, and there are eight segment files.
inline constexpr int kMaxTestConnections = 8;

// Runs the speed test against the deployment site at `base_url`. Checks the
// connection count (1..kMaxTestConnections) before printing anything.
Error runTest(ui::Console& console, const std::string& base_url, int connections,
              const std::vector<std::string>& extra_ips);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_SPEEDTEST_H_
