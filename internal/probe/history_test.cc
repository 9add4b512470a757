/*
 * Checks the history store through real files in temporary directories, and its time and JSON
 * conversions directly. A typical test writes file text by hand or with saveHistoryAt, then reads
 * it back through historicalIPsAt, decodeHistory or a byte comparison. Clocks are passed in,
 * mostly set around kNow, so that freshness does not depend on the day of the run. Some tests
 * change environment variables or the umask, which belong to the whole process, so tests must not
 * run side by side in threads of one process.
 */
#include "internal/probe/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace velquist::probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string first, because the
  // pointer from getenv may not survive the setenv that follows.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    // localtime_r need not look at TZ again by itself, so tzset makes the C library take up the
    // new zone before localHistoryTime runs. The destructor does the same for the restored zone.
    if (name_ == "TZ") tzset();
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is not the same as an empty value, so
    // it is removed again and not set to "".
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    if (name_ == "TZ") tzset();
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Owns a fresh directory for one test and removes it with all its contents at the end. It should
// be declared before anything that uses its paths, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velquist-history-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in its argument, so it needs a writable
    // buffer and not a literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, so comparing contents does not by itself show
// that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening by name follows a symbolic link and would write into its target. The tests that place a
// link at the path remove it before they write there again.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets what a result needs to count as passed. Tests that want a failure start from this and then
// set Err or clear HashOK, so that one field alone makes the difference.
Result Passing(const std::string& ip, double bps) {
  Result r;
  r.IP = ip;
  r.BytesPerSec = bps;
  r.HashOK = true;
  return r;
}

// The sum is made in nanoseconds and then cast to the clock's own unit. Tests that expect a last
// digit of 1 or 7 ns need a system clock that counts nanoseconds.
WallClock::time_point At(year_month_day d, nanoseconds tod) {
  return WallClock::time_point(duration_cast<WallClock::duration>(sys_days(d).time_since_epoch() + tod));
}

const WallClock::time_point kNow = At(2026y / 12 / 15, hours(0));

std::function<WallClock::time_point()> FixedClock(WallClock::time_point t) {
  return [t] { return t; };
}

// Hands out the given instants one per call, then keeps the last.
std::function<WallClock::time_point()> SequenceClock(std::vector<WallClock::time_point> ts) {
  // std::function may be copied, so the position is shared by all copies and a copy does not start
  // again from the first instant. The list must not be empty, or size() - 1 would wrap around.
  auto i = std::make_shared<size_t>(0);
  return [ts, i] {
    auto t = ts[std::min(*i, ts.size() - 1)];
    ++*i;
    return t;
  };
}

TEST(HistoryTest, PathFollowsCacheDirectory) {
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/someone");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(historyPath(), "/var/cache/someone/velquist/history.json");
  }
  {
    // A relative XDG_CACHE_HOME must be passed over in favour of the directory under HOME;
    // otherwise the file's place would depend on the working directory.
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(historyPath(), "/home/someone/.cache/velquist/history.json");
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(historyPath(), "/home/someone/.cache/velquist/history.json");
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(historyPath(), "");
    // No cache directory: nothing to read, saving is a silent no-op.
    EXPECT_TRUE(HistoricalIPs("a.example").empty());
    EXPECT_TRUE(SaveHistory("a.example", {Passing("1.1.1.1", 1)}).ok());
  }
}

TEST(HistoryTest, PublicFunctionsUseTheCacheDirectory) {
  TempDir dir;
  // Points the cache at the temporary directory, so the run does not touch the user's own history.
  // These two functions use the real clock, and the entry is read back well within its 30 days.
  ScopedEnv xdg("XDG_CACHE_HOME", dir.Path("cache").c_str());
  ASSERT_TRUE(SaveHistory("a.example", {Passing("104.16.1.7", 100)}).ok());
  EXPECT_TRUE(fs::exists(dir.Path("cache/velquist/history.json")));
  EXPECT_EQ(HistoricalIPs("a.example"), std::vector<std::string>{"104.16.1.7"});
}

TEST(HistoryTest, EmptyPathDisablesBoth) {
  EXPECT_TRUE(historicalIPsAt("", "a.example", kNow).empty());
  EXPECT_TRUE(saveHistoryAt("", "a.example", {Passing("1.1.1.1", 1)}, FixedClock(kNow)).ok());
}

