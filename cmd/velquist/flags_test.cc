/*
 * Checks the option parser, mostly by table: a row's arguments go to a fresh GetSet, and the test
 * compares the values behind the returned pointers, the leftover arguments and the text sent to
 * the error output. A new set per row is needed because Parse may be called once and because
 * values and captured text would carry over. Failing rows must give the exact message, followed by
 * the option list. The last test calls ParseInt directly, without a set.
 */
#include "cmd/velquist/flags.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velquist::cli {
namespace {

using Args = std::vector<std::string>;

// A set shaped like the download command's, with its error output captured.
struct GetSet {
  // Must stay above fs: members are built in order, and the callback appends to this string. The
  // callback holds this object's address, so a GetSet has to be used where it was made.
  std::string stderr_text;
  FlagSet fs{"get", [this](std::string_view s) { stderr_text += s; }};
  // These initializers call fs, so they must stay below it in the struct.
  std::string* o = fs.String("o", "", "save to");
  int* connections = fs.Int("connections", 0, "connections");
  std::string* ips = fs.String("ips", "", "extra addresses");
  std::string* sha = fs.String("sha256", "", "expected digest");
  bool* force = fs.Bool("force", false, "overwrite");
};

// Each row checks all three options, not just those it sets, so an argument that leaks into the
// wrong option or changes an untouched default is noticed.
TEST(FlagSet, AcceptedSyntax) {
  struct Case {
    Args args;
    std::string o;
    int connections;
    bool force;
    Args rest;
  };
  const Case cases[] = {
      {{}, "", 0, false, {}},
      {{"URL"}, "", 0, false, {"URL"}},
      {{"-o", "f.zip", "URL"}, "f.zip", 0, false, {"URL"}},
      {{"--o", "f.zip", "URL"}, "f.zip", 0, false, {"URL"}},
      {{"-o=f.zip", "URL"}, "f.zip", 0, false, {"URL"}},
      {{"--o=f.zip"}, "f.zip", 0, false, {}},
      {{"-o="}, "", 0, false, {}},
      {{"-o=a=b"}, "a=b", 0, false, {}},
      {{"-o", "-force"}, "-force", 0, false, {}},  // a value may start with a hyphen
      {{"-o", "a", "-o", "b"}, "b", 0, false, {}},  // the last one wins
      {{"-connections", "4"}, "", 4, false, {}},
      {{"--connections=8"}, "", 8, false, {}},
      {{"-connections", "-3"}, "", -3, false, {}},
      {{"-connections=+7"}, "", 7, false, {}},
      {{"-connections", "007"}, "", 7, false, {}},
      {{"-force"}, "", 0, true, {}},
      {{"--force"}, "", 0, true, {}},
      {{"-force=true"}, "", 0, true, {}},
      {{"-force", "-force=false"}, "", 0, false, {}},
      // A boolean never takes the next argument as its value.
      {{"-force", "false"}, "", 0, true, {"false"}},
      {{"-force", "URL", "-o", "x"}, "", 0, true, {"URL", "-o", "x"}},
      // Parsing stops at the first non-option.
      {{"URL", "-force"}, "", 0, false, {"URL", "-force"}},
      {{"-", "-force"}, "", 0, false, {"-", "-force"}},
      // A lone "--" ends the options and is dropped.
      {{"--", "-force"}, "", 0, false, {"-force"}},
      {{"-force", "--", "--", "x"}, "", 0, true, {"--", "x"}},
      {{"-o", "out", "-connections=2", "--force", "http://h/f", "extra"}, "out", 2, true,
       {"http://h/f", "extra"}},
  };
  for (const Case& c : cases) {
    GetSet s;
    // Labels failures with the row's arguments, since one loop runs the whole table.
    std::string where = ::testing::PrintToString(c.args);
    Error err = s.fs.Parse(c.args);
    // Ends the test here on a failed parse, as the values compared below would then mean nothing.
    ASSERT_TRUE(err.ok()) << where << ": " << err.message();
    EXPECT_EQ(*s.o, c.o) << where;
    EXPECT_EQ(*s.connections, c.connections) << where;
    EXPECT_EQ(*s.force, c.force) << where;
    EXPECT_EQ(s.fs.Args(), c.rest) << where;
    // A successful parse must write nothing to the error output.
    EXPECT_EQ(s.stderr_text, "") << where;
  }
}

TEST(FlagSet, BooleanSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"t", true},      {"T", true},     {"true", true},
      {"TRUE", true},  {"True", true},   {"0", false},    {"f", false},
      {"F", false},    {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [text, want] : cases) {
    GetSet s;
    *s.force = !want;  // so the parse must actually set it
    // The value is joined with "=" because a boolean option would leave a separate argument
    // unread: "-force", "false" yields true.
    ASSERT_TRUE(s.fs.Parse({std::string("-force=") + text}).ok()) << text;
    EXPECT_EQ(*s.force, want) << text;
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  // Messages name the option with one hyphen however it was typed, and without its value:
  // "--connections" gives "-connections" and "-nope=1" gives "-nope". Only the syntax errors quote
  // the argument whole, as in "--=x". An option that parsed earlier in the row does not hide the
  // later error.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--Force"}, "flag provided but not defined: -Force"},  // names are case-sensitive
      {{"-O", "f"}, "flag provided but not defined: -O"},
      {{"-force", "-nope=1"}, "flag provided but not defined: -nope"},
      {{"-o"}, "flag needs an argument: -o"},
      {{"-force", "--connections"}, "flag needs an argument: -connections"},
      {{"-connections", "x"}, "invalid value \"x\" for flag -connections: parse error"},
      {{"-connections="}, "invalid value \"\" for flag -connections: parse error"},
      {{"-connections", "4.5"}, "invalid value \"4.5\" for flag -connections: parse error"},
      {{"-connections", "0x10"}, "invalid value \"0x10\" for flag -connections: parse error"},
      {{"-connections", " 4"}, "invalid value \" 4\" for flag -connections: parse error"},
      {{"-connections", "-"}, "invalid value \"-\" for flag -connections: parse error"},
      {{"-connections", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -connections: value out of range"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    GetSet s;
    std::string where = ::testing::PrintToString(c.args);
    Error err = s.fs.Parse(c.args);
    ASSERT_FALSE(err.ok()) << where;
    EXPECT_EQ(err.message(), c.message) << where;
    // Callers tell a help request from a real mistake by this test, so ordinary errors must not
    // match.
    EXPECT_FALSE(err.Is(ErrHelp())) << where;
    // The message, then the option list, on the error output.
    EXPECT_EQ(s.stderr_text, c.message + "\n" + s.fs.Usage()) << where;
  }
}

// Unlike other failures, a help request puts the option list alone on the error output; its
// message is found only in the returned Error.
TEST(FlagSet, HelpPrintsOptionListAndFails) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    GetSet s;
    Error err = s.fs.Parse({arg, "-force"});
    ASSERT_FALSE(err.ok()) << arg;
    EXPECT_TRUE(err.Is(ErrHelp())) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(s.stderr_text, s.fs.Usage()) << arg;
    EXPECT_FALSE(*s.force) << arg;  // nothing after the request is parsed
  }
}

