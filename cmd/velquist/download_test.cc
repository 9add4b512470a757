// The download command's own pieces; its stages run end to end against the
// edge farm in tests/get_e2e_test.cc.
#include "cmd/velquist/download.h"

#include <gtest/gtest.h>

namespace velquist::cli {
namespace {

using probe::Candidate;
using probe::Result;

TEST(RunDownloadTest, ArgumentErrorsComeBeforeAnyStage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string usage = "用法：velquist get [选项] <下载地址>";
  const Case cases[] = {
      {{}, usage},
      {{"-o", "f.zip"}, usage},
      {{"https://h.example/f.zip", "-o", "f.zip"}, usage},
      {{"-o", "f.zip", "https://h.example/f.zip", "--force"}, usage},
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
    Error err = runDownload(console, c.args, [&](std::string_view s) { err_text += s; });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(text, "");
  }
  // The parser lists the options of `get` with their usage texts.
  std::string err_text;
  ui::Console console([](std::string_view) {});
  (void)runDownload(console, {"-x"}, [&](std::string_view s) { err_text += s; });
  for (const char* text : {"输出文件", "并发连接数（0 自动，1-8 指定）", "额外候选 IP，使用英文逗号分隔", "预期 SHA-256",
                            "覆盖已存在文件"}) {
    EXPECT_NE(err_text.find(text), std::string::npos) << text << " in " << err_text;
  }
}

TEST(SampleHopelessTest, CutOnlyWhatIsOnCourseForTenTimesTheReferenceAndOverASecond) {
  using std::chrono::milliseconds;
  const int64_t total = 1048576;
  struct Case {
    const char* what;
    Duration elapsed;
    int64_t done;
    Duration reference;
    bool hopeless;
  };
  const Case cases[] = {
      {"not judged before a second", milliseconds(999), 0, milliseconds(10), false},
      {"nothing yet after a second", milliseconds(1000), 0, milliseconds(10), true},
      {"30 KB/s next to a fast reference", milliseconds(1000), 30000, milliseconds(20), true},
      {"on course for 1.9 s next to 0.2 s: within ten times", milliseconds(1000), total * 100 / 190,
       milliseconds(200), false},
      {"on course for 2.1 s next to 0.2 s", milliseconds(1000), total * 100 / 210, milliseconds(200), true},
      {"a slow reference: 20 s allowed", milliseconds(5000), total / 3, milliseconds(2000), false},
      {"a slow reference: 25 s projected", milliseconds(5000), total / 5, milliseconds(2000), true},
      {"a tiny reference: a second is still allowed", milliseconds(999), total / 2, milliseconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sampleHopeless(c.elapsed, c.done, total, c.reference), c.hopeless);
  }
}

Result sample(const std::string& ip, const std::string& digest, bool ok = true) {
  Result r;
  r.IP = ip;
  r.Digest = digest;
  r.HashOK = ok;
  if (!ok) r.Err = Error::New("目标不支持 Range 抽样（HTTP 200）");
  return r;
}

TEST(MarkDigestMismatchesTest, TheFirstPassingSampleIsTheReference) {
  struct Case {
    const char* what;
    std::vector<Result> samples;
    std::vector<bool> good;
  };
  const Case cases[] = {
      {"the first differs", {sample("a", "11"), sample("b", "22"), sample("c", "22")}, {true, false, false}},
      {"the second differs", {sample("a", "11"), sample("b", "22"), sample("c", "11")}, {true, false, true}},
      {"letter case only", {sample("a", "abcd"), sample("b", "ABCD")}, {true, true}},
      {"a failed sample is no reference",
       {sample("a", "", false), sample("b", "22"), sample("c", "22")},
       {false, true, true}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    markDigestMismatches(c.samples);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      bool good = !c.samples[i].Err && c.samples[i].HashOK;
      EXPECT_EQ(good, c.good[i]) << i;
      if (!good && !c.samples[i].Digest.empty()) {
        EXPECT_EQ(c.samples[i].Err.message(), "抽样内容与其他入口不一致");
      }
    }
  }
}

TEST(EdgeListTest, GoodSamplesElseEveryCandidate) {
  std::vector<Candidate> cands = {{"1.1.1.1", "当前解析"}, {"2.2.2.2", "用户指定"}, {"3.3.3.3", "用户指定"}};
  std::vector<Result> sorted = {sample("3.3.3.3", "x"), sample("1.1.1.1", "x"), sample("2.2.2.2", "", false)};
  EXPECT_EQ(edgeList(sorted, cands), (std::vector<std::string>{"3.3.3.3", "1.1.1.1"}));
  std::vector<Result> none = {sample("3.3.3.3", "", false)};
  EXPECT_EQ(edgeList(none, cands), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(edgeList({}, cands).size(), 3u);
}

TEST(StatusLinesTest, EachNewTextOnce) {
  std::string text;
  ui::Console console([&](std::string_view s) { text += s; });
  auto status = statusLines(console);
  for (const char* s : {"a", "a", "b", "b", "a"}) status(s);
  EXPECT_EQ(text, "      a\n      b\n      a\n");
}

}  // namespace
}  // namespace velquist::cli
