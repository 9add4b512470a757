/*
 * Checks planned answers without opening a connection: tables of cases pair an edge description
 * and a request with the status, headers and body bytes expected. Edge parses the description,
 * keeps the faults whose filters pass the request and plans the answer, so parsing, matching and
 * planning are exercised together; Object and Get supply the content and the request. SCOPED_TRACE
 * names the row in a failure. The last test leaves planning aside and checks the fault filters
 * alone.
 */
#include "tools/edgefarm/response_plan.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velquist::edgefarm {
namespace {

using Opt = std::optional<std::string>;
// Compared with a header, this demands that the header be missing; an empty value would not be
// equal to it.
const Opt kAbsent = std::nullopt;

// An edge described as on the command line, and its faults as the farm
// would pick them for `req` (counts aside).
struct Edge {
  // A description that does not parse fails the test here but does not stop it, so later failures
  // in the same case may only follow from this one.
  explicit Edge(const std::string& text) {
    Error err = ParseEdgeSpec(text, &spec);
    EXPECT_FALSE(err) << err.message();
  }
  // Faults keep the order of the description. Since #COUNT is not applied, a fault with a count
  // would act on every call. The pointers lead into `spec`, which stays alive and unchanged until
  // the plan is returned.
  ResponsePlan Plan(const Request& req, const Content* content) const {
    std::vector<const Fault*> applied;
    for (const Fault& f : spec.faults) {
      if (FaultMatches(f, req)) applied.push_back(&f);
    }
    return PlanResponse(spec, req, content, applied);
  }
  EdgeSpec spec;
};

// The quotes are part of the tag's value: a size of 1000 gives "gen-1000" with its quotes. The
// modification time is not set here; a test that needs one sets it itself.
Content Object(int64_t size) {
  Content c;
  c.size = size;
  c.etag = "\"gen-" + std::to_string(size) + "\"";
  return c;
}

// The path is only a label here: the test hands the object to Plan directly, so objects of other
// sizes are requested under it too. Fields left out keep their defaults, keep_alive being true.
Request Get(Opt range, Opt if_range = kAbsent) {
  return {.method = "GET", .path = "/gen/1000.bin", .range = std::move(range), .if_range = std::move(if_range)};
}

// A 206 shows that the range was honoured, a 200 that If-Range failed or the range was dropped and
// the whole object is sent.
TEST(PlanResponse, EtagModesAndStrongIfRange) {
  const Content obj = Object(1000);
  struct Case {
    std::string edge;
    Opt if_range;
    int status;
    Opt etag;  // the ETag header sent
  };
  const Opt strong = "\"gen-1000\"", weak = "W/\"gen-1000\"";
  // If-Range is compared byte for byte with the tag served: one trailing space is enough to lose
  // the range. An empty value is not an absent one. Absent gives 206, while empty gives 200 even
  // on an edge that sends no tag, so two empty strings must not count as a match.
  const std::vector<Case> cases = {
      {"127.0.0.2", kAbsent, 206, strong},
      {"127.0.0.2", strong, 206, strong},
      {"127.0.0.2,etag=strong", strong, 206, strong},
      {"127.0.0.2", weak, 200, strong},
      {"127.0.0.2", "\"gen-1000\" ", 200, strong},
      {"127.0.0.2", "\"other\"", 200, strong},
      {"127.0.0.2", "Sat, 01 Jan 2000 00:00:00 GMT", 200, strong},
      {"127.0.0.2", "", 200, strong},
      {"127.0.0.2", "*", 200, strong},
      // A weak tag never passes, not even the one this edge serves.
      {"127.0.0.2,etag=weak", kAbsent, 206, weak},
      {"127.0.0.2,etag=weak", weak, 200, weak},
      {"127.0.0.2,etag=weak", strong, 200, weak},
      {"127.0.0.2,etag=none", kAbsent, 206, kAbsent},
      {"127.0.0.2,etag=none", strong, 200, kAbsent},
      {"127.0.0.2,etag=none", "", 200, kAbsent},
      // The same object under another tag: the old tag no longer holds.
      {"127.0.0.2,etag=v:run-2", kAbsent, 206, "\"run-2\""},
      {"127.0.0.2,etag=v:run-2", "\"run-2\"", 206, "\"run-2\""},
      {"127.0.0.2,etag=v:run-2", strong, 200, "\"run-2\""},
      {"127.0.0.2,etag=v:run-2", "W/\"run-2\"", 200, "\"run-2\""},
      // noranges drops the range whatever If-Range says.
      {"127.0.0.2,fault=noranges", strong, 200, strong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " If-Range " + c.if_range.value_or("(none)"));
    // The Edge is a temporary that dies at the end of this statement; the plan outlives it because
    // it holds its own strings and numbers.
    ResponsePlan p = Edge(c.edge).Plan(Get("bytes=10-19", c.if_range), &obj);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.Header("ETag"), c.etag);
    EXPECT_TRUE(p.is_content);
    // Both ends of a range are included: 10-19 is 19 - 10 + 1 = 10 bytes starting at offset 10.
    EXPECT_EQ(p.first, c.status == 206 ? 10 : 0);
    EXPECT_EQ(p.length, c.status == 206 ? 10 : 1000);
    EXPECT_EQ(p.Header("Content-Range"), c.status == 206 ? Opt("bytes 10-19/1000") : kAbsent);
  }
  // If-Range without a Range changes nothing, and a 416 keeps the edge's tag.
  ResponsePlan whole = Edge("127.0.0.2,etag=weak").Plan(Get(kAbsent, "\"x\""), &obj);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 1000);
  // The last byte of a 1000-byte object is at offset 999, so a range starting at 1000 is the first
  // that cannot be met.
  ResponsePlan beyond = Edge("127.0.0.2,etag=v:t").Plan(Get("bytes=1000-"), &obj);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("ETag"), "\"t\"");
}