TEST(HistoryTest, MissingFileIsCreatedWithItsDirectories) {
  TempDir dir;
  // A fixed umask makes the expected directory mode 0755 hold on any machine; with 077 it would
  // come out as 0700. It is put back before the first ASSERT, which could otherwise leave the
  // function with the mask still changed.
  mode_t old_mask = umask(022);
  std::string path = dir.Path("a/b/velquist/history.json");
  EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty());
  Error err = saveHistoryAt(path, "a.example", {Passing("104.16.1.7", 5)}, FixedClock(kNow));
  umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.message();

  for (const char* d : {"a", "a/b", "a/b/velquist"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.Path(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is for its owner alone, unlike the directories above it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow), std::vector<std::string>{"104.16.1.7"});
}

TEST(HistoryTest, DirectoryAndEncodingFailuresAreReported) {
  TempDir dir;
  // A file where the directory should be.
  WriteAll(dir.Path("blocker"), "x");
  Error err = saveHistoryAt(dir.Path("blocker/velquist/history.json"), "a.example",
                            {Passing("1.1.1.1", 1)}, FixedClock(kNow));
  ASSERT_FALSE(err.ok());
  // The message must name the path that got in the way, so that a user can find it.
  EXPECT_NE(err.message().find("blocker"), std::string::npos) << err.message();

  std::string path = dir.Path("history.json");
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 1)}, FixedClock(kNow)).ok());
  std::string before = ReadAll(path);
  // The two values take different ways to the same error: NaN skips the sort, while infinity is
  // sorted to the front. With two results neither is cut off by the limit of 16, so encodeHistory
  // meets the bad speed.
  for (double bad : {std::nan(""), HUGE_VAL}) {
    err = saveHistoryAt(path, "b.example", {Passing("2.2.2.2", 3), Passing("3.3.3.3", bad)},
                        FixedClock(kNow));
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(ReadAll(path), before) << "a failed encoding must not touch the file";
  }
}

TEST(HistoryTest, FreshnessWindowIsStrictlyLaterThan720Hours) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  // kNow is 2026-12-15T00:00:00Z, so the cut-off is 2026-11-15T00:00:00Z.
  WriteAll(path, R"({
  "a.example": [
    {"ip": "1.0.0.1", "bytes_per_second": 9, "last_success": "2026-11-15T05:30:00+05:30"},
    {"ip": "1.0.0.2", "bytes_per_second": 8, "last_success": "2026-11-14T20:30:00.000000001-03:30"},
    {"ip": "not-an-ip", "bytes_per_second": 7, "last_success": "2026-12-14T00:00:00Z"},
    {"ip": "1.0.0.3", "bytes_per_second": 6, "last_success": "2026-11-14T23:59:59.999999999Z"},
    {"ip": "1.0.0.4", "bytes_per_second": 5, "last_success": "2026-11-16T00:00:00Z", "note": {"x": [1]}},
    {"bytes_per_second": 4, "last_success": "2026-12-14T00:00:00Z"},
    {"ip": " 1.0.0.5", "bytes_per_second": 3, "last_success": "2026-12-14T00:00:00Z"},
    {"ip": "2606:4700::1", "bytes_per_second": 2.5e3, "last_success": "2026-12-14T08:00:00+08:00"},
    {"ip": "1.0.0.6", "last_success": "2026-12-14T00:00:00Z"},
    {"ip": "1.0.0.7", "bytes_per_second": 1}
  ],
  "b.example": [
    {"ip": "9.9.9.9", "bytes_per_second": 1, "last_success": "2026-12-14T00:00:00Z"}
  ],
  "extra": 5
})");
  // Without "extra" being a list the file does not decode; check that first.
  EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty());

  std::string text = ReadAll(path);
  // The 10 is the length of the replaced text, "extra": 5 with its quotes.
  text.replace(text.find(R"("extra": 5)"), 10, R"("extra": [])");
  WriteAll(path, text);
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow),
            (std::vector<std::string>{"1.0.0.2", "1.0.0.4", "2606:4700::1", "1.0.0.6"}));
  EXPECT_TRUE(historicalIPsAt(path, "c.example", kNow).empty());

  // Days, not calendar arithmetic: exactly 30 days ago is out, 29 days in.
  ASSERT_TRUE(saveHistoryAt(path, "d.example",
                            {Passing("2.0.0.1", 3), Passing("2.0.0.2", 2), Passing("2.0.0.3", 1)},
                            SequenceClock({kNow - hours(24 * 30), kNow - hours(24 * 29),
                                           kNow - hours(24 * 30) + nanoseconds(1)}))
                  .ok());
  EXPECT_EQ(historicalIPsAt(path, "d.example", kNow),
            (std::vector<std::string>{"2.0.0.2", "2.0.0.3"}));
}

