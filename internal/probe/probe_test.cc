/*
 * Checks the header helpers, the two sort orders and the progress writers on values built in
 * memory, without any network. Two small builders fill the fields that the sorts compare, and the
 * IP field carries a readable label, so an expected order can be written as a list of names. The
 * parsing and cache tests run through tables and print the offending input or case name on
 * failure.
 */
#include "internal/probe/probe.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velquist::probe {
namespace {

using std::chrono::milliseconds;

constexpr double kMiB = 1048576.0;

std::vector<std::string> IPs(const std::vector<Result>& rs) {
  std::vector<std::string> out;
  for (const Result& r : rs) out.push_back(r.IP);
  return out;
}

// The default of 100 ms gives results equal TTFB, so a test that leaves it out compares pass state
// and speed alone.
Result Speed(std::string ip, double bps, bool hash_ok, bool failed, int ttfb_ms = 100) {
  Result r;
  r.IP = std::move(ip);
  r.BytesPerSec = bps;
  r.HashOK = hash_ok;
  r.TTFB = milliseconds(ttfb_ms);
  if (failed) r.Err = Error::New("boom");
  return r;
}

// HashOK stays false in what this builds, so the health ordering tests also show that a healthy
// result does not need it.
Result Health(std::string ip, bool failed, int ttfb_ms, int connect_ms) {
  Result r;
  r.IP = std::move(ip);
  r.TTFB = milliseconds(ttfb_ms);
  r.Connect = milliseconds(connect_ms);
  if (failed) r.Err = Error::New("boom");
  return r;
}

// In "-x" the leading hyphen keeps the capital flag set, giving "-X". An underscore is a token
// character but starts no new word, hence "Foo_bar". One byte outside the token set, such as the
// space in "bad name", leaves the whole name as it was.
TEST(CanonicalHeaderKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CF-CACHE-STATUS", "Cf-Cache-Status"},
      {"x-cache", "X-Cache"},
      {"X-Cache-Status", "X-Cache-Status"},
      {"etag", "Etag"},
      {"content-md5", "Content-Md5"},
      {"foo_bar", "Foo_bar"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"1abc", "1abc"},
      {"", ""},
      // Not a token: left exactly as given.
      {"bad name", "bad name"},
      {"x-cache:", "x-cache:"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << "input " << in;
  }
}

TEST(HeaderGet, MatchesNamesRegardlessOfCaseAndTakesFirstValue) {
  HeaderMap h;
  h["Cf-Cache-Status"] = {"HIT", "MISS"};
  h["x-weird-Case"] = {"v"};  // a hand-built map with a non-canonical key
  h["Empty"] = {};
  EXPECT_EQ(HeaderGet(h, "CF-Cache-Status"), "HIT");
  EXPECT_EQ(HeaderGet(h, "cf-cache-status"), "HIT");
  // The canonical form "X-Weird-Case" is not a key of this map, so the value can be found only by
  // the scan that ignores case.
  EXPECT_EQ(HeaderGet(h, "X-WEIRD-CASE"), "v");
  EXPECT_EQ(HeaderGet(h, "Empty"), "");
  EXPECT_EQ(HeaderGet(h, "Missing"), "");
  EXPECT_EQ(HeaderGet(HeaderMap{}, "X-Cache"), "");
}

TEST(ParseContentLength, OnlyDigitsThatFit) {
  // Leading zeros are accepted. 9223372036854775807 is the largest value that fits, and one more
  // must give -1 rather than wrap. Signs, spaces and the "0x" prefix are refused because they are
  // not decimal digits.
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"8388608", 8388608},
      {"000123", 123},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"99999999999999999999", -1},
      {"", -1},
      {"-1", -1},
      {"+5", -1},
      {"1 2", -1},
      {" 12", -1},
      {"12a", -1},
      {"0x10", -1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseContentLength(in), want) << "input " << in;
}

// Covers the four combinations of error and hash state; one of them passes.
TEST(Passed, NeedsNoErrorAndHashOK) {
  EXPECT_TRUE(Passed(Speed("a", 1, true, false)));
  EXPECT_FALSE(Passed(Speed("a", 1, false, false)));
  EXPECT_FALSE(Passed(Speed("a", 1, true, true)));
  EXPECT_FALSE(Passed(Speed("a", 1, false, true)));
}

TEST(SortResults, PassedBeforeFasterFailed) {
  // The failed entry has HashOK set and fifty times the speed, so its error alone must put it
  // last.
  std::vector<Result> rs = {Speed("failed-fast", 50 * kMiB, true, true),
                            Speed("passed-slow", 1 * kMiB, true, false)};
  SortResults(rs);
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"passed-slow", "failed-fast"}));
}