// Once a set defines "help" itself, the built-in request gives way: the option is stored like any
// other boolean, Parse succeeds and no list is printed.
TEST(FlagSet, HelpCanBeAnOrdinaryOption) {
  std::string err_text;
  FlagSet fs("x", [&](std::string_view s) { err_text += s; });
  bool* help = fs.Bool("help", false, "own help");
  ASSERT_TRUE(fs.Parse({"-help"}).ok());
  EXPECT_TRUE(*help);
  EXPECT_EQ(err_text, "");
}

// The options are defined out of alphabetical order, so the expected text also proves the sorting.
TEST(FlagSet, UsageListsOptionsAlphabeticallyWithKindsAndDefaults) {
  FlagSet fs("test", [](std::string_view) {});
  fs.Bool("no-pause", false, "不等待");
  fs.String("ips", "", "额外 IP");
  fs.Int("connections", 4, "连接数");
  fs.String("base-url", "https://site.example", "站点");
  fs.Int("zero", 0, "zero int");
  fs.Bool("yes", true, "true bool");
  fs.String("quote", "a\"b", "quoted default");
  // Defaults of "", 0 and false are left out, as for ips, zero and no-pause. Text defaults are
  // quoted and escaped, so a"b is shown as "a\"b", while 4 and true appear bare.
  EXPECT_EQ(fs.Usage(),
            "Usage of test:\n"
            "  -base-url string\n"
            "    \t站点 (default \"https://site.example\")\n"
            "  -connections int\n"
            "    \t连接数 (default 4)\n"
            "  -ips string\n"
            "    \t额外 IP\n"
            "  -no-pause\n"
            "    \t不等待\n"
            "  -quote string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -yes\n"
            "    \ttrue bool (default true)\n"
            "  -zero int\n"
            "    \tzero int\n");
}

