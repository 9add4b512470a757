#include <chrono>

#include "internal/base/format.h"
#include "internal/ui/console.h"

namespace velquist::ui {

std::string FormatBytes(double v) {
  // NaN fails every comparison, so it passes through to the "B" form as is.
  if (v < 0) v = 0;
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    unit++;
  }
  if (unit == 0) return Sprintf("%.0f %s", v, kUnits[unit]);
  return Sprintf("%.2f %s", v, kUnits[unit]);
}

std::string FormatDuration(Duration d) {
  if (d <= Duration::zero()) return "--";
  if (d < std::chrono::seconds(1)) {
    return Sprintf("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  // Whole seconds and the remainder apart keep long durations exact before
  // the last rounding.
  int64_t ns = d.count();
  double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return Sprintf("%.2fs", secs);
}

}  // namespace velquist::ui
