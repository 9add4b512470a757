// The bulk reader's HTTP/1.1 head parser and request-target, without a
// network.
#include "internal/probe/bulk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::probe {
namespace {

// The three answers the parser can give: a whole head, a call for more bytes, or a refusal. The
// parser has no such type of its own; ExpectParses reads the answer from the pair of byte count
// and error.
enum class Outcome { kHead, kIncomplete, kError };

// One input with the answer expected for it. Keeping the head apart from what follows lets the
// expected byte count be head.size() instead of a number counted by hand. Only kHead cases use the
// fields from status down; the other two outcomes return before these are compared.
struct HeadCase {
  const char* what;
  std::string head;   // the bytes of the head, or all there is when it is not complete
  std::string after;  // what follows it on the connection: a body, the next response
  Outcome want = Outcome::kHead;
  int status = 0;
  const char* protocol = "HTTP/1.1";
  HeaderMap headers;
  // -1 stands for no known length, so the cases that leave this default (chunked bodies, a body
  // ended by the close, the 1xx answers) also check that the parser does not report 0, which would
  // mean an empty body.
  int64_t length = -1;
  bool chunked = false;
  // Unset where the head alone does not decide it (a body framed by the
  // connection's end).
  std::optional<bool> keep_alive = true;
};

// Parses one case and checks the answer. The outcome is settled first, because the fields of the
// parsed head are compared only after a complete one.
void ExpectParses(const HeadCase& c) {
  SCOPED_TRACE(c.what);
  // Head and following bytes go in as one buffer, as a single read from the connection may deliver
  // them, so the parser has to find the boundary itself.
  const std::string data = c.head + c.after;
  http1Head out;
  auto [n, err] = parseHttp1Head(data, &out);
  switch (c.want) {
    case Outcome::kIncomplete:
      // Incomplete is told by two things together: no error, and a count of 0. A reader can then
      // keep its buffer, append more and parse again from the start.
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(n, 0u);
      return;
    case Outcome::kError:
      EXPECT_FALSE(err.ok()) << "accepted as a head of " << n << " bytes, status " << out.resp.StatusCode;
      return;
    case Outcome::kHead:
      break;
  }
  // A failed ASSERT returns from this helper only, so the caller's loop still goes on to its
  // remaining cases.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(n, c.head.size()) << "the head ends at its empty line, not before or after";
  EXPECT_EQ(out.resp.StatusCode, c.status);
  EXPECT_EQ(out.resp.Protocol, c.protocol);
  // The whole map is compared, so an extra header, a missing one, a name not made canonical or
  // repeated values out of order fails here.
  EXPECT_EQ(out.resp.Headers, c.headers);
  EXPECT_EQ(out.resp.ContentLength, c.length);
  EXPECT_EQ(out.chunked, c.chunked);
  // Where the case leaves the value unset, the flag is not compared, and the parser is free to
  // report either.
  if (c.keep_alive) {
    EXPECT_EQ(out.keepAlive, *c.keep_alive);
  }
}

// Heads that must be accepted, with the framing drawn from them. The length beyond 32 bits is
// 2^36: cut to 32 bits it would read as 0, and a large body would pass for an empty one. The 1xx
// cases show that one call takes one head: with 100 Continue the count stops at its empty line,
// and the final answer stays in the buffer for the next call.
TEST(ParseHttp1HeadTest, CompleteHeads) {
  const HeadCase cases[] = {
      {.what = "a plain answer with its body behind it",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       .after = "hello",
       .status = 200,
       .headers = {{"Content-Length", {"5"}}},
       .length = 5},
      {.what = "names made canonical, repeated names keep arrival order, values trimmed",
       .head = "HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 0-4/10\r\nSET-COOKIE: a=1\r\n"
               "x-cache:  HIT  \r\nSet-Cookie: b=2\r\nset-cookie:c=3\r\ncontent-LENGTH: 5\r\n\r\n",
       .after = "01234",
       .status = 206,
       .headers = {{"Content-Range", {"bytes 0-4/10"}},
                   {"Set-Cookie", {"a=1", "b=2", "c=3"}},
                   {"X-Cache", {"HIT"}},
                   {"Content-Length", {"5"}}},
       .length = 5},
      {.what = "continuation lines joined to the line before",
       .head = "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\tthree\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .headers = {{"X-Long", {"one two three"}}, {"Content-Length", {"0"}}},
       .length = 0},
      {.what = "an empty value",
       .head = "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 1\r\n\r\n",
       .after = "x",
       .status = 200,
       .headers = {{"X-Empty", {""}}, {"Content-Length", {"1"}}},
       .length = 1},
      {.what = "lines ending in LF alone",
       .head = "HTTP/1.1 200 OK\nContent-Length: 3\nX-A: b\n\n",
       .after = "abc",
       .status = 200,
       .headers = {{"Content-Length", {"3"}}, {"X-A", {"b"}}},
       .length = 3},
      {.what = "CRLF and LF mixed",
       .head = "HTTP/1.1 200 OK\nContent-Length: 3\r\nX-A: b\n\r\n",
       .after = "abc",
       .status = 200,
       .headers = {{"Content-Length", {"3"}}, {"X-A", {"b"}}},
       .length = 3},
      {.what = "a body that is mostly \\r\\n\\r\\n is not part of the head",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n",
       .after = "\r\n\r\n\r\n\r\n",
       .status = 200,
       .headers = {{"Content-Length", {"8"}}},
       .length = 8},
      {.what = "a length beyond 32 bits",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\n",
       .status = 200,
       .headers = {{"Content-Length", {"68719476736"}}},
       .length = int64_t{64} << 30},
      {.what = "the largest length there is, as the general client takes it",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
       .status = 200,
       .headers = {{"Content-Length", {"9223372036854775807"}}},
       .length = INT64_MAX},
      {.what = "two equal lengths are one length",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n",
       .after = "1234567",
       .status = 200,
       .headers = {{"Content-Length", {"7", "7"}}},
       .length = 7},
      {.what = "a reason phrase of several words",
       .head = "HTTP/1.1 503 Service Temporarily Unavailable\r\nContent-Length: 2\r\n\r\n",
       .after = "no",
       .status = 503,
       .headers = {{"Content-Length", {"2"}}},
       .length = 2},
      {.what = "an empty reason phrase",
       .head = "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
       .status = 404,
       .headers = {{"Content-Length", {"0"}}},
       .length = 0},
      {.what = "no reason phrase at all, as libcurl takes it",
       .head = "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .headers = {{"Content-Length", {"0"}}},
       .length = 0},
      {.what = "chunked",
       .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       .after = "5\r\nhello\r\n0\r\n\r\n",
       .status = 200,
       .headers = {{"Transfer-Encoding", {"chunked"}}},
       .chunked = true},
      {.what = "chunked after another coding, in any letter case",
       .head = "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n",
       .status = 200,
       .headers = {{"Transfer-Encoding", {"gzip, Chunked"}}},
       .chunked = true},
      {.what = "identity is no transfer coding",
       .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n",
       .after = "ab",
       .status = 200,
       .headers = {{"Transfer-Encoding", {"identity"}}, {"Content-Length", {"2"}}},
       .length = 2},
      {.what = "a body framed by the connection's end",
       .head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
       .after = "whatever comes",
       .status = 200,
       .headers = {{"Content-Type", {"application/octet-stream"}}},
       .keep_alive = std::nullopt},
      {.what = "Connection: close",
       .head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n",
       .after = "ab",
       .status = 200,
       .headers = {{"Connection", {"close"}}, {"Content-Length", {"2"}}},
       .length = 2,
       .keep_alive = false},
      {.what = "close among other connection options, in any letter case",
       .head = "HTTP/1.1 200 OK\r\nConnection: TE, Close\r\nContent-Length: 2\r\n\r\n",
       .status = 200,
       .headers = {{"Connection", {"TE, Close"}}, {"Content-Length", {"2"}}},
       .length = 2,
       .keep_alive = false},
      {.what = "HTTP/1.0 closes unless told otherwise",
       .head = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n",
       .after = "ab",
       .status = 200,
       .protocol = "HTTP/1.0",
       .headers = {{"Content-Length", {"2"}}},
       .length = 2,
       .keep_alive = false},
      {.what = "HTTP/1.0 with keep-alive",
       .head = "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n",
       .after = "ab",
       .status = 200,
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", {"Keep-Alive"}}, {"Content-Length", {"2"}}},
       .length = 2,
       .keep_alive = true},
      {.what = "100 Continue before the final answer",
       .head = "HTTP/1.1 100 Continue\r\n\r\n",
       .after = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       .status = 100,
       .keep_alive = std::nullopt},
      {.what = "103 Early Hints with a header",
       .head = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
       .after = "HTTP/1.1 200 OK\r\n",
       .status = 103,
       .headers = {{"Link", {"</style.css>; rel=preload"}}},
       .keep_alive = std::nullopt},
  };
  for (const HeadCase& c : cases) ExpectParses(c);
}

TEST(ParseHttp1HeadTest, IncompleteHeadsWaitForMore) {
  // 48 bytes: 17 for the status line, 10 for X-A, 19 for Content-Length and 2 for the empty line.
  // The loop below thus tries lengths 0 to 47; 27 and 46 stop right after a header line, and 47
  // ends in a lone CR.
  const std::string full = "HTTP/1.1 200 OK\r\nX-A: one\r\nContent-Length: 5\r\n\r\n";
  // Every proper prefix of a head is incomplete, including one that stops
  // at the end of a header line (a continuation line may still follow) and
  // one that lacks only the final LF.
  for (size_t k = 0; k < full.size(); ++k) {
    // Length 0 is among them: an empty buffer is a reason to wait, not an error.
    ExpectParses({.what = "a prefix", .head = full.substr(0, k), .want = Outcome::kIncomplete});
  }
  // The last LF here ends the header line; the empty line that would end the head has not come.
  ExpectParses({.what = "LF-only lines, last LF missing",
                .head = "HTTP/1.1 200 OK\nContent-Length: 5\n",
                .want = Outcome::kIncomplete});
}

// Each input ends with an empty line, so waiting for more is no valid answer and the refusal must
// come from the content. The second pair of lengths, 5 and 50, differs in the letter case of the
// name and has another header between, so the comparison has to work on canonical names and cannot
// look at neighbouring lines alone.
TEST(ParseHttp1HeadTest, MalformedHeadsAreErrors) {
  const char* const heads[] = {
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 abc OK\r\n\r\n",
      "HTTP/1.1 -20 OK\r\n\r\n",
      "HTTP/1.1\r\n\r\n",
      "HTTQ/1.1 200 OK\r\n\r\n",
      "SSH-2.0-OpenSSH_9.6\r\n\r\n",
      "<html><body>hello</body></html>\r\n\r\n",
      "\r\n\r\n",
      // Two lengths that disagree leave the body's end unknown.
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\ncontent-length: 50\r\n\r\n",
      // A length that is not one plain number, as the general client rules.
      "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
  };
  // The input serves as its own label, so a failure shows the head that was let through.
  for (const char* h : heads) ExpectParses({.what = h, .head = h, .after = "body", .want = Outcome::kError});
}

// The fixed text around the padding: 24 bytes before it and 23 after, 47 in all. A head of 100
// bytes therefore carries 53 bytes of padding.
constexpr std::string_view kPadStart = "HTTP/1.1 200 OK\r\nX-Pad: ";
constexpr std::string_view kPadEnd = "\r\nContent-Length: 0\r\n\r\n";

// A head of `size` bytes in all: one padding header sized to make it so.
std::string HeadOfSize(size_t size) {
  // `size` must be at least those 47 bytes; the subtraction is unsigned and would wrap below that.
  return std::string(kPadStart) + std::string(size - kPadStart.size() - kPadEnd.size(), 'p') + std::string(kPadEnd);
}

// The limit is inclusive: a head of exactly kMaxResponseHead bytes passes and one byte more is
// refused.
TEST(ParseHttp1HeadTest, HeadSizeLimit) {
  {
    const std::string head = HeadOfSize(kMaxResponseHead);
    http1Head out;
    // The four bytes behind the head take the buffer over the limit, which shows that the limit is
    // on the head and not on what has been received.
    auto [n, err] = parseHttp1Head(head + "tail", &out);
    ASSERT_TRUE(err.ok()) << "a head of exactly the limit: " << err.message();
    EXPECT_EQ(n, kMaxResponseHead);
    // The padding must come back whole, so a parser that cut a long value to fit would fail.
    EXPECT_EQ(HeaderGet(out.resp.Headers, "X-Pad").size(), kMaxResponseHead - kPadStart.size() - kPadEnd.size());
  }
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"complete, one byte over", HeadOfSize(kMaxResponseHead + 1)},
      {"complete, far over", HeadOfSize(4 * kMaxResponseHead)},
      // More than the limit has come and the head has not ended: waiting on
      // would buffer without end.
      {"no end in sight", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMaxResponseHead, 'p')},
      {"many lines, no end in sight",
       [] {
         std::string h = "HTTP/1.1 200 OK\r\n";
         // Stops at the first line that takes the text past the limit and adds no empty line, so
         // the head is still open. Short lines make sure the limit holds for the sum and not just
         // for a single line.
         for (int i = 0; h.size() <= kMaxResponseHead; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
         return h;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http1Head out;
    auto [n, err] = parseHttp1Head(c.data, &out);
    // An answer of "incomplete" fails here too, since it carries no error.
    EXPECT_FALSE(err.ok()) << "took " << n << " bytes of " << c.data.size();
  }
}

// The target starts at the path, so scheme, user info, host and port drop out, and a missing path
// becomes "/", even before a query. The fragment is cut at the first '#', and a '?' behind it
// starts no query: "/a#f?x=1" gives "/a". Escapes stay as written, since decoding %2F or %3F would
// change where the path divides or ends.
TEST(RequestTargetTest, PathAndQueryAsWritten) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/a/b?x=1#frag", "/a/b?x=1"},
      {"https://h", "/"},
      {"https://h/", "/"},
      {"https://h:8443/p%20q", "/p%20q"},
      {"https://h?x", "/?x"},
      {"https://h#frag", "/"},
      {"https://h?x#y", "/?x"},
      {"https://h/a#f?x=1", "/a"},
      {"https://h/a?", "/a?"},
      {"https://h/a?b=c?d/e&f=%26", "/a?b=c?d/e&f=%26"},
      {"https://h/a%2Fb/c%3F", "/a%2Fb/c%3F"},
      {"https://user:pw@h:1/x/y", "/x/y"},
      {"https://[::1]:8443/p?q=1", "/p?q=1"},
      {"https://localhost:4433/gen/65536.bin", "/gen/65536.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestTarget(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace velquist::probe
