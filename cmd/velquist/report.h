// What a command tells a program: records the commands fill as they run,
// and the texts made of them when they end (-json, -csv).
#ifndef VELQUIST_CMD_VELQUIST_REPORT_H_
#define VELQUIST_CMD_VELQUIST_REPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/probe/probe.h"

namespace velquist::cli {

// The speed test's measurements, each list as the stage that made it left it.
struct testReport {
  std::vector<probe::Candidate> candidates;
  std::vector<probe::Result> health;     // the pre-screen, sorted
  std::vector<probe::Result> finalists;  // those of the pre-screen that went on
  std::vector<probe::Result> baselines;
  std::vector<probe::Benchmark> benchmarks;  // the comparison table's rows: the rounds' results
  std::string recommended;                   // empty: none
};

// A download's outcome and its edges. Written to by the sample round's and
// the download's threads, hence the lock.
struct getReport {
  std::string url;       // as given
  std::string expected;  // the -sha256 value, trimmed; empty: none
  bool done = false;     // the file is in place and the fields below hold it
  std::string path;      // absolute
  int64_t size = 0;
  std::string sha256;
  bool ranged = false;
  int workers = 0;
  int64_t chunkSize = 0;

  void candidates(const std::vector<probe::Candidate>& list);
  // A sample's verdict: "agreed", "disagreed" or "failed"; its bytes count.
  void sampled(const probe::Result& sample, const std::string& verdict);
  // A verdict changed by a later vote; bytes are not counted again.
  void judged(const std::string& ip, const std::string& verdict);
  void delivered(const std::string& ip, int64_t bytes);

  struct edge {
    std::string ip, source;
    std::string sample = "not sampled";
    int64_t bytes = 0;  // body bytes it sent: its pre-screen, sample and chunks
  };
  std::vector<edge> edges() const;

 private:
  edge& of(const std::string& ip);  // with mu held
  mutable std::mutex mu;
  std::vector<edge> list;
};

// The verdict of an ended sample for getReport::sampled.
std::string sampleVerdict(const probe::Result& sample);

// The objects -json writes: "ok", "error" (the failure line's text or null),
// "seconds", then the command's own keys. Two-space indentation, UTF-8 (bad
// bytes replaced), a final line feed.
std::string testJSON(const testReport& r, const Error& err, double seconds);
std::string getJSON(const getReport& r, const Error& err, double seconds);

// The comparison table as CSV for a spreadsheet: a byte-order mark, the
// table's columns with the source after the address, every finalist best
// first (the recommended one on the first data row), CRLF line ends.
std::string finalistsCSV(const testReport& r);

// Puts `text` at `path` through a temporary file renamed into place, so a
// reader never sees half of it; "-" hands it to `out` instead.
Error writeReport(const std::string& path, std::string_view text, const std::function<void(std::string_view)>& out);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_REPORT_H_
