#include "cmd/velquist/run.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/velquist/flags.h"
#include "cmd/velquist/speedtest.h"

namespace velquist::cli {
namespace {

using Args = std::vector<std::string>;

// Spelled out here and not shared with run.cc, so a change to the prompt's wording fails the tests
// that compare output.
const std::string kPrompt = "按回车键关闭窗口……\n";

// Lengths of the runs of ASCII spaces, left to right: "  -ips IP1" gives {2, 1}. Going byte by
// byte works for Chinese text too, since no byte of a multi-byte UTF-8 character equals a space.
std::vector<int> SpaceRuns(std::string_view s) {
  std::vector<int> runs;
  int n = 0;
  for (char c : s) {
    if (c == ' ') {
      ++n;
    } else if (n > 0) {
      runs.push_back(n);
      n = 0;
    }
  }
  // A run that reaches the end has no following character to close it.
  if (n > 0) runs.push_back(n);
  return runs;
}

// Splits at line feeds and keeps empty lines. The piece after the last line feed is added even
// when empty, so "a\n" gives {"a", ""}: a final line feed in the usage text would show as a 21st
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(UsageText, LinesAndSpaceRuns) {
  struct Line {
    std::string text;
    // Must agree with the spaces in `text`; a row changed in only one of the two fails.
    std::vector<int> runs;
  };
  const Line want[] = {
      {"用法：", {}},
      {"  velquist.exe                         双击运行默认线路测试", {2, 25}},
      {"  velquist.exe test --no-pause        测试默认站点", {2, 1, 1, 8}},
      {"  velquist.exe test --base-url URL     测试指定部署站点", {2, 1, 1, 1, 5}},
      {"  velquist.exe get [选项] URL          测速后下载文件", {2, 1, 1, 1, 10}},
      {"", {}},
      {"测速选项：", {}},
      {"  -connections 4           并发分段测速连接数，范围 1-8", {2, 1, 11, 1}},
      {"  -ips IP1,IP2             增加自定义候选入口", {2, 1, 13}},
      {"", {}},
      {"下载选项：", {}},
      {"  -o 文件名                 指定保存位置", {2, 1, 17}},
      {"  -connections 0           自动选择并发数，也可指定 1-8", {2, 1, 11, 1}},
      {"  -ips IP1,IP2             增加自定义候选入口", {2, 1, 13}},
      {"  -sha256 十六进制值       下载完成后核对文件", {2, 1, 7}},
      {"  -force                    覆盖已经存在的目标文件", {2, 20}},
      {"", {}},
      {"示例：", {}},
      {"  velquist.exe get -o resource.zip -connections 4 \\", {2, 1, 1, 1, 1, 1, 1}},
      {std::string("    ") + VELQUIST_DEFAULT_BASE_URL + "/files/resource.zip", {4}},
  };
  std::vector<std::string> got = Lines(UsageText());
  // Fatal on a mismatch, because the loop below indexes `want` by the size of `got`.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i].text) << "line " << i + 1;
    EXPECT_EQ(SpaceRuns(got[i]), want[i].runs) << "line " << i + 1;
  }
  // The base URL is the build setting, and nothing else on its line has spaces.
  EXPECT_STREQ(kDefaultBaseURL, VELQUIST_DEFAULT_BASE_URL);
  EXPECT_EQ(std::string(kDefaultBaseURL).find(' '), std::string::npos);
}

TEST(UsageText, PrintHelpAddsOneLineFeed) {
  std::string out;
  printHelp([&](std::string_view s) { out += s; });
  EXPECT_EQ(out, UsageText() + "\n");
  // Needed besides the comparison above, which would still pass if the usage text itself ended in
  // a line feed.
  EXPECT_NE(UsageText().back(), '\n');
}

TEST(SplitIPs, Table) {
  struct Case {
    std::string in;
    Args want;
  };
  // In the first row "\r\n" is two separators with an empty piece between them, which is dropped,
  // so the line break splits once. Order and repeats stay as typed.
  const Case cases[] = {
      {"1.1.1.1，2.2.2.2; 3.3.3.3\r\n4.4.4.4", {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}},
      {" , ;", {}},
      {"1.1.1.1 2.2.2.2", {"1.1.1.1 2.2.2.2"}},
      {"", {}},
      {",,a,,b,,", {"a", "b"}},
      {"a，，b", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"\t a \u3000,\u00a0b", {"a", "b"}},  // Unicode white space is trimmed
      {"2001:db8::1;fe80::1%eth0", {"2001:db8::1", "fe80::1%eth0"}},
      {"1.1.1.1,1.1.1.1,x", {"1.1.1.1", "1.1.1.1", "x"}},  // no validation, no de-duplication
      {"１．１、２", {"１．１、２"}},                       // other full-width marks do not split
      {"\xff,x", {"\xff", "x"}},                            // stray bytes kept as given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitIPs(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Standard input given as chunks, one per read call.
struct ScriptedInput {
  std::vector<std::string> chunks;  // a chunk "<error>" fails the read
  // Counts calls, not chunks: a read past the last chunk counts too, so {"no line feed"} takes 2
  // reads, the second returning 0.
  size_t reads = 0;
  std::vector<size_t> sizes;
  std::ptrdiff_t operator()(char* buf, size_t n) {
    sizes.push_back(n);
    if (reads >= chunks.size()) {
      ++reads;
      return 0;
    }
    // Each call uses up one whole chunk, failing or not. Bytes beyond `n` would be lost, so a
    // chunk must fit the reader's buffer; the longest one used here is exactly 4,096 bytes.
    const std::string& c = chunks[reads++];
    if (c == "<error>") return -1;
    size_t len = std::min(n, c.size());
    std::memcpy(buf, c.data(), len);
    return static_cast<std::ptrdiff_t>(len);
  }
};

// Nothing more is read once a line feed has been seen: with {"abc", "de\nfg", "never read"} the
// second read ends the wait and the third chunk stays untouched.
TEST(Pause, ReadsUpToFirstLineFeedOrEndOrError) {
  struct Case {
    std::vector<std::string> chunks;
    size_t reads;
  };
  const Case cases[] = {
      {{}, 1},                                        // end of input at once
      {{"\n", "more"}, 1},
      {{"abc", "de\nfg", "never read"}, 2},
      {{std::string(4096, 'x'), "\n"}, 2},
      {{"abc", "<error>", "never read"}, 2},
      {{"no line feed"}, 2},                          // then end of input
  };
  for (const Case& c : cases) {
    std::string out;
    ScriptedInput in{c.chunks};
    // std::ref makes the std::function use this very `in`; passed by value, a copy would count the
    // reads and the checks below would see 0.
    pause([&](std::string_view s) { out += s; }, std::ref(in));
    EXPECT_EQ(out, kPrompt);
    EXPECT_EQ(in.reads, c.reads) << ::testing::PrintToString(c.chunks);
    for (size_t n : in.sizes) EXPECT_EQ(n, 4096u);
  }
}

// Records everything the dispatch does, in order.
struct Harness {
  std::string console_text;
  // The callbacks capture `this`, so a Harness must stay where it was built: those of a copy would
  // still write into the first one's fields.
  ui::Console console{[this](std::string_view s) {
    console_text += s;
    // Console output has its own letter, so text sent through the console can't pass for text on
    // standard output.
    events += "C";
  }};
  std::string out;
  std::string err;
  std::string events;  // T test, G get, O standard output, R standard input
  ScriptedInput input;
  // A distinct error, so that a test can tell the command's own result from one made by the
  // dispatch; success cases replace it with an empty Error.
  Error test_result = Error::New("test result");
  int test_calls = 0;
  std::string base_url;
  // A count that no case passes, so a command that was never called can't look like a match.
  int connections = -100;
  Args ips;
  Args get_args;
  Env env;

  Harness() {
    env.out = [this](std::string_view s) {
      out += s;
      events += "O";
    };
    env.err = [this](std::string_view s) { err += s; };
    env.in = [this](char* buf, size_t n) {
      events += "R";
      return input(buf, n);
    };
    env.test = [this](ui::Console& c, const std::string& b, int n, const Args& i, const testHooks&) {
      EXPECT_EQ(&c, &console);
      ++test_calls;
      base_url = b;
      connections = n;
      ips = i;
      events += "T";
      return test_result;
    };
    env.get = [this](ui::Console& c, const Args& a) {
      EXPECT_EQ(&c, &console);
      get_args = a;
      events += "G";
      return Error::New("get result");
    };
  }
  Error Run(const Args& args) { return run(console, args, env); }
};

TEST(Run, HelpWords) {
  // Letter case is folded for the dashed forms too, and words after the command don't matter.
  for (const char* word : {"help", "Help", "HELP", "-h", "-H", "--help", "--HELP", "--Help"}) {
    Harness h;
    Error err = h.Run({word, "ignored"});
    EXPECT_TRUE(err.ok()) << word;
    EXPECT_EQ(h.out, UsageText() + "\n") << word;
    EXPECT_EQ(h.events, "O") << word;  // nothing through the console
  }
}

TEST(Run, VersionWords) {
  for (const char* word : {"version", "Version", "-v", "-V", "--version", "--Version"}) {
    Harness h;
    Error err = h.Run({word});
    EXPECT_TRUE(err.ok()) << word;
    // The number is spelled out, so raising kVersion means changing this line as well.
    EXPECT_EQ(h.out, "velquist 1.2.1\n") << word;
    EXPECT_EQ(h.events, "O") << word;
  }
}

TEST(Run, UnknownCommandsQuoteTheWordAsTyped) {
  // Only whole words match: "-help" with one dash and "tests" are unknown. The message quotes the
  // word from before the lower-casing, so "FOO" stays "FOO", and the line feed in "help\n" comes
  // out as an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"foo", "未知命令 \"foo\"；使用 help 查看帮助"},
      {"", "未知命令 \"\"；使用 help 查看帮助"},
      {"-help", "未知命令 \"-help\"；使用 help 查看帮助"},
      {"-version", "未知命令 \"-version\"；使用 help 查看帮助"},
      {"FOO", "未知命令 \"FOO\"；使用 help 查看帮助"},
      {"help\n", "未知命令 \"help\\n\"；使用 help 查看帮助"},
      {"测试", "未知命令 \"测试\"；使用 help 查看帮助"},
      {"ＴＥＳＴ", "未知命令 \"ＴＥＳＴ\"；使用 help 查看帮助"},  // full-width letters are not the word
      {"tests", "未知命令 \"tests\"；使用 help 查看帮助"},
  };
  for (const auto& [word, message] : cases) {
    Harness h;
    Error err = h.Run({word, "--no-pause"});
    ASSERT_FALSE(err.ok()) << word;
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(h.events, "") << word;  // nothing printed, nothing run
  }
}

TEST(Run, NoArgumentsTestsDefaultSiteThenPauses) {
  Harness h;
  h.input.chunks = {"\n"};
  Error err = h.Run({});
  EXPECT_TRUE(err.SameAs(h.test_result));
  EXPECT_EQ(h.base_url, kDefaultBaseURL);
  EXPECT_EQ(h.connections, 4);
  EXPECT_EQ(h.ips, Args{});
  // The prompt must come after the test has finished, and a single read answers it.
  EXPECT_EQ(h.events, "TOR");
  EXPECT_EQ(h.out, kPrompt);

  // Success pauses as well. No chunks are scripted, so the one read meets the end of input and the
  // pause returns.
  Harness ok;
  ok.test_result = Error();
  EXPECT_TRUE(ok.Run({}).ok());
  EXPECT_EQ(ok.events, "TOR");
}

// The console's set-up is read from the command's own options, before the
// command runs: a value that only looks like an option, or options after
// the operand, ask for nothing.
TEST(Run, ConsoleModeFromTheOptions) {
  struct Case {
    Args args;
    bool toStderr, quiet;
  };
  const Case cases[] = {
      {{"get", "-json", "-", "https://h/f"}, true, false},
      {{"GET", "--json=-", "-quiet", "https://h/f"}, true, true},
      {{"get", "-json", "out.json", "https://h/f"}, false, false},
      {{"get", "-o", "-json", "-quiet", "https://h/f"}, false, true},
      {{"get", "https://h/f", "-json", "-"}, false, false},
      {{"test", "-quiet=true", "-csv", "t.csv"}, false, true},
      {{"test", "-json", "-", "-bogus"}, false, false},
      {{"help", "-json", "-"}, false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const consoleMode m = ConsoleModeFor(c.args);
    EXPECT_EQ(m.toStderr, c.toStderr) << testing::PrintToString(c.args);
    EXPECT_EQ(m.quiet, c.quiet) << testing::PrintToString(c.args);
  }
}

TEST(Run, TestCommandOptions) {
  struct Case {
    Args args;
    std::string base_url;
    int connections;
    Args ips;
    bool pauses;
  };
  const std::string def = kDefaultBaseURL;
  // Defaults stand for options not given, while an option given as empty, as in "--base-url=",
  // replaces its default with an empty string. One dash or two, and "=value" or a separate word,
  // set the same option.
  const Case cases[] = {
      {{"test"}, def, 4, {}, true},
      {{"test", "--no-pause"}, def, 4, {}, false},
      {{"TEST", "--no-pause"}, def, 4, {}, false},
      {{"Test", "-no-pause=false"}, def, 4, {}, true},
      {{"test", "--no-pause", "extra", "words"}, def, 4, {}, false},
      {{"test", "extra", "--no-pause"}, def, 4, {}, true},  // options stop at "extra"
      {{"test", "--connections", "9"}, def, 9, {}, true},   // the count is checked later
      {{"test", "-connections=0", "-no-pause"}, def, 0, {}, false},
      {{"test", "-base-url", "https://x.example/", "--connections=2", "--ips",
        "1.1.1.1， 2.2.2.2;3.3.3.3", "-no-pause"},
       "https://x.example/", 2, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}, false},
      {{"test", "--base-url="}, "", 4, {}, true},
  };
  for (const Case& c : cases) {
    std::string where = ::testing::PrintToString(c.args);
    Harness h;
    Error err = h.Run(c.args);
    // With or without the pause, the test's own error must come back.
    EXPECT_TRUE(err.SameAs(h.test_result)) << where;
    EXPECT_EQ(h.test_calls, 1) << where;
    EXPECT_EQ(h.base_url, c.base_url) << where;
    EXPECT_EQ(h.connections, c.connections) << where;
    EXPECT_EQ(h.ips, c.ips) << where;
    EXPECT_EQ(h.events, c.pauses ? "TOR" : "T") << where;
    EXPECT_EQ(h.out, c.pauses ? kPrompt : "") << where;
    EXPECT_EQ(h.err, "") << where;
  }
}

// Unlike the command word, option names keep their letter case, so "--No-Pause" is unknown. "-o"
// is an option of `get` and is refused here. Parsing fails before env.test is reached, hence no
// event of any kind.
TEST(Run, TestCommandParseErrorsEndAtOnce) {
  const std::pair<Args, std::string> cases[] = {
      {{"test", "--connections", "x"}, "invalid value \"x\" for flag -connections: parse error"},
      {{"test", "--No-Pause"}, "flag provided but not defined: -No-Pause"},
      {{"test", "-no-pause=maybe"}, "invalid boolean value \"maybe\" for -no-pause: parse error"},
      {{"test", "--ips"}, "flag needs an argument: -ips"},
      {{"test", "-o", "x"}, "flag provided but not defined: -o"},
  };
  for (const auto& [args, message] : cases) {
    std::string where = ::testing::PrintToString(args);
    Harness h;
    Error err = h.Run(args);
    ASSERT_FALSE(err.ok()) << where;
    EXPECT_EQ(err.message(), message) << where;
    EXPECT_EQ(h.events, "") << where;  // no test, no prompt, no read
    // The parser's message and the option list go to standard error.
    EXPECT_EQ(h.err.rfind(message + "\nUsage of test:\n", 0), 0u) << h.err;
    for (const char* opt : {"-base-url string", "-connections int", "-ips string", "-no-pause"}) {
      EXPECT_NE(h.err.find(opt), std::string::npos) << opt;
    }
    // A string default is listed in quotes, a number bare.
    EXPECT_NE(h.err.find("测试站点地址 (default \"" + std::string(kDefaultBaseURL) + "\")"),
              std::string::npos);
    EXPECT_NE(h.err.find("并发测试连接数（1-8） (default 4)"), std::string::npos);
  }
}

// Help asked for after "test" is the option parser's: the option list goes to standard error and
// ErrHelp comes back, whereas a leading "-h" prints the usage text and returns no error.
TEST(Run, TestCommandHelpRequest) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Harness h;
    Error err = h.Run({"test", arg});
    EXPECT_TRUE(err.Is(ErrHelp())) << arg;
    EXPECT_EQ(h.events, "") << arg;
    EXPECT_EQ(h.err.rfind("Usage of test:\n", 0), 0u) << arg;
  }
}