// The inputs sit on calendar edges: the epoch itself, the leap day of a century year divisible by
// 400, and a time before the epoch. For -1, day and time of day must round down, to day -1 and
// second 86399; rounding toward zero would give the wrong day.
TEST(HttpDateOf, ImfFixdate) {
  EXPECT_EQ(HttpDateOf(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDateOf(kFixedMTime), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(HttpDateOf(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(HttpDateOf(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// Last-Modified, a date in If-Range, and an edge that ignores If-Range.
TEST(PlanResponse, LastModifiedAndDateIfRange) {
  Content obj = Object(1000);
  obj.mtime = kFixedMTime;
  // Spelled out rather than built with HttpDateOf, so an error there cannot cancel itself out in
  // this test.
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  const Opt strong = "\"gen-1000\"";
  struct Case {
    std::string edge;
    Opt if_range;
    int status;
    Opt last_modified;  // the header sent
  };
  // A date holds only if it equals the Last-Modified sent: one second later or one trailing space
  // gives 200. Tag and date work side by side when the edge sends both, but a tag cannot hold on
  // an edge with etag=none. Ignoring If-Range does not bring back a range that noranges has
  // dropped.
  const std::vector<Case> cases = {
      {"127.0.0.2", kAbsent, 206, kAbsent},
      {"127.0.0.2", lm, 200, kAbsent},  // no Last-Modified: no date holds
      {"127.0.0.2,lastmod=on", kAbsent, 206, lm},
      {"127.0.0.2,lastmod=on", lm, 206, lm},
      {"127.0.0.2,lastmod=on,etag=none", lm, 206, lm},
      {"127.0.0.2,lastmod=on,etag=none", "Tue, 14 Nov 2023 22:13:21 GMT", 200, lm},
      {"127.0.0.2,lastmod=on,etag=none", lm + " ", 200, lm},
      {"127.0.0.2,lastmod=on,etag=none", strong, 200, lm},
      {"127.0.0.2,lastmod=on", strong, 206, lm},
      {"127.0.0.2,lastmod=none", lm, 200, kAbsent},
      // Ignored If-Range: the range whatever the validator.
      {"127.0.0.2,ifrange=ignore", "\"other\"", 206, kAbsent},
      {"127.0.0.2,ifrange=ignore,etag=none,lastmod=on", "Sat, 01 Jan 2000 00:00:00 GMT", 206, lm},
      {"127.0.0.2,ifrange=ignore,fault=noranges", strong, 200, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " If-Range " + c.if_range.value_or("(none)"));
    ResponsePlan p = Edge(c.edge).Plan(Get("bytes=10-19", c.if_range), &obj);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.Header("Last-Modified"), c.last_modified);
  }
  // The second version carries its own validators.
  ResponsePlan v2 = Edge("127.0.0.2,lastmod=on").Plan(Get("bytes=10-19", lm), &obj);
  // The plan above is for the unchanged object, whose own date still holds. This version is dated
  // an hour later, 23:13:20 against 22:13:20, so the same If-Range now fails and the whole object
  // is sent with the new tag and date.
  Content changed = SecondVersion(obj);
  ResponsePlan after = Edge("127.0.0.2,lastmod=on").Plan(Get("bytes=10-19", lm), &changed);
  EXPECT_EQ(v2.status, 206);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.Header("Last-Modified"), "Tue, 14 Nov 2023 23:13:20 GMT");
  EXPECT_EQ(after.Header("ETag"), "\"v2-gen-1000\"");
}

TEST(PlanResponse, WrongRangeFaultsChangeOnlyRangedAnswers) {
  const Content obj = Object(1000);
  struct Case {
    std::string edge;
    Opt range;
    int status;
    Opt content_range;
    int64_t first, length;  // the bytes served
  };
  // A shift moves both ends and then holds them to the last byte. With 100, 890-949 becomes
  // 990-1049 and is cut to 990-999, 10 bytes; 950- becomes 1050-1099 and shrinks to the single
  // byte 999. A suffix is resolved first: -10 is 990-999, shifted by 1 to 991-999, 9 bytes. The
  // largest 64-bit shift or total must stop at its limit, since a plain sum would overflow.
  // badtotal alters only the total in the header, not the bytes served.
  const std::vector<Case> cases = {
      {"127.0.0.2,fault=shiftrange:100", "bytes=10-19", 206, "bytes 110-119/1000", 110, 10},
      {"127.0.0.2,fault=shiftrange:100", "bytes=890-949", 206, "bytes 990-999/1000", 990, 10},
      {"127.0.0.2,fault=shiftrange:100", "bytes=950-", 206, "bytes 999-999/1000", 999, 1},
      {"127.0.0.2,fault=shiftrange:9223372036854775807", "bytes=0-0", 206, "bytes 999-999/1000", 999, 1},
      {"127.0.0.2,fault=shiftrange:1", "bytes=-10", 206, "bytes 991-999/1000", 991, 9},
      {"127.0.0.2,fault=badtotal:5", "bytes=10-19", 206, "bytes 10-19/1005", 10, 10},
      {"127.0.0.2,fault=badtotal:9223372036854775807", "bytes=0-0", 206, "bytes 0-0/9223372036854775807", 0, 1},
      {"127.0.0.2,fault=nocr", "bytes=10-19", 206, kAbsent, 10, 10},
      {"127.0.0.2,fault=multirange", "bytes=10-19", 206, "bytes 10-19,10-19/1000", 10, 10},
      {"127.0.0.2,fault=shiftrange:5,fault=badtotal:1,fault=multirange", "bytes=0-9", 206,
       "bytes 5-14,5-14/1001", 5, 10},
      {"127.0.0.2,fault=multirange,fault=nocr", "bytes=0-9", 206, kAbsent, 0, 10},
      // No range, a range ignored, or one that cannot be met: no effect.
      {"127.0.0.2,fault=shiftrange:100", kAbsent, 200, kAbsent, 0, 1000},
      {"127.0.0.2,fault=badtotal:5", "bytes=0-1,5-6", 200, kAbsent, 0, 1000},
      {"127.0.0.2,fault=multirange,fault=noranges", "bytes=10-19", 200, kAbsent, 0, 1000},
      {"127.0.0.2,fault=nocr", "bytes=1000-", 416, "bytes */1000", 0, 22},
      {"127.0.0.2,fault=badtotal:5,fault=shiftrange:3", "bytes=1000-", 416, "bytes */1000", 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " Range " + c.range.value_or("(none)"));
    ResponsePlan p = Edge(c.edge).Plan(Get(c.range), &obj);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.Header("Content-Range"), c.content_range);
    EXPECT_EQ(p.first, c.first);
    EXPECT_EQ(p.length, c.length);
    // After a shift is cut short, the length must follow the bytes left, not the range requested.
    // In the 416 rows, 22 is the length of that answer's own body, so rewording it changes these
    // rows.
    EXPECT_EQ(p.Header("Content-Length"), std::to_string(c.length)) << "the length of what is served";
  }
}

TEST(PlanResponse, BodyFaultsOnA206) {
  const Content obj = Object(100000);
  struct Case {
    std::string faults;
    Opt content_length;
    int64_t send;
    bool close, cut, stall_after, flip;
    // Stays -1 when no body byte would be slowed. A start of 1000 lies past the last body offset,
    // 999, and a start of 100 is never reached when cut stops the body at 50; a start of 10 is.
    int64_t trickle_from = -1;
  };
  const int64_t L = 1000;  // bytes=1000-1999
  // shortlen and extra change the declared length and the bytes sent together, so the two still
  // agree; shortlen stops at 0 when it exceeds the body. overflow keeps the declared 1000 but
  // sends 1001, and cut declares 1000 but sends fewer; both close the connection. nolen closes
  // too, because without a length only the close marks the end of the body. stallbody sends its
  // part and then holds the connection, so it must not close it.
  const std::vector<Case> cases = {
      {"", "1000", L, false, false, false, false},
      {",fault=cut:100", "1000", 100, true, true, false, false},
      {",fault=shortlen:1", "999", L - 1, false, false, false, false},
      {",fault=shortlen:5000", "0", 0, false, false, false, false},
      {",fault=extra:7", "1007", L + 7, false, false, false, false},
      {",fault=overflow:1", "1000", L + 1, true, false, false, false},
      {",fault=nolen", kAbsent, L, true, false, false, false},
      {",fault=nolen,fault=overflow:1", kAbsent, L + 1, true, false, false, false},
      {",fault=stallbody:100", "1000", 100, false, false, true, false},
      {",fault=flip", "1000", L, false, false, false, true},
      {",fault=flip,fault=cut:10", "1000", 10, true, true, false, true},
      {",fault=trickle:100", "1000", L, false, false, false, false, 100},
      {",fault=trickle:0", "1000", L, false, false, false, false, 0},
      {",fault=trickle:1000", "1000", L, false, false, false, false, -1},
      {",fault=trickle:100,fault=cut:50", "1000", 50, true, true, false, false, -1},
      {",fault=trickle:10,fault=cut:50", "1000", 50, true, true, false, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    ResponsePlan p = Edge("127.0.0.2" + c.faults).Plan(Get("bytes=1000-1999"), &obj);
    EXPECT_EQ(p.status, 206);
    EXPECT_EQ(p.Header("Content-Range"), "bytes 1000-1999/100000") << "body faults leave the range alone";
    EXPECT_EQ(p.first, 1000);
    // The true length stays 1000 even when more or fewer bytes are sent, which lets the sender
    // tell surplus bytes from real ones.
    EXPECT_EQ(p.length, L);
    EXPECT_EQ(p.Header("Content-Length"), c.content_length);
    EXPECT_EQ(p.send, c.send);
    EXPECT_EQ(p.close, c.close);
    EXPECT_EQ(p.Header("Connection"), c.close ? Opt("close") : kAbsent);
    EXPECT_EQ(p.cut, c.cut);
    EXPECT_EQ(p.stall_after, c.stall_after);
    // The flag stays set even if the flipped byte is never sent: with cut:10 the body ends long
    // before offset 1000 / 2 = 500.
    EXPECT_EQ(p.flip, c.flip);
    EXPECT_EQ(p.trickle_from, c.trickle_from);
  }
}

TEST(PlanResponse, AnswersThatAreNotContent) {
  const Content obj = Object(1000);
  struct Case {
    std::string edge, method;
    bool found;
    int status;
    Opt allow;
  };
  // A status fault answers with text whatever the code, so even its 206 has no Content-Range. It
  // also comes before the lookup: a missing object gets the fault's own status. The range faults
  // in these rows find no content range to act on.
  const std::vector<Case> cases = {
      {"127.0.0.2,fault=status:503,fault=multirange", "GET", true, 503, kAbsent},
      {"127.0.0.2,fault=status:206", "GET", true, 206, kAbsent},
      {"127.0.0.2,fault=status:404,fault=shiftrange:1", "GET", false, 404, kAbsent},
      {"127.0.0.2,fault=nocr", "POST", true, 405, "GET, HEAD"},
      {"127.0.0.2,fault=badtotal:1", "GET", false, 404, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " " + c.method);
    Request req = Get("bytes=0-9");
    req.method = c.method;
    ResponsePlan p = Edge(c.edge).Plan(req, c.found ? &obj : nullptr);
    EXPECT_EQ(p.status, c.status);
    EXPECT_FALSE(p.is_content);
    EXPECT_FALSE(p.Header("Content-Range"));
    EXPECT_FALSE(p.Header("ETag"));
    EXPECT_EQ(p.Header("Allow"), c.allow);
    EXPECT_EQ(p.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(p.send, static_cast<int64_t>(p.text.size()));
    EXPECT_EQ(p.Header("Content-Length"), std::to_string(p.text.size()));
  }
  // HEAD gets the headers a GET would get, faults included: 0-9 shifted by 3 is 3-12, still 10
  // bytes declared, with none sent.
  Request head = Get("bytes=0-9");
  head.method = "HEAD";
  ResponsePlan p = Edge("127.0.0.2,fault=shiftrange:3").Plan(head, &obj);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.Header("Content-Range"), "bytes 3-12/1000");
  EXPECT_EQ(p.Header("Content-Length"), "10");
  EXPECT_EQ(p.send, 0) << "HEAD sends no body";
  // The connection also closes when the client does not want it kept, with no fault involved.
  Request last = Get(kAbsent);
  last.keep_alive = false;
  EXPECT_EQ(Edge("127.0.0.2").Plan(last, &obj).Header("Connection"), "close");
}

// A portal page in the file's place: every request, ranged or not, found
// or not, gets the same 200 page.
TEST(PlanResponse, PageAnswersEverythingWithIt) {
  const Content obj = Object(1000);
  // The cast gives both list elements the same pointer type; with a bare nullptr the list's type
  // could not be deduced.
  for (const Content* found : {&obj, static_cast<const Content*>(nullptr)}) {
    for (Opt range : {Opt("bytes=0-9"), kAbsent}) {
      ResponsePlan p = Edge("127.0.0.2,fault=page").Plan(Get(range), found);
      EXPECT_EQ(p.status, 200);
      EXPECT_FALSE(p.is_content);
      EXPECT_EQ(p.text, kPageText);
      EXPECT_EQ(p.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_FALSE(p.Header("Content-Range"));
    }
  }
}

// One byte of the object changed, wherever a body holds it.
TEST(PlanResponse, FlipAtActsOnTheObjectsByte) {
  const Content obj = Object(1000);
  const Edge edge("127.0.0.2,fault=flipat:500");
  // The offset counts from the start of the object, not of the body: for 400-599 it stays 500,
  // though that is body byte 100. A body that ends before it or starts at 501 does not hold the
  // byte, so nothing is flipped.
  EXPECT_EQ(edge.Plan(Get(kAbsent), &obj).flip_at, 500);
  EXPECT_EQ(edge.Plan(Get("bytes=400-599"), &obj).flip_at, 500);
  EXPECT_EQ(edge.Plan(Get("bytes=0-9"), &obj).flip_at, -1);
  EXPECT_EQ(edge.Plan(Get("bytes=501-"), &obj).flip_at, -1);
  EXPECT_EQ(edge.Plan(Get(kAbsent), &obj).rate, -1);
  // The fault overrides the edge's own rate of 100. Its 0 means unpaced and must stay distinct
  // from -1, which leaves the edge's rate in force.
  EXPECT_EQ(Edge("127.0.0.2,rate=100,fault=rate:0").Plan(Get(kAbsent), &obj).rate, 0);
}

// A redirect into cleartext names the address the request came to, and raw
// lengths replace the declared one in the header, not in what is sent.
TEST(PlanResponse, RedirectAndRawLengths) {
  const Content obj = Object(1000);
  Request req = Get(kAbsent);
  req.target = "/gen/1000.bin?x=1";
  req.host = "localhost:8443";
  ResponsePlan redirect = Edge("127.0.0.2,fault=redirect:http").Plan(req, &obj);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_FALSE(redirect.is_content);
  // Host and target are copied whole, so the port and the query survive while only the scheme
  // changes.
  EXPECT_EQ(redirect.Header("Location"), "http://localhost:8443/gen/1000.bin?x=1");

  struct Case {
    std::string edge;
    // A list, because each rawlen fault adds a Content-Length of its own, in order. The text is
    // sent as written, with its plus sign, leading space or more digits than 64 bits can hold.
    // nolen removes the computed length but not a raw one.
    std::vector<std::string> lengths;
  } cases[] = {
      {"127.0.0.2", {"1000"}},
      {"127.0.0.2,fault=rawlen:+5", {"+5"}},
      {"127.0.0.2,fault=rawlen:99999999999999999999999", {"99999999999999999999999"}},
      {"127.0.0.2,fault=rawlen:5,fault=rawlen: 6x", {"5", " 6x"}},
      {"127.0.0.2,fault=rawlen:7,fault=nolen", {"7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    ResponsePlan p = Edge(c.edge).Plan(req, &obj);
    EXPECT_EQ(p.status, 200);
    std::vector<std::string> lengths;
    // Header() gives back a single value, so repeated headers can be seen only by walking the
    // list.
    for (const auto& [name, value] : p.headers) {
      if (name == "Content-Length") lengths.push_back(value);
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(p.send, 1000) << "the body as planned";
  }
}

TEST(FaultMatches, PathAndChunkStart) {
  struct Case {
    std::string fault, path;
    Opt range;
    bool matches;
  };
  // The start filter needs one well-formed range with an explicit first offset. A suffix, a list
  // or an end before the start does not match, and neither does a request without Range, even for
  // ^0. Blanks around the numbers are accepted. With both filters given, both must pass.
  const std::vector<Case> cases = {
      {"cut:1", "/a.bin", kAbsent, true},
      {"cut:1@/a.bin", "/a.bin", "bytes=0-9", true},
      {"cut:1@/a.bin", "/b.bin", "bytes=0-9", false},
      {"cut:1^4194304", "/a.bin", "bytes=4194304-8388607", true},
      {"cut:1^4194304", "/a.bin", "bytes=4194304-", true},
      {"cut:1^4194304", "/a.bin", "bytes= 4194304 - 8388607", true},
      {"cut:1^4194304", "/a.bin", "bytes=4194305-8388607", false},
      {"cut:1^4194304", "/a.bin", "bytes=0-4194303", false},
      {"cut:1^4194304", "/a.bin", "bytes=-4194304", false},
      {"cut:1^4194304", "/a.bin", "bytes=4194304-4194305,0-1", false},
      {"cut:1^4194304", "/a.bin", "bytes=4194304-4194303", false},
      {"cut:1^4194304", "/a.bin", kAbsent, false},
      {"cut:1^0", "/a.bin", kAbsent, false},
      {"cut:1^0", "/a.bin", "bytes=0-0", true},
      {"cut:1@/a.bin^0", "/b.bin", "bytes=0-0", false},
      // Past the object's end still names that start: the 416 is the answer's business.
      {"cut:1^999999", "/a.bin", "bytes=999999-", true},
      // A black hole never sees a request to match.
      {"silent", "/a.bin", kAbsent, false},
      {"silent#1", "/a.bin", "bytes=0-9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.path + " " + c.range.value_or("(no range)"));
    Fault f;
    // Stops the test at a row that does not parse, since the match below would then say nothing
    // about the filter.
    ASSERT_FALSE(ParseFault(c.fault, &f));
    EXPECT_EQ(FaultMatches(f, {.method = "GET", .path = c.path, .range = c.range}), c.matches);
  }
}

}  // namespace
}  // namespace velquist::edgefarm
