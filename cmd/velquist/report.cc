/*
 * Turns the records a command gathered while running into JSON or CSV text, and puts such text in
 * a file or hands it to a callback. The speed test's record is joined by address: each candidate
 * is looked up in every stage's list, and where it is missing shows how far it got. The download's
 * record is filled through locked methods that find or create one entry per address, and is read
 * back as a copy. Both JSON builders share the same null, rounding and serialising helpers, so an
 * absent value looks the same in either object.
 */
#include "cmd/velquist/report.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cmd/velquist/sampling.h"
#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/cache_dir.h"
#include "internal/ui/console.h"

namespace velquist::cli {

using nlohmann::ordered_json;
using probe::Result;

namespace {

ordered_json errorText(const Error& err) { return err ? ordered_json(err.message()) : ordered_json(nullptr); }

// To `per` parts of one; divided last, so 4.6 comes out as the double
// nearest 4.6 and is written so.
double rounded(double v, double per) { return std::round(v * per) / per; }

// Milliseconds to one decimal: 12.345 ms becomes 123.45, rounds to 123 and is written as 12.3.
double millis(Duration d) { return rounded(std::chrono::duration<double, std::milli>(d).count(), 10); }

// Whole bytes per second; a negative speed is written as 0.
ordered_json rate(const Result& r) {
  return ordered_json(static_cast<int64_t>(std::llround(std::max(0.0, r.BytesPerSec))));
}

// The first entry with this address, or null. The pointer leads into `list`, so it holds only
// while that list is neither changed nor destroyed.
const Result* find(const std::vector<Result>& list, const std::string& ip) {
  for (const Result& r : list) {
    if (r.IP == ip) return &r;
  }
  return nullptr;
}

const probe::Benchmark* findBenchmark(const std::vector<probe::Benchmark>& list, const std::string& ip) {
  for (const probe::Benchmark& b : list) {
    if (b.Candidate.IP == ip) return &b;
  }
  return nullptr;
}

// A measurement that ran without error, its speed; null otherwise (the
// reason, if it ended the candidate's run, is in "reason").
ordered_json speedOf(const Result* r) { return r && !r->Err ? rate(*r) : ordered_json(nullptr); }

ordered_json candidateJSON(const testReport& t, const probe::Candidate& c) {
  const Result* health = find(t.health, c.IP);
  const Result* baseline = find(t.baselines, c.IP);
  const probe::Benchmark* bench = findBenchmark(t.benchmarks, c.IP);
  const Result* one = bench ? &bench->RoundOne : nullptr;
  const Result* two = bench ? &bench->RoundTwo : nullptr;
  const Result* stable = bench ? &bench->Stable : nullptr;
  ordered_json o;
  o["ip"] = c.IP;
  o["source"] = c.Source;
  o["first_byte_ms"] = health && health->TTFB > Duration::zero() ? ordered_json(millis(health->TTFB)) : nullptr;
  o["prescreen_status"] = health && health->StatusCode > 0 ? ordered_json(health->StatusCode) : nullptr;
  o["single_bytes_per_second"] = speedOf(baseline);
  // False rather than null when there is no baseline or it failed, so this key is a boolean in
  // every row.
  o["single_cut"] = baseline && !baseline->Err && baseline->Cut;
  o["round_one_bytes_per_second"] = speedOf(one);
  o["round_two_bytes_per_second"] = speedOf(two);
  o["stable_bytes_per_second"] = stable && probe::Passed(*stable) ? rate(*stable) : ordered_json(nullptr);
  // The total decides both keys: 0 hits of 5 is written as 0 and 5, while a total of 0 gives null
  // for both.
  o["cache_hits"] = stable && stable->CacheTotal > 0 ? ordered_json(stable->CacheHits) : nullptr;
  o["cache_total"] = stable && stable->CacheTotal > 0 ? ordered_json(stable->CacheTotal) : nullptr;
  // Where the candidate left the test and why; null for one still in at
  // the end (or one the test never reached).
  std::string at, why;
  // Tested in the order of the stages, and the first match wins: a pre-screen error is reported
  // even if later lists held the address too.
  if (health && health->Err) {
    at = "prescreen", why = health->Err.message();
  } else if (health && !find(t.finalists, c.IP)) {
    at = "prescreen", why = Sprintf("预筛通过，但未进入前 %d 个入围入口", t.finalists.size());
  } else if (baseline && baseline->Err) {
    // Without the check for an empty list, a run that ended before any rounds would report each
    // good baseline as dropped here.
    at = "baseline", why = baseline->Err.message();
  } else if (baseline && !bench && !t.benchmarks.empty()) {
    at = "first_batch", why = "单连接成绩未进入并发测速";
  } else if (stable && stable->Err) {
    at = "rounds", why = stable->Err.message();
  }
  o["dropped_at"] = at.empty() ? ordered_json(nullptr) : ordered_json(at);
  o["reason"] = why.empty() ? ordered_json(nullptr) : ordered_json(why);
  return o;
}

// The replace handler matters: the library's default throws on invalid UTF-8, and error texts or
// paths may hold such bytes.
std::string dump(const ordered_json& o) {
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// A field as RFC 4180 has it: quoted when it holds a separator, a quote or
// a line break.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside the field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void csvRow(std::string* out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) *out += ',';
    *out += csvField(cells[i]);
  }
  *out += "\r\n";
}

}  // namespace

// Tells a disagreement from other failures by the exact message, so an error that wraps
// kSampleDisagrees in more text counts as "failed".
std::string sampleVerdict(const Result& sample) {
  if (!sample.Err) return "agreed";
  return sample.Err.message() == kSampleDisagrees ? "disagreed" : "failed";
}

