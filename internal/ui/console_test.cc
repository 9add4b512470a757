#include "internal/ui/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velquist::ui {
namespace {

using std::chrono::milliseconds;

std::string Sp(size_t n) { return std::string(n, ' '); }

// Records every sink call separately, so tests see how text was split into writes.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> writes;

  Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      writes.emplace_back(s);
    };
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return writes.size();
  }
};

// A hand-driven clock, started well away from the zero instant.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  NowFunc func() {
    return [this] { return t; };
  }
  void advance(Clock::duration d) { t += d; }
};

const std::string kBox = "+" + std::string(58, '-') + "+\n";

TEST(ConsoleTest, HeaderBoxIsByteExact) {
  Recorder rec;
  Console c(rec.sink());
  c.Header("1.2.1");
  std::vector<std::string> want = {
      "\n",
      kBox,
      "|" + Sp(14) + "岚栖星渡 · 线路下载测试" + Sp(20) + "|\n",
      "|" + Sp(20) + "版本 1.2.1" + Sp(25) + "|\n",
      kBox,
      "\n",
  };
  EXPECT_EQ(rec.writes, want);
  EXPECT_EQ(kBox.size(), 61u);

  // A version wider than its field is kept whole and pushes the bar right.
  Recorder rec2;
  Console c2(rec2.sink());
  std::string long_version(33, 'v');
  c2.Header(long_version);
  ASSERT_EQ(rec2.writes.size(), 6u);
  EXPECT_EQ(rec2.writes[3], "|" + Sp(20) + "版本 " + long_version + "|\n");
}

TEST(ConsoleTest, HeaderLeavesAnOpenProgressLineOpen) {
  Recorder rec;
  FakeClock clk;
  Console c(rec.sink(), clk.func());
  c.Progress(1, 2, "a", 0);
  c.Header("1");
  ASSERT_EQ(rec.writes.size(), 7u);
  EXPECT_EQ(rec.writes[1], "\n");  // the header's own empty line
  EXPECT_EQ(rec.writes[2], kBox);
  // The progress line is still open, so the next line writer ends it.
  c.Step(1, 9, "x");
  ASSERT_EQ(rec.writes.size(), 9u);
  EXPECT_EQ(rec.writes[7], "\n");
  EXPECT_EQ(rec.writes[8], "[1/9] x\n");
}

TEST(ConsoleTest, LineWritersEachWriteOneWholeLine) {
  Recorder rec;
  Console c(rec.sink());
  c.Step(3, 9, "健康预检");
  c.Detail("候选 %d 个，来源 %-6s|", 12, "当前解析");
  c.Detail("100%");
  c.Success("找到可用入口");
  c.Warning("没有历史记录");
  c.Failure("全部失败");
  std::vector<std::string> want = {
      "[3/9] 健康预检\n",
      "      候选 12 个，来源 当前解析  |\n",
      "      100%!\n(MISSING)",
      "      [完成] 找到可用入口\n",
      "      [提示] 没有历史记录\n",
      "      [失败] 全部失败\n",
  };
  EXPECT_EQ(rec.writes, want);
}

// Quiet keeps the summary box and drops everything else, an open progress
// line included; speaking again brings the lines back.
TEST(ConsoleTest, QuietShowsOnlyTheSummaryBox) {
  Recorder rec;
  FakeClock clock;
  Console c(rec.sink(), clock.func());
  c.SetQuiet(true);
  c.Header("1.2.1");
  c.Step(1, 7, "收集下载域名候选入口");
  c.Progress(5, 10, "127.0.0.1", 1024);
  c.Detail("首选入口：%s", "127.0.0.1");
  c.Success("完成");
  c.Warning("提示");
  c.Failure("失败");
  c.Results({});
  c.Summary("下载完成", {"保存位置：/tmp/x"});
  const std::string box = "\n" + kBox + "| 下载完成" + Sp(56 - 4) + " |\n" + kBox + "  保存位置：/tmp/x\n\n";
  EXPECT_EQ(rec.all(), box);
  c.SetQuiet(false);
  c.Failure("失败");
  EXPECT_EQ(rec.all(), box + "      [失败] 失败\n");
}

TEST(ConsoleTest, ProgressLineFormat) {
  Recorder rec;
  FakeClock clk;
  Console c(rec.sink(), clk.func());
  c.Progress(52, 100, "104.16.1.1", 1.5 * 1048576);
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], "\r      [" + std::string(12, '=') + std::string(12, '-') + "]  52.00%   1.50 MiB/s  " +
                               "104.16.1.1" + Sp(12));
}