TEST(HistoryTest, BrokenFilesReadAsNothing) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  // The list mixes text that is not JSON with valid JSON of the wrong shape, since the two are
  // caught in different passes of decodeHistory. The s suffix makes std::string objects, to which
  // a NUL can be added without ending the text.
  const std::string broken[] = {
      "",
      "{",
      "not json",
      "[]",
      R"({"a.example": {"ip": "1.1.1.1"}})",
      R"({"a.example": [5]})",
      R"({"a.example": [{"ip": 7, "last_success": "2026-12-14T00:00:00Z"}]})",
      R"({"a.example": [{"ip": "1.1.1.1", "bytes_per_second": "fast"}]})",
      R"({"a.example": [{"ip": "1.1.1.1", "last_success": "yesterday"}]})",
      R"({"a.example": [{"ip": "1.1.1.1", "last_success": "2026-12-14T00:00:00Z"}]} trailing)",
      // A NUL byte does not end the text: what follows it is garbage.
      R"({"a.example": [{"ip": "1.1.1.1", "last_success": "2026-12-14T00:00:00Z"}]})"s + '\0' + "garbage",
      R"({"a.example": [{"ip": "1.1.1.1", "last_success": "2026-12-14T00:00:00Z"}]})"s + '\0',
      R"({"a.example": [{"ip": "1.1.1.1", "last_success": "2026-12-14T00:00:00Z"}])"s + '\0' + "}",
  };
  for (const std::string& text : broken) {
    WriteAll(path, text);
    EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty()) << text;
  }
  // A directory in the file's place is unreadable, not an error.
  EXPECT_TRUE(historicalIPsAt(dir.Path(""), "a.example", kNow).empty());
}

TEST(HistoryTest, SaveKeepsSixteenFastestFirst) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  std::vector<Result> results;
  // Speeds 1..20 in a scrambled order, plus failures that would otherwise win.
  for (int i = 0; i < 20; i++) {
    // 7 and 20 have no common factor, so i * 7 % 20 takes each value from 0 to 19 once. The speeds
    // begin 1, 8, 15, 2.
    int speed = (i * 7) % 20 + 1;
    results.push_back(Passing("10.0.0." + std::to_string(speed), speed * 1000.0));
  }
  Result failed = Passing("10.0.1.1", 1e9);
  failed.Err = Error::New("boom");
  Result bad_digest = Passing("10.0.1.2", 1e9);
  bad_digest.HashOK = false;
  // One failure goes near the front and the other at the end, so neither is left out merely
  // because of its place. At 1e9 either would lead the list if it were counted.
  results.insert(results.begin() + 3, failed);
  results.push_back(bad_digest);

  ASSERT_TRUE(saveHistoryAt(path, "a.example", results, FixedClock(kNow)).ok());
  std::vector<std::string> want;
  // Counts from 20 down to 5, which is sixteen addresses; speeds 1 to 4 are cut.
  for (int speed = 20; speed > 4; speed--) want.push_back("10.0.0." + std::to_string(speed));
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow), want);

  // Looks into the file as well, because historicalIPsAt filters what it returns and so cannot
  // show how many entries were stored.
  historyFile f;
  ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
  ASSERT_EQ(f["a.example"].size(), 16u);
  EXPECT_EQ(f["a.example"].front().BytesPerSec, 20000.0);
  EXPECT_EQ(f["a.example"].back().BytesPerSec, 5000.0);
}