// The defaults are neither empty, zero nor false, so a parse that reset them would be noticed;
// "rest" stops the parsing before any option is seen.
TEST(FlagSet, DefaultsStayWithoutArguments) {
  FlagSet fs("test", [](std::string_view) {});
  std::string* base = fs.String("base-url", "https://d.example", "u");
  int* n = fs.Int("connections", 4, "n");
  bool* b = fs.Bool("on", true, "b");
  ASSERT_TRUE(fs.Parse({"rest"}).ok());
  EXPECT_EQ(*base, "https://d.example");
  EXPECT_EQ(*n, 4);
  EXPECT_TRUE(*b);
  EXPECT_EQ(fs.Args(), Args{"rest"});
}

// The statement runs in a child process, which takes the abort. The set's own output discards its
// text, so "defined twice" has to reach standard error by another way. The two definitions differ
// in kind: the name alone makes the clash.
TEST(FlagSetDeathTest, DefiningANameTwiceAborts) {
  EXPECT_DEATH(
      {
        FlagSet fs("x", [](std::string_view) {});
        fs.Bool("a", false, "");
        fs.Int("a", 0, "");
      },
      "defined twice");
}

TEST(ParseInt, Table) {
  const std::pair<const char*, int> good[] = {
      {"0", 0}, {"8", 8}, {"-1", -1}, {"+12", 12}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      // Whole numbers past int's range but within 64 bits saturate, so the
      // command's own range check still sees them as out of range.
      {"2147483648", INT_MAX}, {"4294967297", INT_MAX}, {"9223372036854775807", INT_MAX},
      {"-2147483649", INT_MIN}, {"-9223372036854775808", INT_MIN},
  };
  for (const auto& [text, want] : good) {
    // No row expects -99, so a call that reports success without storing a value fails the
    // comparison.
    int v = -99;
    ASSERT_TRUE(ParseInt(text, &v).ok()) << text;
    EXPECT_EQ(v, want) << text;
  }
  // Two kinds of failure: text that is not wholly ASCII decimal digits after an optional sign, and
  // numbers beyond 64 bits. The limit is exact: 9223372036854775807 is accepted above and stored
  // as INT_MAX, while one more is refused.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},          {"+", "parse error"},
      {"--1", "parse error"},       {"1e3", "parse error"},
      {"4 ", "parse error"},        {"١", "parse error"},
      {"9223372036854775808", "value out of range"}, {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"},
  };
  for (const auto& [text, want] : bad) {
    int v = 5;
    Error err = ParseInt(text, &v);
    EXPECT_EQ(err.message(), want) << text;
    EXPECT_EQ(v, 5) << text;  // untouched on failure
  }
}

}  // namespace
}  // namespace velquist::cli
