// Runs one probe against a site through one edge address and prints what it
// reports next to the process CPU time it cost.
//
//   probe_bench PROBE BASE_URL EDGE_IP [CONNECTIONS] [REPEAT]
//
// PROBE is health, baseline, concurrent or range. Prints one line per run:
//   PROBE bytes=N seconds=S speed_mib_s=X cpu_ms=C cpu_ms_per_mib=Y err=...
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/probe/probes.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velquist;
  using namespace velquist::probe;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s health|baseline|concurrent|range BASE_URL EDGE_IP [CONNECTIONS] [REPEAT]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::string base = argv[2];
  const std::string edge = argv[3];
  const int connections = argc > 4 ? std::atoi(argv[4]) : 4;
  const int repeat = argc > 5 ? std::atoi(argv[5]) : 1;

  auto [file_url, err] = FileURL(base);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  int failures = 0;
  for (int i = 0; i < repeat; ++i) {
    Context ctx;
    const double cpu0 = cpuSeconds();
    Result r;
    if (kind == "health") {
      r = ProbeHealthCandidate(ctx, file_url, edge, "bench");
    } else if (kind == "baseline") {
      r = ProbeCandidate(ctx, file_url, edge, "bench", nullptr);
    } else if (kind == "concurrent") {
      r = ProbeConcurrentCandidate(ctx, base, edge, "bench", connections, nullptr);
    } else if (kind == "range") {
      r = ProbeRangeCandidate(ctx, file_url, edge, "bench", 0, nullptr);
    } else {
      std::fprintf(stderr, "unknown probe %s\n", kind.c_str());
      return 2;
    }
    const double cpu = cpuSeconds() - cpu0;
    const double mib = static_cast<double>(r.Bytes) / 1048576.0;
    const double secs = Seconds(r.Duration);
    const double speed = r.BytesPerSec > 0 ? r.BytesPerSec : (secs > 0 ? r.Bytes / secs : 0);
    std::printf("%s bytes=%lld seconds=%.3f speed_mib_s=%.3f cpu_ms=%.1f cpu_ms_per_mib=%.2f err=%s\n",
                kind.c_str(), static_cast<long long>(r.Bytes), secs, speed / 1048576.0, cpu * 1000,
                mib > 0 ? cpu * 1000 / mib : 0.0, r.Err ? r.Err.message().c_str() : "-");
    if (r.Err) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