// The bar, the percentage and the speed field for single fresh drawings.
TEST(ConsoleTest, ProgressBarAndPercentage) {
  struct Case {
    int64_t done, total;
    int filled;
    std::string percent;  // the %6.2f field
  } cases[] = {
      {0, 0, 0, "  0.00"},           // no total: empty bar
      {5, -1, 0, "  0.00"},          // negative total too
      {52, 100, 12, " 52.00"},       // 12.48 cells
      {9, 16, 14, " 56.25"},         // 13.5 cells: halves away from zero
      {2, 100, 0, "  2.00"},         // 0.48 cells
      {1, 48, 1, "  2.08"},          // 0.5 cells
      {150, 100, 24, "100.00"},      // overshoot is capped
      {100, 100, 24, "100.00"},
      {1023, 1024, 24, " 99.90"},    // 23.98 cells, still below 100%
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.done) + "/" + std::to_string(tc.total));
    Recorder rec;
    Console c(rec.sink());
    c.Progress(tc.done, tc.total, "x", 0);
    ASSERT_EQ(rec.writes.size(), 1u);
    std::string bar = std::string(static_cast<size_t>(tc.filled), '=') + std::string(24 - static_cast<size_t>(tc.filled), '-');
    EXPECT_EQ(rec.writes[0], "\r      [" + bar + "] " + tc.percent + "%        0 B/s  x" + Sp(21));
  }
}

TEST(ConsoleTest, ProgressLabelIsShortenedTo22CodePoints) {
  struct Case {
    std::string label, shown;
  } cases[] = {
      {"", Sp(22)},
      {std::string(22, 'a'), std::string(22, 'a')},
      {std::string(23, 'a'), std::string(21, 'a') + "…"},
      {"2606:4700:1111:2222:3333:4444:5555:6666", "2606:4700:1111:2222:3…"},
      // Chinese characters count one each, whatever their byte length.
      {"下载分块（共八个工作线程）", "下载分块（共八个工作线程）" + Sp(9)},
      {"一二三四五六七八九十一二三四五六七八九十一二三", "一二三四五六七八九十一二三四五六七八九十一…"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Recorder rec;
    Console c(rec.sink());
    c.Progress(1, 2, tc.label, 2048);
    ASSERT_EQ(rec.writes.size(), 1u);
    std::string prefix = "\r      [" + std::string(12, '=') + std::string(12, '-') + "]  50.00%   2.00 KiB/s  ";
    ASSERT_EQ(rec.writes[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(rec.writes[0].substr(prefix.size()), tc.shown);
  }
}

// Drives one Console through a script of (time, percent) calls and reports
// which ones drew.
std::vector<bool> Drawn(Console& c, Recorder& rec, FakeClock& clk,
                        const std::vector<std::pair<int, int>>& script) {
  std::vector<bool> drawn;
  Clock::time_point start = clk.t;
  for (auto [at_ms, percent] : script) {
    clk.t = start + milliseconds(at_ms);
    size_t before = rec.count();
    c.Progress(percent, 100, "x", 0);
    drawn.push_back(rec.count() != before);
  }
  return drawn;
}

TEST(ConsoleTest, ProgressThrottle) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> script;  // (ms since start, percent)
    std::vector<bool> drawn;
  } cases[] = {
      {"fresh state draws at once", {{0, 0}, {1, 0}}, {true, false}},
      {"same band within 500ms is held", {{0, 40}, {100, 41}}, {true, false}},
      {"a new band draws at once", {{0, 40}, {100, 41}, {200, 42}, {250, 43}}, {true, false, true, false}},
      {"same band after 600ms draws", {{0, 40}, {600, 41}}, {true, true}},
      {"the 500ms bound itself draws", {{0, 40}, {499, 41}, {500, 41}}, {true, false, true}},
      // A held call must not move the timer: 550ms after the last drawing is past the bound.
      {"held calls change nothing", {{0, 40}, {100, 41}, {550, 41}}, {true, false, true}},
      {"100% always draws", {{0, 99}, {1, 100}, {2, 100}, {3, 100}}, {true, true, true, true}},
      {"going back a band draws", {{0, 50}, {1, 47}}, {true, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    FakeClock clk;
    Console c(rec.sink(), clk.func());
    EXPECT_EQ(Drawn(c, rec, clk, tc.script), tc.drawn);
  }
}

// The "never drawn" state is the zero instant itself, not a long-ago
// drawing: it draws even when the clock reads barely past zero.
TEST(ConsoleTest, NeverDrawnStateIsNotATimeReading) {
  Recorder rec;
  FakeClock clk;
  clk.t = Clock::time_point{} + milliseconds(100);
  Console c(rec.sink(), clk.func());
  c.Progress(0, 100, "a", 0);
  EXPECT_EQ(rec.count(), 1u);
  c.finishProgress();
  c.Progress(1, 100, "a", 0);
  EXPECT_EQ(rec.count(), 3u);
}

TEST(ConsoleTest, ClosingResetsThrottleState) {
  Recorder rec;
  FakeClock clk;
  Console c(rec.sink(), clk.func());
  c.Progress(50, 100, "a", 0);
  c.Progress(51, 100, "a", 0);
  ASSERT_EQ(rec.count(), 1u);  // held
  c.finishProgress();
  ASSERT_EQ(rec.count(), 2u);
  EXPECT_EQ(rec.writes[1], "\n");
  // Same instant, same band: the next transfer still draws at once.
  c.Progress(51, 100, "b", 0);
  EXPECT_EQ(rec.count(), 3u);
  // And at 0% right after another close (lastPercent -1 shares band 0).
  c.Success("ok");
  c.Progress(0, 100, "c", 0);
  EXPECT_EQ(rec.count(), 6u);
}

TEST(ConsoleTest, FinishProgressWithoutOpenLineWritesNothing) {
  Recorder rec;
  Console c(rec.sink());
  c.finishProgress();
  EXPECT_EQ(rec.count(), 0u);
  c.Progress(1, 2, "a", 0);
  c.finishProgress();
  c.finishProgress();
  EXPECT_EQ(rec.count(), 2u);
}

TEST(ConsoleTest, DetailAfterProgressStartsOnAFreshRowOnce) {
  Recorder rec;
  FakeClock clk;
  Console c(rec.sink(), clk.func());
  c.Progress(10, 100, "a", 0);
  c.Detail("第一行 %d", 1);
  c.Detail("第二行 %d", 2);
  std::string progress = rec.writes[0];
  EXPECT_EQ(rec.all(), progress + "\n      第一行 1\n      第二行 2\n");
  EXPECT_EQ(rec.all().find("\n\n"), std::string::npos);
}

TEST(ConsoleTest, SummaryBox) {
  Recorder rec;
  Console c(rec.sink());
  c.Summary("测试完成", {});
  std::string title = "| 测试完成" + Sp(52) + " |\n";
  // One write for the whole box, so a reader never sees half of it.
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"\n" + kBox + title + kBox + "\n"}));
  EXPECT_EQ(title.size(), 2 + 12 + 52 + 3u);

  Recorder rec2;
  FakeClock clk;
  Console c2(rec2.sink(), clk.func());
  c2.Progress(1, 2, "a", 0);
  c2.Summary("下载完成", {"文件：a.zip", "大小：1.00 MiB"});
  std::vector<std::string> want = {rec2.writes[0], "\n",
                                   "\n" + kBox + "| 下载完成" + Sp(52) + " |\n" + kBox + "  文件：a.zip\n" +
                                       "  大小：1.00 MiB\n" + "\n"};
  EXPECT_EQ(rec2.writes, want);
}

