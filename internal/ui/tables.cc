/*
 * Formats probe results as two fixed-width console tables and a header listing. Each Console
 * method first ends an open progress line, then passes its text to Write piece by piece, while
 * small helpers turn speeds, gains and cache counts into cell text. Column widths are repeated in
 * the heading and row format strings, so both have to change together, along with the widths used
 * for shortening addresses.
 */
#include <string>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/ui/console.h"

namespace velquist::ui {
namespace {

// Equals the %-39s address column: eight groups of four hex digits plus seven colons make 39, so a
// full IPv6 address fits uncut.
constexpr size_t kResultsIPWidth = 39;
constexpr size_t kBenchmarksIPWidth = 24;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string Rule(size_t hyphens) { return "      " + std::string(hyphens, '-') + "\n"; }

std::string Speed(const probe::Result& r) { return FormatBytes(r.BytesPerSec) + "/s"; }

// Percentage change from the single connection to the stable value: 10 to 13.5 MiB/s gives (1.35 -
// 1) * 100, shown as "+35%".
std::string Gain(const probe::Benchmark& b) {
  double single = b.Single.BytesPerSec;
  double stable = b.Stable.BytesPerSec;
  // Written as !(x > 0) so that NaN is turned away along with zero and negative speeds, before the
  // division.
  if (!(single > 0) || !(stable > 0) || b.Stable.Err) return "--";
  return Sprintf("%+.0f%%", (stable / single - 1) * 100);
}

}  // namespace

// Counts win over the status text once there is more than one request: 6 of 8 gives "HIT 6/8" even
// beside a "MISS" status.
std::string CacheSummary(const probe::Result& r) {
  if (r.CacheTotal > 1) return Sprintf("HIT %d/%d", r.CacheHits, r.CacheTotal);
  if (!Blank(r.CacheStatus)) return Printable(r.CacheStatus);
  return "--";
}

void Console::Results(const std::vector<probe::Result>& results) {
  finishProgress();
  const std::string rule = Rule(64);
  Write("\n");
  Write("      测试结果\n");
  Write(rule);
  Write(Sprintf("      %-3s %-39s %8s %10s %s\n", "序", "入口地址", "首包", "速度", "状态"));
  Write(rule);
  int n = 0;
  for (const probe::Result& r : results) {
    n++;
    Write(Sprintf("      %-3d %-39s %8s %10s %s\n", n, Shorten(r.IP, kResultsIPWidth), FormatDuration(r.TTFB),
                  Speed(r), r.Err ? "失败" : "通过"));
    if (r.Err) Write(Sprintf("          原因：%v\n", r.Err));
  }
  Write(rule);
}

// Benchmarks picks these seven cells by index, so their order here is the column order.
std::vector<std::string> BenchmarkCells(const probe::Benchmark& b) {
  // Round errors are listed below the row; only the single connection and
  // the stable value decide the verdict.
  const bool failed = b.Single.Err || b.Stable.Err;
  return {FormatDuration(b.Single.TTFB), Speed(b.Single), Speed(b.RoundOne), Speed(b.RoundTwo),
          Speed(b.Stable),               Gain(b),         failed ? "失败" : "通过"};
}

void Console::Benchmarks(const std::vector<probe::Benchmark>& benchmarks) {
  finishProgress();
  const std::string rule = Rule(112);
  Write("\n");
  Write("      单连接与两轮并发分段对比\n");
  Write(rule);
  Write(Sprintf("      %-3s %-24s %8s %11s %11s %11s %11s %8s %s\n", "序", "入口地址", "首包", "单连接", "第一轮",
                "第二轮", "稳定值", "提升", "状态"));
  Write(rule);
  int n = 0;
  for (const probe::Benchmark& b : benchmarks) {
    n++;
    const std::vector<std::string> c = BenchmarkCells(b);
    Write(Sprintf("      %-3d %-24s %8s %11s %11s %11s %11s %8s %s\n", n,
                  Shorten(b.Candidate.IP, kBenchmarksIPWidth), c[0], c[1], c[2], c[3], c[4], c[5], c[6]));
    Write(Sprintf("          缓存：第一轮 %s；第二轮 %s\n", CacheSummary(b.RoundOne), CacheSummary(b.RoundTwo)));
    // An error in Stable gets no line here; it shows only as the failed verdict and a "--" gain.
    if (b.Single.Err) Write(Sprintf("          单连接：%v\n", b.Single.Err));
    if (b.RoundOne.Err) Write(Sprintf("          第一轮：%v\n", b.RoundOne.Err));
    if (b.RoundTwo.Err) Write(Sprintf("          第二轮：%v\n", b.RoundTwo.Err));
  }
  Write(rule);
}

void Console::Headers(const probe::Result& result) {
  finishProgress();
  // Every text here is the server's, so none reaches the terminal raw.
  std::string protocol = Blank(result.Protocol) ? "--" : Printable(result.Protocol);
  Write(Sprintf("      HTTP 协议：%s，状态码：%d，缓存：%s\n", protocol, result.StatusCode, CacheSummary(result)));
  if (result.Headers.empty()) {
    Write("      （响应未提供可显示的 Header）\n");
    return;
  }
  // The map's std::string keys already compare byte by byte.
  for (const auto& [name, values] : result.Headers) {
    // Joined before escaping, so a control character in one value quotes the whole list as a
    // single text.
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) joined += ", ";
      joined += values[i];
    }
    Write(Sprintf("      %s: %s\n", Printable(name), Printable(joined)));
  }
}

}  // namespace velquist::ui