TEST(SortResults, HashNotOKRanksWithFailed) {
  // "nohash" carries no error, yet it must fall behind the much slower "ok", because a pass needs
  // the hash as well.
  std::vector<Result> rs = {Speed("nohash", 90 * kMiB, false, false),
                            Speed("failed", 80 * kMiB, true, true),
                            Speed("ok", 2 * kMiB, true, false)};
  SortResults(rs);
  // The two non-passed ones are ordered among themselves by speed.
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"ok", "nohash", "failed"}));
}

TEST(SortResults, SpeedThenTTFBThenInputOrder) {
  // "fast" has the worst TTFB and "slow" the best, which shows that speed is compared first. The
  // three "eq-late" entries tie on speed and TTFB, so their order depends on the sort being
  // stable.
  std::vector<Result> rs = {
      Speed("slow", 1 * kMiB, true, false, 10),
      Speed("eq-late-1", 5 * kMiB, true, false, 200),
      Speed("eq-early", 5 * kMiB, true, false, 50),
      Speed("eq-late-2", 5 * kMiB, true, false, 200),
      Speed("fast", 9 * kMiB, true, false, 900),
      Speed("eq-late-3", 5 * kMiB, true, false, 200),
  };
  SortResults(rs);
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"fast", "eq-early", "eq-late-1", "eq-late-2",
                                               "eq-late-3", "slow"}));
}

TEST(SortResults, FailedOrderedBySpeedThenTTFB) {
  std::vector<Result> rs = {
      Speed("f-slow", 1 * kMiB, false, true, 5),
      Speed("f-late", 3 * kMiB, false, true, 300),
      Speed("f-early", 3 * kMiB, false, true, 30),
  };
  SortResults(rs);
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"f-early", "f-late", "f-slow"}));
}

TEST(SortResults, EmptyAndSingle) {
  std::vector<Result> none;
  SortResults(none);
  EXPECT_TRUE(none.empty());
  std::vector<Result> one = {Speed("only", 1, false, true)};
  SortResults(one);
  EXPECT_EQ(IPs(one), (std::vector<std::string>{"only"}));
}

TEST(SortHealthResults, NoErrorFirstThenTTFBThenConnect) {
  // The failed entries with 20 ms would lead if TTFB were compared before the error. "ok-100-c3"
  // and "ok-100-c3-b" tie on all three keys and must keep their input order.
  std::vector<Result> rs = {
      Health("failed-quick", true, 20, 1),
      Health("ok-300", false, 300, 5),
      Health("ok-100-c9", false, 100, 9),
      Health("ok-100-c3", false, 100, 3),
      Health("ok-100-c3-b", false, 100, 3),
      Health("failed-slow", true, 500, 1),
      Health("failed-quick-c0", true, 20, 0),
  };
  SortHealthResults(rs);
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"ok-100-c3", "ok-100-c3-b", "ok-100-c9", "ok-300",
                                               "failed-quick-c0", "failed-quick",
                                               "failed-slow"}));
}

TEST(SortHealthResults, IgnoresHashOKAndSpeed) {
  Result a = Health("a", false, 50, 5);
  a.HashOK = false;
  a.BytesPerSec = 1;
  Result b = Health("b", false, 80, 5);
  b.HashOK = true;
  b.BytesPerSec = 1e9;
  // The input starts with b, which has the better hash state and speed, so the sort has to move a
  // forward on TTFB alone.
  std::vector<Result> rs = {b, a};
  SortHealthResults(rs);
  EXPECT_EQ(IPs(rs), (std::vector<std::string>{"a", "b"}));
}

