#include "internal/ui/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/base/utf8.h"
#include "internal/ui/console_output.h"

namespace velquist::ui {
namespace {

constexpr int kBarCells = 24;
constexpr size_t kLabelWidth = 22;
constexpr auto kRedrawInterval = std::chrono::milliseconds(500);

constexpr std::string_view kBoxLine = "+----------------------------------------------------------+\n";

}  // namespace

Console::Console() : Console(Sink(WriteStdout), NowFunc()) {}

Console::Console(Sink sink, NowFunc now) : sink_(std::move(sink)), now_(std::move(now)) {
  // Empty functions are replaced, since calling one would throw; the default constructor relies on
  // this for its clock.
  if (!sink_) sink_ = WriteStdout;
  if (!now_) now_ = [] { return Clock::now(); };
}

void Console::Write(std::string_view text) {
  if (!quiet_) sink_(text);
}

void Console::SetQuiet(bool quiet) { quiet_ = quiet; }

void Console::Line(std::string_view line) {
  finishProgress();
  Write(line);
}

void Console::DetailLine(const std::string& line) { Line(line); }

// Does not close an open progress line, so it belongs before the first Progress call.
void Console::Header(std::string_view version) {
  Write("\n");
  Write(kBoxLine);
  Write("|              岚栖星渡 · 线路下载测试                    |\n");
  Write(Sprintf("|                    版本 %-30s|\n", version));
  Write(kBoxLine);
  Write("\n");
}

void Console::Step(int n, int total, std::string_view title) {
  Line(Sprintf("[%d/%d] %s\n", n, total, title));
}

void Console::Success(std::string_view text) { Line(Sprintf("      [完成] %s\n", text)); }
void Console::Warning(std::string_view text) { Line(Sprintf("      [提示] %s\n", text)); }
void Console::Failure(std::string_view text) { Line(Sprintf("      [失败] %s\n", text)); }

void Console::Progress(int64_t done, int64_t total, std::string_view label, double bytes_per_sec) {
  double fraction = 0;
  // A total of zero or less leaves the fraction at 0, and a count beyond the total is capped at
  // 100%.
  if (total > 0) fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  int percent = static_cast<int>(fraction * 100);

  // Held while the sink runs, so a sink must not call back into Progress or Line: the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = now_();
  // Redraw on every new band of two points, otherwise at most twice a second,
  // so many fast callbacks do not flood the console. A line that was never
  // drawn (or was just closed) draws at once.
  if (percent < 100 && percent / 2 == lastPercent_ / 2 && lastProgress_ != Clock::time_point{} &&
      now - lastProgress_ < kRedrawInterval) {
    // Reached at 41% shortly after 40% was drawn; 42% opens the next band, and 100% is drawn every
    // time.
    return;
  }
  lastProgress_ = now;
  lastPercent_ = percent;

  // A negative byte count is a caller's slip; an empty bar beats a crash.
  int filled = static_cast<int>(std::round(kBarCells * fraction));
  if (filled < 0) filled = 0;
  // Half done gives 12 '=' and 12 '-', keeping the bar at 24 cells.
  std::string bar(static_cast<size_t>(filled), '=');
  bar.append(static_cast<size_t>(kBarCells - filled), '-');

  // The carriage return makes each draw overwrite the last; no newline is sent, so finishProgress
  // has to add it.
  Write(Sprintf("\r      [%s] %6.2f%%  %9s/s  %-22s", bar, fraction * 100, FormatBytes(bytes_per_sec),
                Shorten(label, kLabelWidth)));
  progressOpen_ = true;
}

void Console::finishProgress() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!progressOpen_) return;
  Write("\n");
  progressOpen_ = false;
  // This reset is what makes the next bar draw at once: -1 / 2 is 0 in integer division, so
  // lastPercent_ alone would still match the band of 0%.
  lastProgress_ = Clock::time_point{};
  lastPercent_ = -1;
}

void Console::Summary(std::string_view title, const std::vector<std::string>& lines) {
  finishProgress();
  // The box is the outcome, written also when quiet.
  std::string box = "\n";
  box.append(kBoxLine).append(Sprintf("| %-56s |\n", title)).append(kBoxLine);
  for (const std::string& l : lines) box += Sprintf("  %s\n", l);
  box += "\n";
  sink_(box);
}

}  // namespace velquist::ui