// Many threads report progress at once with the real clock: every sink call
// must be one whole progress line or one newline, never two at once.
TEST(ConsoleTest, ConcurrentProgressWritesWholeLines) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::string> writes;
  Console c([&](std::string_view s) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      writes.emplace_back(s);
    }
    std::this_thread::yield();
    inside.fetch_sub(1);
  });

  constexpr int kThreads = 6;
  constexpr int64_t kTotal = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&c, t] {
        std::string label = "worker-" + std::to_string(t);
        for (int64_t done = 0; done <= kTotal; done++) {
          c.Progress(done, kTotal, label, static_cast<double>(done) * 10);
          if (done % 500 == 250) c.finishProgress();
        }
      });
    }
  }

  EXPECT_FALSE(overlapped.load());
  const std::regex line(R"(\r      \[[=-]{24}\] [ 0-9]{2}[0-9]\.[0-9]{2}%  [ 0-9.]{1,9}[ KMGi]*B/s  worker-[0-9] {14})");
  int finals = 0;
  for (const auto& w : writes) {
    if (w == "\n") continue;
    ASSERT_TRUE(std::regex_match(w, line)) << w;
    ASSERT_EQ(w.size(), 8 + 24 + 1 + 7 + 1 + 2 + 9 + 2 + 2 + 22u) << w;
    if (w.find("100.00%") != std::string::npos) finals++;
  }
  // Each worker's last call is at 100%, which is never held back.
  EXPECT_GE(finals, kThreads);
}

// The default console goes to file descriptor 1 as raw UTF-8.
TEST(ConsoleTest, DefaultConsoleWritesToStandardOutput) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(tmp), STDOUT_FILENO), 0);
  std::string big(300000, 'x');  // far past any single pipe or buffer size
  {
    Console c;
    c.Progress(1, 2, "入口", 0);
    c.Success("完成了");
    c.Detail("%s", big);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::string got;
  std::rewind(tmp);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) got.append(buf, n);
  std::fclose(tmp);
  std::string progress = "\r      [" + std::string(12, '=') + std::string(12, '-') + "]  50.00%        0 B/s  入口" + Sp(20);
  EXPECT_EQ(got, progress + "\n      [完成] 完成了\n      " + big + "\n");
}

}  // namespace
}  // namespace velquist::ui