TEST(CacheStatus, Rules) {
  struct Case {
    const char* name;
    HeaderMap headers;
    const char* want;
  };
  // The lower-case name is found by the fallback scan and its value keeps its case. In "first
  // value only" the later "HIT" is not considered: the empty first value sends the search on to
  // X-Cache. An empty value list does the same.
  const Case cases[] = {
      {"lower-case name and value kept", {{"cf-cache-status", {"hit"}}}, "hit"},
      {"blank first field falls through", {{"Cf-Cache-Status", {"   "}}, {"X-Cache", {"MISS"}}},
       "MISS"},
      {"none of the fields", {{"Content-Type", {"text/plain"}}}, "--"},
      {"no headers at all", {}, "--"},
      {"two statuses unchanged", {{"X-Cache", {"HIT, HIT"}}}, "HIT, HIT"},
      {"trimmed", {{"X-Cache-Status", {"\t EXPIRED \r\n"}}}, "EXPIRED"},
      {"order of fields", {{"X-Cache-Status", {"C"}}, {"X-Cache", {"B"}}, {"Cf-Cache-Status", {"A"}}},
       "A"},
      {"first value only", {{"Cf-Cache-Status", {"", "HIT"}}, {"X-Cache", {"MISS"}}}, "MISS"},
      {"empty value list", {{"Cf-Cache-Status", {}}, {"X-Cache-Status", {"DYNAMIC"}}}, "DYNAMIC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cacheStatus(c.headers), c.want) << c.name;
  }
}

TEST(IsCacheHit, WholeTextIgnoringCase) {
  for (const char* hit : {"HIT", "hit", "Hit", "hIt"}) EXPECT_TRUE(isCacheHit(hit)) << hit;
  // " HIT" is a miss because isCacheHit does not trim; cacheStatus has already trimmed what it
  // returns. A list such as "HIT, HIT" is not split, so it counts as a miss too.
  for (const char* miss : {"--", "", "MISS", "HIT, HIT", "HIT from edge", " HIT", "HITS", "HI"}) {
    EXPECT_FALSE(isCacheHit(miss)) << miss;
  }
  // As the counting probes use it: on the condensed status.
  EXPECT_TRUE(isCacheHit(cacheStatus({{"cf-cache-status", {"hit"}}})));
  // An empty header map condenses to "--", which is not a hit.
  EXPECT_FALSE(isCacheHit(cacheStatus({})));
}

TEST(ProgressWriter, ReportsRunningTotalOnEveryWrite) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  progressWriter w;
  w.total = 8388608;
  w.fn = [&](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  const char buf[10] = {};
  EXPECT_EQ(w.Write(buf, 10), 10u);
  EXPECT_EQ(w.Write(buf, 0), 0u);
  EXPECT_EQ(w.Write(buf, 3), 3u);
  EXPECT_EQ(w.written, 13);
  // The empty write in the middle still reports, repeating the total of 10.
  std::vector<std::pair<int64_t, int64_t>> want = {{10, 8388608}, {10, 8388608}, {13, 8388608}};
  EXPECT_EQ(calls, want);
}

TEST(DeltaProgressWriter, ReportsNonEmptyBlocksOnly) {
  std::vector<int64_t> calls;
  deltaProgressWriter w;
  w.fn = [&](int64_t n) { calls.push_back(n); };
  const char buf[7] = {};
  EXPECT_EQ(w.Write(buf, 0), 0u);
  EXPECT_EQ(w.Write(buf, 7), 7u);
  EXPECT_EQ(w.Write(buf, 0), 0u);
  EXPECT_EQ(w.Write(buf, 2), 2u);
  // Unlike progressWriter, this one skips empty blocks and reports block sizes, not a running sum.
  EXPECT_EQ(calls, (std::vector<int64_t>{7, 2}));
}

TEST(ContentRangeTest, OneRangeSpelledExactly) {
  int64_t first = -1, last = -1, total = -1;
  EXPECT_TRUE(parseContentRange("bytes 4194304-8388607/10485760", &first, &last, &total));
  EXPECT_EQ(first, 4194304);
  EXPECT_EQ(last, 8388607);
  EXPECT_EQ(total, 10485760);
  // The shortest valid range: one byte, with FIRST equal to LAST and LAST one below TOTAL.
  EXPECT_TRUE(parseContentRange("Bytes 0-0/1", &first, &last, &total));
  for (const char* bad : {"", "bytes 0-9/*", "bytes */10", "bytes 0-1,5-6/10", "bytes 5-4/10", "bytes 0-10/10",
                          "items 0-1/10", "bytes 0-1/10/2", "bytes -1-1/10", "bytes0-1/10", " bytes 0-0/1",
                          "bytes  0-0/1", "bytes 0-0/1 ", "bytes +0-0/1", "bytes 0-0/99999999999999999999"}) {
    EXPECT_FALSE(parseContentRange(bad, &first, &last, &total)) << bad;
  }
  for (const char* empty : {"bytes */0", "Bytes */0"}) EXPECT_TRUE(emptyFileRange(empty)) << empty;
  for (const char* other : {"bytes */1", "bytes */00", "bytes 0-0/1", "bytes */0 ", "*/0", ""}) {
    EXPECT_FALSE(emptyFileRange(other)) << other;
  }
}

}  // namespace
}  // namespace velquist::probe
