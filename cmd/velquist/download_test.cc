// The download command's own pieces; its stages run end to end against the
// edge farm in tests/get_e2e_test.cc.
#include "cmd/velquist/download.h"
#include "cmd/velquist/sampling.h"

#include <gtest/gtest.h>

#include <optional>

#include <filesystem>

namespace velquist::cli {
namespace {

using probe::Candidate;
using probe::Result;

// runDownload rejects these inputs while it parses flags, counts operands or parses the URL,
// before getFile prints its first stage header. No case gets as far as resolving a host or locking
// an output, so the test needs no network and leaves no files.
TEST(RunDownloadTest, ArgumentErrorsComeBeforeAnyStage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    // Left out in most cases, so it defaults to empty and the comparison then proves that nothing
    // at all was printed, not even a stage header.
    std::string shown;  // on the console before the failure line
  };
  const std::string usage = "用法：velquist get [选项] <下载地址>";
  // Flag parsing stops at the first operand, so in the third case -o and f.zip count as operands
  // two and three, and the hint names just the second. A path without a host and a mailto address
  // fail on the empty host or in ParseURL, and both end in the same message.
  const Case cases[] = {
      {{}, usage},
      {{"-o", "f.zip"}, usage},
      {{"https://h.example/f.zip", "-o", "f.zip"}, usage, "      [提示] 选项须写在下载地址之前：-o\n"},
      {{"-o", "f.zip", "https://h.example/f.zip", "--force"}, usage, "      [提示] 选项须写在下载地址之前：--force\n"},
      {{"/just/a/path"}, "下载地址无效"},
      {{"mailto:someone@h.example"}, "下载地址无效"},
      {{"http://[::1/x"}, "下载地址无效"},
      {{"https://h.example/%zz"}, "下载地址无效"},
      {{"-connections", "x", "https://h.example/f"}, "invalid value \"x\" for flag -connections: parse error"},
      {{"-bogus", "https://h.example/f"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text, err_text;
    ui::Console console([&](std::string_view s) { text += s; });
    // The parser's own messages go to err_text rather than the console, so a bad flag leaves text
    // empty and shows up in the returned error.
    Error err = runDownload(console, c.args, [&](std::string_view s) { err_text += s; });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(text, c.shown);
  }
  // The parser lists the options of `get` with their usage texts.
  std::string err_text;
  // This console discards its output, since the flag list arrives through the error callback.
  ui::Console console([](std::string_view) {});
  (void)runDownload(console, {"-x"}, [&](std::string_view s) { err_text += s; });
  // Each text is looked up on its own, so the order and layout of the usage listing can change
  // without breaking the test.
  for (const char* text : {"输出文件", "并发连接数（0 自动，1-8 指定）", "额外候选 IP，使用英文逗号分隔", "预期 SHA-256",
                            "覆盖已存在文件", "结束时把结果写成 JSON 文件（- 为标准输出）", "只显示结果框或失败行"}) {
    EXPECT_NE(err_text.find(text), std::string::npos) << text << " in " << err_text;
  }
}

// Each case compares a projected total time with ten times the reference, but never less than one
// second. With total/5 received after 5 s the projection is 25 s, over the 20 s that a 2 s
// reference allows; total/3 projects to 15 s and stays.
TEST(SampleHopelessTest, CutOnlyWhatIsOnCourseForTenTimesTheReferenceAndOverASecond) {
  using std::chrono::milliseconds;
  const int64_t total = 1048576;
  struct Case {
    const char* what;
    Duration elapsed;
    int64_t done;
    Duration reference;
    bool hopeless;
    // Zero means that the body is taken to run from the start. In the late-byte case, scaling the
    // whole 2010 ms by 16 would give about 32 s and exceed the 20 s allowed, whereas scaling only
    // the 10 ms after the first byte gives 2.16 s.
    Duration first = Duration::zero();  // when the first byte came
  };
  const Case cases[] = {
      {"not judged before a second", milliseconds(999), 0, milliseconds(10), false},
      {"nothing yet past a second next to a fast reference", milliseconds(1001), 0, milliseconds(10), true},
      // Samples run side by side: one that answers late is not cut before
      // the reference's own course is long past.
      {"nothing yet, within ten times a slow reference", milliseconds(1000), 0, milliseconds(1300), false},
      {"nothing yet, past ten times a slow reference", milliseconds(13001), 0, milliseconds(1300), true},
      {"30 KB/s next to a fast reference", milliseconds(1000), 30000, milliseconds(20), true},
      {"on course for 1.9 s next to 0.2 s: within ten times", milliseconds(1000), total * 100 / 190,
       milliseconds(200), false},
      {"on course for 2.1 s next to 0.2 s", milliseconds(1000), total * 100 / 210, milliseconds(200), true},
      {"a slow reference: 20 s allowed", milliseconds(5000), total / 3, milliseconds(2000), false},
      {"a slow reference: 25 s projected", milliseconds(5000), total / 5, milliseconds(2000), true},
      {"a tiny reference: a second is still allowed", milliseconds(999), total / 2, milliseconds(1), false},
      // A late first byte is paid once, not carried to the whole length:
      // 2 s of waiting, then 64 KiB in 10 ms is on course for 2.16 s.
      {"a late first byte, then a fast body", milliseconds(2010), 65536, milliseconds(2000), false, milliseconds(2000)},
      {"a late first byte, then a crawl", milliseconds(3000), 30000, milliseconds(200), true, milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sampleHopeless(c.elapsed, c.done, total, c.reference, c.first), c.hopeless);
  }
}

// The pre-screen's fastest pace, scaled to the sample's length: failed
// results and results that moved nothing do not count.
TEST(PrescreenReferenceTest, FastestPassingPaceScaledToTheSample) {
  using std::chrono::milliseconds;
  // A failed result keeps its bytes and duration, so in the failed case the error alone can
  // exclude what would otherwise be the fastest pace.
  auto health = [](int64_t bytes, Duration took, bool ok = true, Duration ttfb = Duration::zero()) {
    Result r;
    r.Bytes = bytes;
    r.Duration = took;
    r.TTFB = ttfb;
    if (!ok) r.Err = Error::New("x");
    return r;
  };
  struct Case {
    const char* what;
    std::vector<Result> passing;
    // Empty when no result yields a pace: one without bytes or one with a zero duration offers
    // nothing to scale.
    std::optional<Duration> want;
  };
  // The target is 1 MiB, so a 64 KiB body scales by 16 and a 32 KiB body by 32. In the mixed case
  // the candidates come to 6400, 96 and 128 ms, and the short body wins although it moved fewer
  // bytes.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"nothing moved", {health(0, milliseconds(5)), health(65536, Duration::zero())}, std::nullopt},
      {"one: 64 KiB in 4 ms gives 64 ms a MiB", {health(65536, milliseconds(4))}, milliseconds(64)},
      {"the fastest of several, a short body scaled too",
       {health(65536, milliseconds(400)), health(32768, milliseconds(3)), health(65536, milliseconds(8))},
       milliseconds(96)},
      {"a failed one does not count", {health(65536, milliseconds(1), false), health(65536, milliseconds(8))},
       milliseconds(128)},
      // 300 ms to the first byte, then 64 KiB in 4 ms: the wait once, the body 16 times.
      {"the first byte's wait is not scaled", {health(65536, milliseconds(304), true, milliseconds(300))},
       milliseconds(364)},
      {"a first-byte time beyond the whole is ignored", {health(65536, milliseconds(4), true, milliseconds(9))},
       milliseconds(64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prescreenReference(c.passing, 1048576), c.want);
  }
}

// A failed sample carries both an error and a false HashOK; the text of the error is not compared
// by the test that uses it.
Result sample(const std::string& ip, const std::string& digest, bool ok = true) {
  Result r;
  r.IP = ip;
  r.Digest = digest;
  r.HashOK = ok;
  if (!ok) r.Err = Error::New("目标不支持 Range 抽样（HTTP 200）");
  return r;
}

TEST(PrescreenReasonsTest, OneLinePerFailureUpToEight) {
  auto failed = [](int i) {
    Result r;
    r.IP = "10.0.0." + std::to_string(i);
    r.Err = Error::New("原因 " + std::to_string(i));
    return r;
  };
  // Without an error this result must give no line and must not use up one of the eight places.
  Result passed;
  passed.IP = "10.0.0.99";
  std::vector<Result> three = {failed(1), passed, failed(2), failed(3)};
  EXPECT_EQ(prescreenReasons(three),
            (std::vector<std::string>{"10.0.0.1：原因 1", "10.0.0.2：原因 2", "10.0.0.3：原因 3"}));
  // Eight is the last count without a summary line; 9 gives eight reasons plus a line counting 1,
  // and 12 gives eight plus a line counting 4.
  for (size_t n : {8u, 9u, 12u}) {
    SCOPED_TRACE(n);
    std::vector<Result> many;
    for (size_t i = 1; i <= n; ++i) many.push_back(failed(static_cast<int>(i)));
    std::vector<std::string> lines = prescreenReasons(many);
    // This must be an ASSERT, because the checks below index lines[7] and lines[8].
    ASSERT_EQ(lines.size(), n > 8 ? 9u : 8u);
    EXPECT_EQ(lines[7], "10.0.0.8：原因 8");
    if (n > 8) {
      EXPECT_EQ(lines[8], "另有 " + std::to_string(n - 8) + " 个入口未通过，原因从略");
    }
  }
}

// The cleaning works on the text of the path, so neither x.bin nor the directory sub has to exist.
TEST(AbsolutePathTest, LexicallyCleaned) {
  namespace fs = std::filesystem;
  const std::string cwd = fs::current_path().lexically_normal().string();
  // Expected paths are joined with the platform's own separator, which is also what normalization
  // turns the slashes of the input into.
  const std::string sep(1, fs::path::preferred_separator);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"x.bin", cwd + sep + "x.bin"},
      {"./x.bin", cwd + sep + "x.bin"},
      {"sub/../x.bin", cwd + sep + "x.bin"},
      {"a/./b//c.bin", cwd + sep + "a" + sep + "b" + sep + "c.bin"},
      {"../x.bin", fs::current_path().parent_path().lexically_normal().string() + sep + "x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolutePath(c.path), c.want);
  }
}

TEST(EdgeListTest, TheGoodSamplesInOrder) {
  // The addresses are deliberately not in numeric order: edgeList must keep the ranking it is
  // given, because runDownload takes the first entry as the preferred edge and pairs the list with
  // speeds by position.
  std::vector<Result> sorted = {sample("3.3.3.3", "x"), sample("1.1.1.1", "x"), sample("2.2.2.2", "", false)};
  EXPECT_EQ(edgeList(sorted), (std::vector<std::string>{"3.3.3.3", "1.1.1.1"}));
  EXPECT_TRUE(edgeList({sample("3.3.3.3", "", false)}).empty());
}

// Only the text shown last is remembered, so the final "a" is printed again after "b". The
// callback holds that memory through a shared pointer, so copies of it suppress repeats together.
TEST(StatusLinesTest, EachNewTextOnce) {
  std::string text;
  ui::Console console([&](std::string_view s) { text += s; });
  auto status = statusLines(console);
  for (const char* s : {"a", "a", "b", "b", "a"}) status(s);
  EXPECT_EQ(text, "      a\n      b\n      a\n");
}

}  // namespace
}  // namespace velquist::cli
