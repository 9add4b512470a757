/*
 * Keeps per-host speed results in one JSON file and hands back the addresses that are still
 * recent. A read runs from the file's text through decodeHistory to a single host's list, then
 * drops stale entries and addresses that do not parse. A save decodes the same file, swaps in the
 * one host's new list, encodes the whole map and hands the finished text over to replace the file.
 * Times are held as UTC seconds, nanoseconds and an offset, so comparisons ignore the zone while
 * other hosts' times are written back in their own.
 */
#include "internal/probe/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_text.h"
#include "internal/probe/cache_dir.h"
#include "internal/probe/ipaddr.h"

namespace velquist::probe {

namespace {

constexpr const char* kAppDir = "velquist";
constexpr const char* kFileName = "history.json";
// The cap applies to the list being saved. Reading does not shorten a longer list found in the
// file, and a save writes other hosts' lists back at their full length.
constexpr size_t kMaxEntries = 16;
constexpr auto kFreshFor = std::chrono::hours(720);
// A real file holds a few entries for each site tested; anything near this
// size was not written by the program, and reading it would only cost time
// and memory.
constexpr size_t kMaxFileSize = 8 << 20;

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The member order matters: the defaulted comparison looks at sec first and nsec second. That is
// time order only while nsec stays within 0..999999999, which toInstant and parseRFC3339 both
// ensure.
struct instant {
  int64_t sec;
  int32_t nsec;
  auto operator<=>(const instant&) const = default;
};

instant toInstant(WallClock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Integer division rounds toward zero, so an instant before 1970 leaves a negative remainder.
  // For -1 ns, sec is 0 and rest is -1; borrowing a second gives sec -1 and rest 999999999.
  if (rest < 0) {
    sec--;
    rest += 1000000000;
  }
  return instant{sec, static_cast<int32_t>(rest)};
}

// Division rounded down instead of toward zero: floorDiv(-1, 86400) is -1, where plain division
// gives 0. formatRFC3339 relies on this to find the right day before 1970. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Reads exactly n decimal digits at pos. On failure *out is left unset, so callers must test the
// result before using the value. The bounds check lets parseRFC3339 call it at positions it has
// not checked itself.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// A speed as the file writes it. A number beyond the range of a double is no
// usable speed and reads as 0, which costs nothing but that entry's rank.
double speedFromJSON(std::string_view num) {
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v)) return 0;
  return v;
}

// One entry object (or null, an empty entry); false when a known member has
// the wrong type. Unknown members are skipped.
bool decodeEntry(JSONReader& r, historyEntry* out) {
  *out = historyEntry{};
  if (r.ReadNull()) return true;
  if (!r.EnterObject()) return false;
  std::string name;
  while (r.NextMember(&name)) {
    // A null member keeps its default whatever its type. A null "last_success" therefore stays at
    // year 1, and historicalIPsAt later drops the entry as stale.
    if (r.ReadNull()) continue;
    if (name == "ip") {
      if (!r.ReadString(&out->IP)) return false;
    } else if (name == "bytes_per_second") {
      std::string_view num;
      if (!r.ReadNumber(&num)) return false;
      out->BytesPerSec = speedFromJSON(num);
    } else if (name == "last_success") {
      std::string text;
      if (!r.ReadString(&text)) return false;
      auto t = parseRFC3339(text);
      if (!t) return false;
      out->LastSuccess = *t;
    } else if (!r.SkipValue()) {
      return false;
    }
  }
  return r.ok();
}

}  // namespace

std::string historyPath() {
  std::string dir = userCacheDir();
  if (dir.empty()) return std::string();
  return joinPath(joinPath(dir, kAppDir), kFileName);
}

historyTime localHistoryTime(WallClock::time_point t) {
  instant in = toInstant(t);
  std::time_t s = static_cast<std::time_t>(in.sec);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &s);
#else
  localtime_r(&s, &tm);
#endif
  // The offset is the local civil time read back as if it were UTC, minus
  // the instant; this needs no tm_gmtoff.
  sys_days d = sys_days{std::chrono::year{tm.tm_year + 1900} /
                        std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  int64_t local = static_cast<int64_t>(d.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 +
                  tm.tm_min * 60 + tm.tm_sec;
  // With a zone eight hours ahead, 03:04:05 UTC has the local clock at 11:04:05, so the difference
  // is 28800 seconds.
  return historyTime{in.sec, in.nsec, static_cast<int32_t>(local - in.sec)};
}

std::pair<std::string, Error> formatRFC3339(const historyTime& t) {
  int64_t local = t.unix_sec + t.offset_sec;
  int64_t day = floorDiv(local, 86400);
  // Rounding down keeps the second of the day within 0..86399. For local -1, day is -1 and sod is
  // 86399, which prints as 1969-12-31T23:59:59.
  int64_t sod = local - day * 86400;
  year_month_day ymd{sys_days{days{day}}};
  int y = static_cast<int>(ymd.year());
  // The year checked is the local one, so an offset can push a time out of range:
  // 9999-12-31T20:00:00Z at +08:00 falls in year 10000 and fails.
  if (y < 0 || y > 9999) {
    return {std::string(), Error::New("Time.MarshalJSON: year outside of range [0,9999]")};
  }
  int off_min = t.offset_sec / 60;  // seconds of an offset are not shown
  if (std::abs(off_min) / 60 >= 24) {
    return {std::string(), Error::New("Time.MarshalJSON: timezone hour outside of range [0,23]")};
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  std::string out = buf;
  // 120000000 ns prints as ".120000000" and is trimmed to ".12". Since nsec is not zero, trimming
  // stops at a nonzero digit before it reaches the dot.
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    int a = std::abs(off_min);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off_min < 0 ? '-' : '+', a / 60, a % 60);
    out += buf;
  }
  return {out, Error()};
}