TEST(HistoryTest, SaveReplacesOnlyTheSavedHost) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  // b.example's entries are far older than 30 days and in another zone.
  const std::string b_entries = R"([
    {"ip": "9.9.9.9", "bytes_per_second": 77.25, "last_success": "2020-01-02T03:04:05.5-07:00", "x": 1},
    {"ip": "bogus", "bytes_per_second": 1e2, "last_success": "2020-01-01T00:00:00Z"}
  ])";
  WriteAll(path, R"({"b.example": )" + b_entries +
                     R"(, "a.example": [{"ip": "8.8.8.8", "bytes_per_second": 1, "last_success": "2026-12-14T00:00:00Z"}]})");

  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 2)}, FixedClock(kNow)).ok());
  historyFile f;
  ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
  // The size is checked first because f["a.example"] would itself add a missing host.
  ASSERT_EQ(f.size(), 2u);
  // The old a.example entry was not measured again: gone.
  ASSERT_EQ(f["a.example"].size(), 1u);
  EXPECT_EQ(f["a.example"][0].IP, "1.1.1.1");
  EXPECT_EQ(f["a.example"][0].LastSuccess.unix_sec, duration_cast<seconds>(kNow.time_since_epoch()).count());

  historyFile original;
  ASSERT_TRUE(decodeHistory(R"({"b.example": )" + b_entries + "}", &original));
  // The decoded entries are compared and not the text, which does change: the unknown member "x"
  // is lost and 1e2 is written as 100.
  EXPECT_EQ(f["b.example"], original["b.example"]);
  // The half second and the -07:00 offset must come back as they were, not turned into UTC or the
  // local zone.
  EXPECT_NE(ReadAll(path).find(R"("last_success": "2020-01-02T03:04:05.5-07:00")"), std::string::npos);
  EXPECT_TRUE(historicalIPsAt(path, "b.example", kNow).empty());  // stale, but kept
}

TEST(HistoryTest, NonePassingWritesAnEmptyList) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 2)}, FixedClock(kNow)).ok());
  Result failed = Passing("1.1.1.1", 3);
  failed.Err = Error::New("timeout");
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {failed}, FixedClock(kNow)).ok());
  // The host stays in the file with an empty list, so a run without a success wipes out the
  // address that passed before.
  EXPECT_EQ(ReadAll(path), "{\n  \"a.example\": []\n}\n");
  EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty());
}

TEST(HistoryTest, InvalidFileIsReplacedByTheSavedHost) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  // The b.example entry is complete, but the text after it is not JSON. The syntax pass covers the
  // whole text before any host is stored, so b.example is lost as well.
  WriteAll(path, R"({"b.example": [{"ip": "9.9.9.9", "last_success": "2026-12-14T00:00:00Z"}], oops)");
  EXPECT_TRUE(historicalIPsAt(path, "b.example", kNow).empty());
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 2)}, FixedClock(kNow)).ok());
  historyFile f;
  ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.begin()->first, "a.example");
}

TEST(HistoryTest, SaveKeepsHostsDecodedBeforeAFault) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  WriteAll(path, R"({
    "c.example": [{"ip": "3.3.3.3", "bytes_per_second": 3, "last_success": "2026-12-14T00:00:00Z"}],
    "b.example": [{"ip": "2.2.2.2", "bytes_per_second": 2, "last_success": "2026-13-14T00:00:00Z"}],
    "d.example": [{"ip": "4.4.4.4", "bytes_per_second": 4, "last_success": "2026-12-14T00:00:00Z"}]
  })");
  // Reading wants the whole file valid.
  EXPECT_TRUE(historicalIPsAt(path, "c.example", kNow).empty());
  // The text is valid JSON and the fault is the month 13 in b.example. Decoding follows the order
  // of the text, so c.example is already stored by then, while d.example comes too late and is
  // dropped with b.example.
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 2)}, FixedClock(kNow)).ok());
  historyFile f;
  ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
  std::vector<std::string> hosts;
  for (const auto& [h, l] : f) hosts.push_back(h);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "c.example"}));
}

