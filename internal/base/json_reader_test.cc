/*
 * Runs JSONReader in the two ways it can be used: skipping a whole value, and walking objects and
 * arrays item by item. The syntax and depth tests go through WholeValue, which needs no knowledge
 * of the content. The others read strings and members and compare what was decoded, and check the
 * reader's state after a walk has ended or failed.
 */
#include "internal/base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace velquist {
namespace {

using namespace std::string_literals;

// Whether `text` is one whole JSON value, as SkipValue and AtEnd see it.
bool WholeValue(std::string_view text) {
  JSONReader r(text);
  // Both calls are needed: SkipValue accepts the start of "1 2" or "nullx" and stops after the
  // first value, and AtEnd then refuses the rest.
  return r.SkipValue() && r.AtEnd();
}

TEST(JSONReaderTest, SyntaxIsStrict) {
  // 1E+400 and -1e-400 are outside the range of a double but still valid, as numbers are scanned
  // and not converted.
  const char* valid[] = {
      "null", " true ", "false", "0", "-0", "12.5e-3", "1E+400", "-1e-400", "\"\"",
      "[]", "{}", " [ 1 , [ ] , { } ] ", R"({"a": {"b": [null, true, "x"]}, "a": 2})",
      "\t\r\n{\"k\":\"v\"}\n",
  };
  for (const char* text : valid) EXPECT_TRUE(WholeValue(text)) << text;

  // These are std::string and not const char*, because the entries with the s suffix go on after a
  // NUL, where a C string would end.
  const std::string invalid[] = {
      "", " ", "nul", "nullx", "True", "01", "-", "+1", ".5", "1.", "1e", "1e+", "0x10",
      "NaN", "Infinity", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"tab\there\"",
      "\"nl\nhere\"", "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{\"a\":1,}",
      "{\"a\":1 \"b\":2}", "[1}", "{\"a\":1]", "[", "[[[]]", "1 2", "{} {}", "// c\n1",
      // A NUL byte is not the end of the text.
      "{}\0garbage"s, "\"a\"\0"s, "[1,\0 2]"s,
  };
  for (const std::string& text : invalid) EXPECT_FALSE(WholeValue(text)) << text;
}

TEST(JSONReaderTest, StringsDecodeEscapesAndReplaceBadUTF8) {
  // Raw literals hand the backslashes to the reader, while the plain ones put the bytes themselves
  // into the text. "a\xff" "b" is split because the b would otherwise count as another hex digit
  // of the escape.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\" b\\ s\/ \b\f\n\r\t")", "q\" b\\ s/ \b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\u00e9\u4e2d"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\u4e2d\U0001F600"},
      // Unpaired surrogates and invalid bytes each read as U+FFFD.
      {R"("\ud800")", "\ufffd"},
      {R"("\udc00x")", "\ufffdx"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {"\"a\xff" "b\"", "a\ufffdb"},
      {"\"\xe4\xb8\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "\ufffd\ufffd"},            // an overlong form
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    JSONReader r(c.json);
    std::string got;
    ASSERT_TRUE(r.ReadString(&got)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
    EXPECT_TRUE(r.AtEnd()) << c.json;
  }
}

TEST(JSONReaderTest, WalksObjectsAndArrays) {
  JSONReader r(R"( {"name": "x", "n": -1.5e3, "list": [1, "two", null], "skip": {"deep": [[{}]]},
                   "flag": false} )");
  ASSERT_TRUE(r.EnterObject());
  std::string name, s;
  std::string_view num;
  std::vector<std::string> seen;
  // Each pass must consume the member's value, by reading or skipping it, or the next call would
  // find that value where a comma belongs.
  while (r.NextMember(&name)) {
    seen.push_back(name);
    if (name == "name") {
      ASSERT_TRUE(r.ReadString(&s));
      EXPECT_EQ(s, "x");
    } else if (name == "n") {
      // Asking for the wrong kind consumes nothing and is no error.
      EXPECT_FALSE(r.ReadString(&s));
      EXPECT_TRUE(r.ok());
      ASSERT_TRUE(r.ReadNumber(&num));
      EXPECT_EQ(num, "-1.5e3");
    } else if (name == "list") {
      ASSERT_TRUE(r.EnterArray());
      std::vector<JSONReader::Kind> kinds;
      while (r.NextElement()) {
        // Peek consumes nothing, so the same element is still there for SkipValue.
        kinds.push_back(r.Peek());
        ASSERT_TRUE(r.SkipValue());
      }
      EXPECT_EQ(kinds, (std::vector<JSONReader::Kind>{JSONReader::Kind::kNumber, JSONReader::Kind::kString,
                                                      JSONReader::Kind::kNull}));
    } else if (name == "flag") {
      // Starts as true, so the check below shows that ReadBool wrote to it.
      bool b = true;
      ASSERT_TRUE(r.ReadBool(&b));
      EXPECT_FALSE(b);
    } else {
      ASSERT_TRUE(r.SkipValue());
    }
  }
  // NextMember returns false both at the closing brace and on an error; ok() tells that this was
  // the brace.
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "n", "list", "skip", "flag"}));
}

// In order, the walks fail at a lacking comma, a name expected after the last comma, a lacking
// colon and the end of the text.
TEST(JSONReaderTest, MalformedContainersStopTheWalk) {
  for (const char* text : {R"({"a": 1 "b": 2})", R"({"a": 1,})", R"({"a" 1})", R"({"a": 1)"}) {
    JSONReader r(text);
    ASSERT_TRUE(r.EnterObject()) << text;
    std::string name;
    int members = 0;
    while (r.NextMember(&name)) {
      ASSERT_TRUE(r.SkipValue()) << text;
      members++;
    }
    EXPECT_FALSE(r.ok()) << text;
    // The text without a colon fails before its first member is handed out (0); the other three
    // deliver one.
    EXPECT_LE(members, 1) << text;
    EXPECT_FALSE(r.AtEnd()) << text;
    EXPECT_EQ(r.Peek(), JSONReader::Kind::kInvalid) << text;
  }
}

TEST(JSONReaderTest, DeepNestingNeedsNoStack) {
  // Far deeper than any call stack would allow a recursive reader to go.
  const size_t depth = 1000000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(WholeValue(deep));
  std::string objects;
  for (size_t i = 0; i < depth; i++) objects += "{\"k\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(WholeValue(objects));
  // With one ']' less, the outermost array is still open when the text ends, so the value must be
  // refused.
  deep.pop_back();
  EXPECT_FALSE(WholeValue(deep));
}

}  // namespace
}  // namespace velquist