// The options reach `get` unparsed and in order, without the command word. A lone "G" shows that
// no prompt or read follows, even on failure.
TEST(Run, GetPassesTheRestAndNeverPauses) {
  for (const char* word : {"get", "GET", "Get"}) {
    Harness h;
    Error err = h.Run({word, "-o", "f.zip", "https://h.example/f.zip"});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "get result");
    EXPECT_EQ(h.get_args, (Args{"-o", "f.zip", "https://h.example/f.zip"}));
    EXPECT_EQ(h.events, "G") << word;
  }
}

TEST(Run, RealCommandsOfThisBuild) {
  // The real test command checks the count before anything else: the
  // failure comes back after the prompt, with nothing on the console.
  for (const char* n : {"9", "0", "-1", "4294967297", "-4294967295"}) {
    // 4294967297 is 2^32 + 1 and -4294967295 is 1 - 2^32. Cut down to 32 bits both would become 1,
    // an accepted count, so these two show that large values are not wrapped into range.
    Harness h;
    Env env = ProcessEnv();
    // Only the streams are replaced. env.test stays the real runTest, which logs nothing, so the
    // expected events are "OR" without a "T".
    env.out = h.env.out;
    env.err = h.env.err;
    env.in = h.env.in;
    Error err = run(h.console, {"test", "--connections", n}, env);
    ASSERT_FALSE(err.ok()) << n;
    EXPECT_EQ(err.message(), "并发测试连接数必须在 1-8 之间") << n;
    EXPECT_EQ(h.events, "OR") << n;
    EXPECT_EQ(h.out, kPrompt);
    EXPECT_EQ(h.console_text, "");
  }
  // The real download command: without a URL it fails before any stage.
  Harness h;
  Env env = ProcessEnv();
  // `in` stays the real one, as this path must not read; a pause would show up as an "O" from its
  // prompt.
  env.out = h.env.out;
  Error err = run(h.console, {"GET"}, env);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "用法：velquist get [选项] <下载地址>");
  EXPECT_EQ(h.events, "");
  EXPECT_EQ(h.console_text, "");
}

