// The console: every line the user sees.
//
// One Console per process, shared by reference. Progress may be called from
// many threads at once; the line writers close an open progress line first.
// Each formatted line reaches the output in a single write.
#ifndef VELQUIST_UI_CONSOLE_H_
#define VELQUIST_UI_CONSOLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/probe/probe.h"

namespace velquist::ui {

// Where console text goes. The default writes to standard output (as UTF-8
// to a pipe or file; on a Windows console as wide characters).
using Sink = std::function<void(std::string_view)>;
// Where the console's clock comes from (tests replace it).
using NowFunc = std::function<Clock::time_point()>;

class Console {
 public:
  Console();  // standard output, real clock
  explicit Console(Sink sink, NowFunc now = nullptr);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Header(std::string_view version);
  void Step(int n, int total, std::string_view title);
  // Six spaces, the caller's format applied to args, newline.
  template <typename... Args>
  void Detail(std::string_view format, const Args&... args) {
    // The indent and newline join the format before the values are applied,
    // so a format ending in a stray '%' behaves as it would in a whole line.
    std::string line = "      ";
    line.append(format).append("\n");
    DetailLine(Sprintf(line, args...));
  }
  void Success(std::string_view text);
  void Warning(std::string_view text);
  void Failure(std::string_view text);
  void Progress(int64_t done, int64_t total, std::string_view label, double bytes_per_sec);
  void Summary(std::string_view title, const std::vector<std::string>& lines);
  void Results(const std::vector<probe::Result>& results);
  void Benchmarks(const std::vector<probe::Benchmark>& benchmarks);
  void Headers(const probe::Result& result);

  // Ends an open progress line with a newline and resets the throttle.
  void finishProgress();

  // Quiet: only the summary box is written; every other line, the progress
  // line and the header box included, is dropped. For runs whose reader is
  // a script or a log rather than a person.
  void SetQuiet(bool quiet);

 private:
  // Closes an open progress line, then writes the finished detail line.
  void DetailLine(const std::string& line);
  // Closes an open progress line, then writes `line` with one sink call.
  void Line(std::string_view line);
  // To the sink unless quiet.
  void Write(std::string_view text);

  Sink sink_;
  NowFunc now_;
  std::mutex mu_;
  std::atomic<bool> quiet_{false};
  bool progressOpen_ = false;
  Clock::time_point lastProgress_{};  // zero: never drawn
  int lastPercent_ = 0;
};

// "512 B", "1.50 MiB", ... (negative counts as 0; units up to GiB).
std::string FormatBytes(double v);
// "--" for <= 0, "183ms" under a second, "2.41s" from one second on.
std::string FormatDuration(Duration d);
// The comparison table's cells of one row after the address: first byte,
// single connection, round one, round two, stable value, gain and status.
std::vector<std::string> BenchmarkCells(const probe::Benchmark& b);
// "HIT h/t" when CacheTotal > 1, else CacheStatus when not blank, else "--".
std::string CacheSummary(const probe::Result& r);

}  // namespace velquist::ui

#endif  // VELQUIST_UI_CONSOLE_H_