TEST(HistoryTest, FileTextIsExact) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  // A longer old file, to be truncated in place.
  WriteAll(path, std::string(4096, ' ') + "{}");
  {
    // The last name in byte order is saved first, so the expected text also shows that hosts are
    // sorted and not listed in the order they were saved.
    ScopedEnv tz("TZ", "UTC0");
    ASSERT_TRUE(saveHistoryAt(path, "zeta.example.org", {Passing("198.41.200.1", 0.5)},
                              FixedClock(At(2026y / 1 / 2, hours(3) + minutes(4) + seconds(5) +
                                                               nanoseconds(1))))
                    .ok());
  }
  {
    // In a POSIX TZ string the sign counts westward, so "CST-8" is eight hours ahead of UTC and
    // 03:04:05 is written as 11:04:05+08:00.
    ScopedEnv tz("TZ", "CST-8");
    const auto t = At(2026y / 12 / 14, hours(3) + minutes(4) + seconds(5));
    Result failed = Passing("104.16.1.8", 9e9);
    failed.Err = Error::New("digest mismatch");
    ASSERT_TRUE(saveHistoryAt(path, "alpha.example.com",
                              {Passing("2606:4700::6810:107", 1234567.891), failed,
                               Passing("104.16.1.7", 12345678)},
                              SequenceClock({t + milliseconds(120), t + seconds(1)}))
                    .ok());
    ASSERT_TRUE(saveHistoryAt(path, "empty.example", {}, FixedClock(t)).ok());
  }
  // Compares every byte, including indentation, the shortened fraction and the final newline,
  // which saveHistoryAt adds after encodeHistory.
  EXPECT_EQ(ReadAll(path), R"({
  "alpha.example.com": [
    {
      "ip": "104.16.1.7",
      "bytes_per_second": 12345678,
      "last_success": "2026-12-14T11:04:06+08:00"
    },
    {
      "ip": "2606:4700::6810:107",
      "bytes_per_second": 1234567.891,
      "last_success": "2026-12-14T11:04:05.12+08:00"
    }
  ],
  "empty.example": [],
  "zeta.example.org": [
    {
      "ip": "198.41.200.1",
      "bytes_per_second": 0.5,
      "last_success": "2026-01-02T03:04:05.000000001Z"
    }
  ]
}
)");
}

TEST(HistoryTest, EncodesNamesAndNumbersLikeJSON) {
  historyFile f;
  historyTime t;
  t.unix_sec = 0;
  f["Zeta"] = {};
  f["a<b>&\"\\\n\x01"] = {historyEntry{"x\xff", 1e21, t}, historyEntry{"y", 1e-7, t},
                          historyEntry{"z", 0.000001, t}};
  auto [text, err] = encodeHistory(f);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(text, R"({
  "Zeta": [],
  "a\u003cb\u003e\u0026\"\\\n\u0001": [
    {
      "ip": "x\ufffd",
      "bytes_per_second": 1e+21,
      "last_success": "1970-01-01T00:00:00Z"
    },
    {
      "ip": "y",
      "bytes_per_second": 1e-7,
      "last_success": "1970-01-01T00:00:00Z"
    },
    {
      "ip": "z",
      "bytes_per_second": 0.000001,
      "last_success": "1970-01-01T00:00:00Z"
    }
  ]
})");
  // An empty map takes a path of its own and gets no line break between the braces.
  EXPECT_EQ(encodeHistory(historyFile{}).first, "{}");
}

TEST(HistoryTest, RFC3339) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"2026-12-14T11:04:05+08:00", "2026-12-14T11:04:05+08:00"},
      {"2026-12-14T11:04:05.120000000+08:00", "2026-12-14T11:04:05.12+08:00"},
      {"2026-12-14T11:04:05.000+00:00", "2026-12-14T11:04:05Z"},
      {"2026-12-14T11:04:05.1234567891Z", "2026-12-14T11:04:05.123456789Z"},
      {"2024-02-29T23:59:59-03:30", "2024-02-29T23:59:59-03:30"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2026-12-14t11:04:05Z", nullptr},
      {"2026-12-14T11:04:05z", nullptr},
      {"2026-12-14T11:04:05", nullptr},
      {"2026-12-14 11:04:05Z", nullptr},
      {"2026-12-14T24:00:00Z", nullptr},
      {"2026-12-14T23:60:00Z", nullptr},
      {"2026-12-14T23:59:60Z", nullptr},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2026-00-10T00:00:00Z", nullptr},
      {"2026-12-14T11:04:05.Z", nullptr},
      {"2026-12-14T11:04:05+24:00", nullptr},
      {"2026-12-14T11:04:05+0800", nullptr},
      {"2026-12-14T11:04:05Z ", nullptr},
      {"26-12-14T11:04:05Z", nullptr},
  };
  // Each accepted text is parsed and formatted again, so "out" shows the normal form: trailing
  // zeros go, a tenth fraction digit is cut off without rounding, and +00:00 becomes Z.
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.in;
    auto [text, err] = formatRFC3339(*t);
    ASSERT_TRUE(err.ok()) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
  // Same instant, different offsets.
  EXPECT_EQ(parseRFC3339("2026-12-14T11:04:05+08:00")->unix_sec,
            parseRFC3339("2026-12-14T03:04:05Z")->unix_sec);
  historyTime far;
  // One second after 9999-12-31T23:59:59Z, the first instant whose year no longer fits in four
  // digits.
  far.unix_sec = 253402300800;  // 10000-01-01
  EXPECT_FALSE(formatRFC3339(far).second.ok());
}