TEST(RunTest, ConnectionCountRange) {
  // 0 and 9 lie just outside the accepted range; INT_MAX and INT_MIN are the ends of the
  // parameter's type.
  for (int n : {0, -1, 9, INT_MAX, INT_MIN}) {
    std::string text;
    ui::Console console([&](std::string_view s) { text += s; });
    Error err = runTest(console, "https://x.example", n, {});
    ASSERT_FALSE(err.ok()) << n;
    EXPECT_EQ(err.message(), "并发测试连接数必须在 1-8 之间") << n;
    EXPECT_EQ(text, "") << n;
  }
  // Accepted counts get past the range check to the URL check; an ftp base
  // URL stops the run there, before any stage line and any traffic.
  for (int n : {1, 4, 8}) {
    std::string text;
    ui::Console console([&](std::string_view s) { text += s; });
    Error err = runTest(console, "ftp://x.example/", n, {});
    ASSERT_FALSE(err.ok()) << n;
    EXPECT_EQ(err.message(), "仅支持 http 或 https") << n;
    EXPECT_EQ(text, "") << n;
  }
}

TEST(RunTest, UnusableBaseURLsStopBeforeAnyStage) {
  // The bases fail for different reasons: no scheme, a broken percent escape, and a port with no
  // host name before it. The empty console text shows that no stage was announced.
  struct Case {
    const char* base;
    const char* message;
  } cases[] = {
      {"//localhost:8443/", "仅支持 http 或 https"},
      {"http://%zz/", "parse \"http://%zz/\": invalid URL escape \"%zz\""},
      {"https://:8443/", "测试地址缺少域名"},
  };
  for (const Case& c : cases) {
    std::string text;
    ui::Console console([&](std::string_view s) { text += s; });
    Error err = runTest(console, c.base, 4, {});
    ASSERT_FALSE(err.ok()) << c.base;
    EXPECT_EQ(err.message(), c.message) << c.base;
    EXPECT_EQ(text, "") << c.base;
  }
}

}  // namespace
}  // namespace velquist::cli