// Listing an address again replaces its source but keeps the verdict and bytes it already has.
void getReport::candidates(const std::vector<probe::Candidate>& cands) {
  std::lock_guard<std::mutex> l(mu);
  for (const probe::Candidate& c : cands) of(c.IP).source = c.Source;
}

void getReport::sampled(const Result& sample, const std::string& verdict) {
  std::lock_guard<std::mutex> l(mu);
  edge& e = of(sample.IP);
  e.sample = verdict;
  e.bytes += sample.Bytes;
}

void getReport::judged(const std::string& ip, const std::string& verdict) {
  std::lock_guard<std::mutex> l(mu);
  of(ip).sample = verdict;
}

void getReport::delivered(const std::string& ip, int64_t bytes) {
  // Returns before the lookup, so an empty delivery doesn't create an entry for an unknown
  // address.
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> l(mu);
  of(ip).bytes += bytes;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding.
std::vector<getReport::edge> getReport::edges() const {
  std::lock_guard<std::mutex> l(mu);
  return list;
}

// Doesn't lock, as its callers hold the non-recursive mutex already. An unknown address is
// appended with an empty source, and that may move the list's storage: use the reference before
// the next call and before releasing the lock.
getReport::edge& getReport::of(const std::string& ip) {
  for (edge& e : list) {
    if (e.ip == ip) return e;
  }
  list.push_back(edge{ip, "", "not sampled", 0});
  return list.back();
}

std::string testJSON(const testReport& t, const Error& err, double seconds) {
  ordered_json o;
  o["ok"] = !err;
  o["error"] = errorText(err);
  o["seconds"] = rounded(seconds, 1000);
  o["recommended"] = t.recommended.empty() ? ordered_json(nullptr) : ordered_json(t.recommended);
  ordered_json list = ordered_json::array();
  for (const probe::Candidate& c : t.candidates) list.push_back(candidateJSON(t, c));
  o["candidates"] = std::move(list);
  return dump(o);
}

// Only the edges are read under the lock; the other fields are read directly, so nothing may still
// be writing them when this is called.
std::string getJSON(const getReport& g, const Error& err, double seconds) {
  ordered_json o;
  o["ok"] = !err;
  o["error"] = errorText(err);
  o["seconds"] = rounded(seconds, 1000);
  o["url"] = RedactURL(g.url);
  // Null until the download is done, so a finished empty file (size 0) differs from no file at
  // all.
  auto known = [&g](auto v) { return g.done ? ordered_json(v) : ordered_json(nullptr); };
  o["path"] = known(g.path);
  o["size"] = known(g.size);
  o["sha256"] = known(g.sha256);
  o["expected_sha256"] = g.expected.empty() ? ordered_json(nullptr) : ordered_json(g.expected);
  o["ranged"] = known(g.ranged);
  o["workers"] = known(g.workers);
  o["chunk_size"] = known(g.chunkSize);
  ordered_json list = ordered_json::array();
  for (const getReport::edge& e : g.edges()) {
    list.push_back(ordered_json{{"ip", e.ip}, {"source", e.source}, {"sample", e.sample}, {"bytes", e.bytes}});
  }
  o["edges"] = std::move(list);
  return dump(o);
}

std::string finalistsCSV(const testReport& t) {
  std::string out = "\xEF\xBB\xBF";
  csvRow(&out, {"序", "入口地址", "来源", "首包", "单连接", "第一轮", "第二轮", "稳定值", "提升", "状态"});
  // The table's rows best first, as the recommendation ranks them, then the
  // finalists that never reached the rounds in their baselines' order.
  std::vector<const probe::Benchmark*> rows;
  for (const probe::Benchmark& b : t.benchmarks) rows.push_back(&b);
  // Passing rows come before failing ones whatever their speed: a pass at 2 MB/s precedes a
  // failure at 9 MB/s. Equal rows keep their order in the list. Sorting pointers leaves the report
  // itself untouched.
  std::stable_sort(rows.begin(), rows.end(), [](const probe::Benchmark* a, const probe::Benchmark* b) {
    const bool pa = probe::Passed(a->Stable), pb = probe::Passed(b->Stable);
    if (pa != pb) return pa;
    return a->Stable.BytesPerSec > b->Stable.BytesPerSec;
  });
  int n = 0;
  for (const probe::Benchmark* b : rows) {
    std::vector<std::string> cells = {std::to_string(++n), b->Candidate.IP, b->Candidate.Source};
    for (std::string& c : ui::BenchmarkCells(*b)) cells.push_back(std::move(c));
    csvRow(&out, cells);
  }
  for (const Result& r : t.baselines) {
    if (findBenchmark(t.benchmarks, r.IP)) continue;
    // Holds nothing but the baseline, so just the first two cells are used and the round columns
    // are filled with dashes. Numbering runs on from the rows above.
    probe::Benchmark b;
    b.Single = r;
    std::vector<std::string> c = ui::BenchmarkCells(b);
    csvRow(&out, {std::to_string(++n), r.IP, r.Source, c[0], c[1], "--", "--", "--", "--",
                  r.Err ? "失败" : "未参与并发测速"});
  }
  return out;
}

// With "-" the result is always success; only replacing a file can return an error.
Error writeReport(const std::string& path, std::string_view text, const std::function<void(std::string_view)>& out) {
  if (path == "-") {
    out(text);
    return Error();
  }
  if (Error e = probe::replaceOwnerFile(path, text)) return Errorf("写入结果文件失败：%w", e);
  return Error();
}

}  // namespace velquist::cli