TEST(HistoryTest, LocalTimeTakesTheZoneOffset) {
  const auto t = At(2026y / 12 / 14, hours(3) + minutes(4) + seconds(5) + nanoseconds(7));
  // "NST+3:30" lies west of UTC, so its offset is -12600 seconds and 03:04:05 falls on the evening
  // before, at 23:34:05. That checks that the date moves along with the hour.
  struct Case {
    const char* tz;
    int32_t offset;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "2026-12-14T03:04:05.000000007Z"},
      {"CST-8", 8 * 3600, "2026-12-14T11:04:05.000000007+08:00"},
      {"NST+3:30", -(3 * 3600 + 1800), "2026-12-13T23:34:05.000000007-03:30"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    historyTime h = localHistoryTime(t);
    EXPECT_EQ(h.offset_sec, c.offset) << c.tz;
    EXPECT_EQ(h.nsec, 7) << c.tz;
    EXPECT_EQ(formatRFC3339(h).first, c.text) << c.tz;
  }
}

// Hosts listed in a file, in order.
std::vector<std::string> Hosts(const historyFile& f) {
  std::vector<std::string> hosts;
  for (const auto& [h, l] : f) hosts.push_back(h);
  return hosts;
}

TEST(HistoryTest, AnOddValueCostsOnlyItself) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  const std::string b_host = R"("b.example": [{"ip": "9.9.9.9", "bytes_per_second": 5, "last_success": "2026-12-14T00:00:00Z"}])";
  struct Case {
    std::string odd_host;  // a host entry whose odd part is no reason to lose b.example
    std::string name;      // the odd host's name as it reads back
    std::vector<std::string> ips;
  } cases[] = {
      {R"("a.example": [{"ip": "1.1.1.1", "bytes_per_second": 1e400, "last_success": "2026-12-14T00:00:00Z"}])",
       "a.example", {"1.1.1.1"}},
      {R"("a.example": [{"ip": "1.1.1.1", "bytes_per_second": -1e400, "last_success": "2026-12-14T00:00:00Z"}])",
       "a.example", {"1.1.1.1"}},
      {R"("a.example": [{"ip": "1.1.1.1", "bytes_per_second": 1e-400, "last_success": "2026-12-14T00:00:00Z"}])",
       "a.example", {"1.1.1.1"}},
      {"\"a\xff.example\": []", "a\ufffd.example", {}},
      {R"("a\ud800.example": [])", "a\ufffd.example", {}},
      {"\"a.example\": [{\"ip\": \"1.1.1.\xc0\", \"last_success\": \"2026-12-14T00:00:00Z\"}, "
       "{\"ip\": \"1.1.1.2\", \"last_success\": \"2026-12-14T00:00:00Z\"}]",
       "a.example", {"1.1.1.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.odd_host);
    // The odd host stands first in the text. If it counted as a fault, decoding would stop there
    // and b.example would be missing.
    WriteAll(path, "{" + c.odd_host + ",\n" + b_host + "}");
    EXPECT_EQ(historicalIPsAt(path, "b.example", kNow), std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(historicalIPsAt(path, c.name, kNow), c.ips);

    // Saving another host sends the odd one through decoding and encoding, so the checks below see
    // whether it survives being rewritten.
    ASSERT_TRUE(saveHistoryAt(path, "c.example", {Passing("3.3.3.3", 3)}, FixedClock(kNow)).ok());
    historyFile f;
    ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
    std::vector<std::string> want = {c.name, "b.example", "c.example"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Hosts(f), want);
    EXPECT_EQ(f["b.example"].size(), 1u);
    // A speed beyond any double is kept as no speed at all.
    for (const historyEntry& e : f[c.name]) EXPECT_EQ(e.BytesPerSec, 0) << e.IP;
  }
}

// Runs `read` on another thread and waits up to a generous bound for it; a
// read still blocked by then is released with `unblock` so the test can end.
bool FinishesWithin(const std::function<void()>& read, const std::function<void()>& unblock) {
  // The future of std::async waits for its task when destroyed. Without the unblock call a stuck
  // read would hang the whole run instead of failing this one test.
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(seconds(60)) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}

TEST(HistoryTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  const std::string doc = R"({"a.example": [{"ip": "1.1.1.1", "last_success": "2026-12-14T00:00:00Z"}]})";

  // A FIFO in the file's place: nothing writes to it, so opening it to read
  // would wait forever.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto release = [&] {
    // Opening the write end lets a reader blocked in open go on, and closing it gives that reader
    // end of file. O_NONBLOCK makes this open fail at once if nobody is reading, so the release
    // cannot block in turn.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  };
  // Starts with a dummy element, so that an empty list afterwards shows that the call really
  // returned one.
  std::vector<std::string> ips = {"x"};
  EXPECT_TRUE(FinishesWithin([&] { ips = historicalIPsAt(path, "a.example", kNow); }, release));
  EXPECT_TRUE(ips.empty());
  // Saving replaces the FIFO by a regular file.
  Error err;
  int reader = -1;
  EXPECT_TRUE(FinishesWithin(
      [&] { err = saveHistoryAt(path, "b.example", {Passing("2.2.2.2", 2)}, FixedClock(kNow)); },
      [&] { reader = open(path.c_str(), O_RDONLY | O_NONBLOCK); }));
  if (reader >= 0) close(reader);
  EXPECT_TRUE(err.ok()) << err.message();
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a regular file would not pass for one.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(historicalIPsAt(path, "b.example", kNow), std::vector<std::string>{"2.2.2.2"});

  // A link to an endless device is not read at all; a link to a regular file is.
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  // /dev/zero has no end, so a reader that went by content alone would not come to a stop.
  EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty());
  fs::remove(path);
  WriteAll(dir.Path("elsewhere.json"), doc);
  fs::create_symlink(dir.Path("elsewhere.json"), path);
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow), std::vector<std::string>{"1.1.1.1"});
  fs::remove(path);

  // White space in front makes the same document as large as wanted.
  const size_t limit = 8 << 20;
  // The padding makes the file exactly 8388608 bytes long, the largest size still read. One more
  // space below puts it over the limit, though the document is the same.
  WriteAll(path, std::string(limit - doc.size(), ' ') + doc);
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow), std::vector<std::string>{"1.1.1.1"});
  WriteAll(path, std::string(limit - doc.size() + 1, ' ') + doc);
  EXPECT_TRUE(historicalIPsAt(path, "a.example", kNow).empty());
}

