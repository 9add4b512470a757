// Prints what reading the speed history costs as the number of hosts in the
// file grows: decoding the text in memory, and HistoricalIPs on the file
// (open, size check, read, decode). Every host has one entry, as a site
// tested once would. Not a test: bench/history.sh runs it.
//
//   history_bench [HOSTS...]      (default: 10000 40000 80000 160000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/probe/history.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velquist::probe;
  std::vector<long> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::strtol(argv[i], nullptr, 10));
  if (counts.empty()) counts = {10000, 40000, 80000, 160000};

  const auto now = WallClock::now();
  const historyTime when = localHistoryTime(now - std::chrono::hours(1));
  char tmpl[] = "/tmp/velquist-history-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string path = std::string(tmpl) + "/history.json";

  std::printf("%8s %9s %12s %14s %16s\n", "hosts", "MB", "decode ms", "us per host", "HistoricalIPs ms");
  for (long n : counts) {
    historyFile f;
    for (long i = 0; i < n; i++) {
      char host[32];
      std::snprintf(host, sizeof host, "h%07ld.example", i);
      f[host] = {historyEntry{"104.16." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1),
                              1e6 + static_cast<double>(i), when}};
    }
    auto [text, err] = encodeHistory(f);
    if (err) return 1;
    text += '\n';
    std::ofstream(path, std::ios::binary) << text;

    // Best of three, so a busy moment of the machine does not count.
    double decode_ms = 1e300, read_ms = 1e300;
    size_t found = 0;
    for (int round = 0; round < 3; round++) {
      historyFile back;
      auto start = Clock::now();
      bool ok = decodeHistory(text, &back);
      decode_ms = std::min(decode_ms, millisSince(start));
      if (!ok || back.size() != f.size()) return 1;
      start = Clock::now();
      found = historicalIPsAt(path, "h0000000.example", now).size();
      read_ms = std::min(read_ms, millisSince(start));
    }
    std::printf("%8ld %9.1f %12.1f %14.2f %16.1f%s\n", n, text.size() / 1e6, decode_ms, decode_ms * 1000 / n,
                read_ms, found == 1 ? "" : "  (over the size limit: not read)");
  }
  unlink(path.c_str());
  rmdir(tmpl);
  return 0;
}