std::optional<historyTime> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The order of the tests matters: the length check comes before s[4] and the later separators
  // are indexed, so a short text is rejected without reading past its end.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                     std::chrono::day{static_cast<unsigned>(d)}};
  // ymd.ok() knows month lengths and leap years, so 2025-02-29 is refused. A leap second written
  // as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The scale reaches 0 after nine digits, so further ones are accepted but add nothing:
    // ".1234567891" gives 123456789, cut and not rounded.
    int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds. "-00:00" gives 0, which is written back
    // as "Z".
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t local = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                  h * 3600 + mi * 60 + sec;
  return historyTime{local - offset, nsec, offset};
}

bool decodeHistory(std::string_view text, historyFile* out) {
  out->clear();
  // Syntax first, over the whole text: a file that is not JSON keeps nothing.
  {
    JSONReader check(text);
    if (!check.SkipValue() || !check.AtEnd()) return false;
  }
  JSONReader r(text);
  if (r.ReadNull()) return true;
  if (!r.EnterObject()) return false;
  std::string host;
  while (r.NextMember(&host)) {
    // The list joins the map only when complete, so a bad entry drops its whole host while hosts
    // before it stay. A null list counts as empty, and a repeated host name replaces the earlier
    // list.
    std::vector<historyEntry> list;
    if (!r.ReadNull()) {
      if (!r.EnterArray()) return false;
      while (r.NextElement()) {
        historyEntry e;
        if (!decodeEntry(r, &e)) return false;
        list.push_back(std::move(e));
      }
    }
    (*out)[host] = std::move(list);
  }
  return r.ok();
}

std::pair<std::string, Error> encodeHistory(const historyFile& f) {
  if (f.empty()) return {"{}", Error()};
  std::string out = "{\n";
  bool first_host = true;
  for (const auto& [host, list] : f) {
    if (!first_host) out += ",\n";
    first_host = false;
    out += "  ";
    AppendJSONString(&out, host);
    out += ": ";
    if (list.empty()) {
      out += "[]";
      continue;
    }
    out += "[\n";
    for (size_t i = 0; i < list.size(); i++) {
      const historyEntry& e = list[i];
      // JSON has no form for NaN or infinity. Failing returns empty text, so a caller cannot
      // mistake half a document for a whole one.
      if (!std::isfinite(e.BytesPerSec)) {
        return {std::string(),
                Errorf("json: unsupported value: %s", FormatFloatShortest(e.BytesPerSec))};
      }
      auto [when, err] = formatRFC3339(e.LastSuccess);
      if (err) return {std::string(), err};
      out += "    {\n      \"ip\": ";
      AppendJSONString(&out, e.IP);
      out += ",\n      \"bytes_per_second\": ";
      out += FormatFloatShortest(e.BytesPerSec);
      out += ",\n      \"last_success\": ";
      AppendJSONString(&out, when);
      out += "\n    }";
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return {out, Error()};
}

std::vector<std::string> historicalIPsAt(const std::string& path, const std::string& host,
                                         WallClock::time_point now) {
  std::vector<std::string> ips;
  if (path.empty()) return ips;
  std::string text;
  if (!readRegularFile(path, kMaxFileSize, &text)) return ips;
  historyFile f;
  if (!decodeHistory(text, &f)) return ips;
  auto it = f.find(host);
  if (it == f.end()) return ips;
  instant cutoff = toInstant(now - kFreshFor);
  for (const historyEntry& e : it->second) {
    // An entry exactly 720 hours old is already stale. The test is on UTC instants, so the stored
    // offset plays no part.
    if (instant{e.LastSuccess.unix_sec, e.LastSuccess.nsec} <= cutoff) continue;
    if (!parseIP(e.IP)) continue;
    ips.push_back(e.IP);
  }
  return ips;
}

Error saveHistoryAt(const std::string& path, const std::string& host,
                    const std::vector<Result>& results,
                    const std::function<WallClock::time_point()>& now) {
  if (path.empty()) return Error();
  historyFile f;
  std::string text;
  // A broken file is replaced: keep what decoded and drop the rest.
  if (readRegularFile(path, kMaxFileSize, &text)) decodeHistory(text, &f);

  std::vector<historyEntry> list;
  for (const Result& r : results) {
    if (!Passed(r)) continue;
    list.push_back(historyEntry{r.IP, r.BytesPerSec, localHistoryTime(now())});
  }
  // A NaN speed would break the sort's ordering; encoding rejects it below.
  bool all_numbers = std::none_of(list.begin(), list.end(),
                                  [](const historyEntry& e) { return std::isnan(e.BytesPerSec); });
  if (all_numbers) {
    std::sort(list.begin(), list.end(), [](const historyEntry& a, const historyEntry& b) {
      return a.BytesPerSec > b.BytesPerSec;
    });
  }
  if (list.size() > kMaxEntries) list.resize(kMaxEntries);
  // This also happens when nothing passed: the host then gets an empty list, and its earlier
  // addresses are forgotten.
  f[host] = std::move(list);

  if (Error err = makeDirs(parentDir(path))) return err;
  // The whole text is built before the file is touched, so a failed encoding leaves the old file
  // as it was, though directories may already have been created.
  auto [body, err] = encodeHistory(f);
  if (err) return err;
  body += '\n';
  return replaceOwnerFile(path, body);
}

std::vector<std::string> HistoricalIPs(const std::string& host) {
  return historicalIPsAt(historyPath(), host, WallClock::now());
}

Error SaveHistory(const std::string& host, const std::vector<Result>& results) {
  return saveHistoryAt(historyPath(), host, results, [] { return WallClock::now(); });
}

}  // namespace velquist::probe