TEST(HistoryTest, SaveReplacesALinkAndNeverWritesThroughIt) {
  TempDir dir;
  std::string path = dir.Path("history.json");
  std::string victim = dir.Path("victim.json");
  const std::string linked = R"({"b.example": [{"ip": "9.9.9.9", "last_success": "2026-12-14T00:00:00Z"}]})";
  WriteAll(victim, linked);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 1)}, FixedClock(kNow)).ok());
  // The link's target must keep its bytes, which shows that the save replaced the name and did not
  // open the file behind it.
  EXPECT_EQ(ReadAll(victim), linked);
  EXPECT_FALSE(fs::is_symlink(path));
  // What the link led to was read, so nothing of it is lost.
  historyFile f;
  ASSERT_TRUE(decodeHistory(ReadAll(path), &f));
  EXPECT_EQ(Hosts(f), (std::vector<std::string>{"a.example", "b.example"}));

  // A dangling link does not create its target.
  fs::remove(path);
  std::string target = dir.Path("nowhere.json");
  fs::create_symlink(target, path);
  // Reading through a dangling link fails like a missing file, so the save starts from an empty
  // history and puts a regular file in the link's place.
  ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 1)}, FixedClock(kNow)).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(historicalIPsAt(path, "a.example", kNow), std::vector<std::string>{"1.1.1.1"});
}

TEST(HistoryTest, SaveLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Path("velquist/history.json");
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path("velquist"))) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives names in no fixed order, so they are sorted before being compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  // The first save creates the directory and the file, and the next two replace an existing file,
  // so both ways are checked for leftovers.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(saveHistoryAt(path, "a.example", {Passing("1.1.1.1", i)}, FixedClock(kNow)).ok());
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"history.json"});

  // A directory in the file's place cannot be replaced: the error says so and
  // the written temporary file is gone again.
  fs::remove(path);
  fs::create_directory(path);
  Error err = saveHistoryAt(path, "a.example", {Passing("1.1.1.1", 1)}, FixedClock(kNow));
  ASSERT_FALSE(err.ok());
  // The directory is not read as a history, so the save goes on until it tries to rename a file
  // over a directory, which the system refuses. The message must name that step.
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_EQ(entries(), std::vector<std::string>{"history.json"});
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace velquist::probe
