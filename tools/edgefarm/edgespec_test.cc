/*
 * Feeds text to ParseEdgeSpec and ParseFault and compares the resulting fields, or the error
 * message, with expected values. Apart from the first test, each one walks a table of cases: a row
 * holds the text and what must come of it, and SCOPED_TRACE puts that text into any failure
 * report. Accepted forms are covered first and rejected ones in the last table, so a change to the
 * grammar usually needs a row in both. Tests share no state and open no sockets.
 */
#include "tools/edgefarm/edgespec.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velquist::edgefarm {
namespace {

TEST(ParseEdgeSpec, AcceptsAddressesAndKeys) {
  EdgeSpec s;
  Error err = ParseEdgeSpec("127.0.0.2,rate=1048576,delay=250,cache=HIT,fault=flip,fault=status:503@/a.bin#2", &s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.addr, "127.0.0.2");
  EXPECT_EQ(s.rate, 1048576);
  EXPECT_EQ(s.delay_ms, 250);
  EXPECT_EQ(s.cache, "HIT");
  // fault= is the key that adds up instead of replacing: both are kept, in the order written. Farm
  // depends on stable positions, as it counts matches per index in this vector.
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].kind, FaultKind::kFlip);
  EXPECT_EQ(s.faults[0].path, "");
  // Without #COUNT the limit is -1, not 0, because 0 is a limit of its own that lets no request
  // through.
  EXPECT_EQ(s.faults[0].count, -1);
  EXPECT_EQ(s.faults[1].kind, FaultKind::kStatus);
  EXPECT_EQ(s.faults[1].arg, 503);
  EXPECT_EQ(s.faults[1].path, "/a.bin");
  EXPECT_EQ(s.faults[1].count, 2);
  // The text stays exactly as written, filters included, since the farm copies it into the
  // "faults" list of its request log.
  EXPECT_EQ(s.faults[1].text, "status:503@/a.bin#2");

  ASSERT_FALSE(ParseEdgeSpec("::1,cache=none", &s));
  EXPECT_EQ(s.addr, "::1");
  EXPECT_EQ(s.cache, "") << "none means no header";
  ASSERT_FALSE(ParseEdgeSpec("0:0:0:0:0:0:0:1", &s));
  EXPECT_EQ(s.addr, "::1") << "canonical text";
  ASSERT_FALSE(ParseEdgeSpec("127.255.0.9", &s));
  EXPECT_EQ(s.addr, "127.255.0.9");
  EXPECT_TRUE(s.faults.empty());
  EXPECT_EQ(s.rate, 0);
  EXPECT_EQ(s.cap, 0) << "no total limit unless written";

  ASSERT_FALSE(ParseEdgeSpec("127.0.0.3,cap=3145728,rate=0", &s));
  EXPECT_EQ(s.cap, 3145728);
  EXPECT_EQ(s.rate, 0) << "the total limit is its own key";
}

// Covers the kinds that take a number or nothing; redirect and rawlen have their own table below.
// Nothing forces a new FaultKind to appear here, so its row must be added by hand.
TEST(ParseFault, EveryKindWithItsArgument) {
  struct Case {
    std::string text;
    FaultKind kind;
    int64_t arg;
    std::string path;
    int64_t count;
  };
  // Zero is a valid value in two places. "stall@/p#0" parses to count 0, and the farm applies a
  // fault only while seen < count, so it never fires. "rate:0" means unpaced, whereas shiftrange
  // and badtotal refuse 0.
  const std::vector<Case> cases = {
      {"status:416", FaultKind::kStatus, 416, "", -1},
      {"flip#1", FaultKind::kFlip, 0, "", 1},
      {"cut:1048576@/files/x.bin", FaultKind::kCut, 1048576, "/files/x.bin", -1},
      {"extra:1", FaultKind::kExtra, 1, "", -1},
      {"overflow:9#3", FaultKind::kOverflow, 9, "", 3},
      {"noranges", FaultKind::kNoRanges, 0, "", -1},
      {"shortlen:1", FaultKind::kShortLen, 1, "", -1},
      {"nolen", FaultKind::kNoLen, 0, "", -1},
      {"gzip", FaultKind::kGzip, 0, "", -1},
      {"stall@/p#0", FaultKind::kStall, 0, "/p", 0},
      {"stallbody:65536", FaultKind::kStallBody, 65536, "", -1},
      {"shiftrange:4096", FaultKind::kShiftRange, 4096, "", -1},
      {"badtotal:1", FaultKind::kBadTotal, 1, "", -1},
      {"nocr", FaultKind::kNoCR, 0, "", -1},
      {"multirange#2", FaultKind::kMultiRange, 0, "", 2},
      {"trickle:4096#1", FaultKind::kTrickle, 4096, "", 1},
      {"silent", FaultKind::kSilent, 0, "", -1},
      {"silent#3", FaultKind::kSilent, 0, "", 3},
      {"flipat:1000", FaultKind::kFlipAt, 1000, "", -1},
      {"page@/gen/10.bin", FaultKind::kPage, 0, "/gen/10.bin", -1},
      {"rate:0#2", FaultKind::kRate, 0, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh Fault for each row, so a field the parser leaves alone shows its default and not the
    // previous row's value.
    Fault f;
    Error err = ParseFault(c.text, &f);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.arg, c.arg);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.count, c.count);
    // rfind with position 0 is a prefix test. It is weak alone, since "flipat:1000" also begins
    // with "flip"; the kind check above tells such names apart.
    EXPECT_EQ(c.text.rfind(FaultKindName(f.kind), 0), 0u) << "name round-trips";
    EXPECT_EQ(f.first, -1) << "no chunk filter unless written";
  }
}

// Text arguments are kept byte for byte: a leading space, a plus sign or more digits than int64_t
// can hold must survive, because rawlen exists to send malformed lengths. Only the first colon
// separates, so "rawlen:a:b" gives "a:b".
TEST(ParseFault, TextArguments) {
  struct Case {
    std::string text;
    FaultKind kind;
    std::string value, path;
    int64_t count;
  };
  const std::vector<Case> cases = {
      {"redirect:http", FaultKind::kRedirect, "http", "", -1},
      {"redirect:http@/gen/10.bin#1", FaultKind::kRedirect, "http", "/gen/10.bin", 1},
      {"rawlen:99999999999999999999999", FaultKind::kRawLen, "99999999999999999999999", "", -1},
      {"rawlen:+5", FaultKind::kRawLen, "+5", "", -1},
      {"rawlen: 5x", FaultKind::kRawLen, " 5x", "", -1},
      {"rawlen:-1@/a.bin#2", FaultKind::kRawLen, "-1", "/a.bin", 2},
      {"rawlen:a:b", FaultKind::kRawLen, "a:b", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fault f;
    Error err = ParseFault(c.text, &f);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.value, c.value);
    // The number stays 0 even when the text looks like one, as in "rawlen:-1".
    EXPECT_EQ(f.arg, 0);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(c.text.rfind(FaultKindName(f.kind), 0), 0u) << "name round-trips";
  }
}

// The filters have a fixed order, @PATH then ^FIRST then #COUNT.
// "cut:1048576@/gen/16777216.bin^4194304#1" yields that path, first 4194304 and count 1. "nocr^0"
// filters on ranges starting at byte 0, which is why "no filter" has to be -1.
TEST(ParseFault, ChunkFilterSitsBetweenPathAndCount) {
  struct Case {
    std::string text;
    std::string path;
    int64_t first, count;
  };
  const std::vector<Case> cases = {
      {"cut:1048576@/gen/16777216.bin^4194304#1", "/gen/16777216.bin", 4194304, 1},
      {"nocr^0", "", 0, -1},
      {"status:503^65536#3", "", 65536, 3},
      {"flip@/a.bin^7", "/a.bin", 7, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fault f;
    Error err = ParseFault(c.text, &f);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.first, c.first);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(ParseEdgeSpec, EtagModes) {
  struct Case {
    std::string text;
    EtagMode mode;
    std::string value;
  };
  // A repeated etag= replaces the earlier one completely: after "etag=v:x,etag=weak" the text x
  // must be gone too. The value may hold further '=' signs, since only the first one ends the key.
  const std::vector<Case> cases = {
      {"127.0.0.2", EtagMode::kStrong, ""},
      {"127.0.0.2,etag=strong", EtagMode::kStrong, ""},
      {"127.0.0.2,etag=weak", EtagMode::kWeak, ""},
      {"127.0.0.2,etag=none", EtagMode::kNone, ""},
      {"127.0.0.2,etag=v:run-2", EtagMode::kValue, "run-2"},
      {"127.0.0.2,etag=v:a=b/W:!~", EtagMode::kValue, "a=b/W:!~"},
      {"127.0.0.2,etag=v:x,etag=weak", EtagMode::kWeak, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EdgeSpec s;
    Error err = ParseEdgeSpec(c.text, &s);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.etag, c.mode);
    EXPECT_EQ(s.etag_text, c.value);
  }
}

TEST(ParseEdgeSpec, VersionKeys) {
  struct Case {
    std::string text;
    bool last_modified;
    bool ignore_if_range;
    int64_t v2_after;
  };
  // Later keys win here as well, and lastmod=none or ifrange=honour restores the default.
  // v2after=0 differs from the unset -1: the farm switches once seen >= v2_after, so 0 affects the
  // first content request and 12 the thirteenth.
  const std::vector<Case> cases = {
      {"127.0.0.2", false, false, -1},
      {"127.0.0.2,lastmod=on", true, false, -1},
      {"127.0.0.2,lastmod=on,lastmod=none", false, false, -1},
      {"127.0.0.2,ifrange=ignore", false, true, -1},
      {"127.0.0.2,ifrange=ignore,ifrange=honour", false, false, -1},
      {"127.0.0.2,v2after=0", false, false, 0},
      {"127.0.0.2,etag=none,lastmod=on,ifrange=ignore,v2after=12", true, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EdgeSpec s;
    Error err = ParseEdgeSpec(c.text, &s);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.last_modified, c.last_modified);
    EXPECT_EQ(s.ignore_if_range, c.ignore_if_range);
    EXPECT_EQ(s.v2_after, c.v2_after);
  }
}

TEST(ParseEdgeSpec, RejectsWhatIsNotLoopbackOrNotUnderstood) {
  // Each text is paired with a fragment its error message must contain, so rewording a message can
  // break a row. Some fragments follow from how the text is split: in "etag=v:a,b" the comma ends
  // the value and leaves a bare "b", hence "key=value". The line break in the rawlen row must be
  // refused because header values are written to the response as they are, and it would start a
  // second header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "loopback"},
      {"192.168.1.1,rate=1", "loopback"},
      {"::2", "::1"},
      {"localhost", "invalid edge address"},
      {"", "invalid edge address"},
      {"127.0.0.2,rate=-5", "rate"},
      {"127.0.0.2,rate=fast", "rate"},
      {"127.0.0.2,delay=", "delay"},
      {"127.0.0.2,speed=1", "unknown key"},
      {"127.0.0.2,flip", "key=value"},
      {"127.0.0.2,fault=melt", "unknown kind"},
      {"127.0.0.2,fault=cut", "number"},
      {"127.0.0.2,fault=cut:x", "number"},
      {"127.0.0.2,fault=flip:3", "no argument"},
      {"127.0.0.2,fault=status:99", "200..599"},
      {"127.0.0.2,fault=status:600", "200..599"},
      {"127.0.0.2,fault=flip@nopath", "start with /"},
      {"127.0.0.2,fault=flip#many", "count"},
      {"127.0.0.2,fault=flip^x", "range start"},
      {"127.0.0.2,fault=flip^-5", "range start"},
      {"127.0.0.2,fault=flip^", "range start"},
      {"127.0.0.2,fault=flip^5@/a.bin", "range start"},
      {"127.0.0.2,fault=shiftrange:0", "at least 1"},
      {"127.0.0.2,fault=badtotal:0", "at least 1"},
      {"127.0.0.2,fault=shiftrange", "number"},
      {"127.0.0.2,fault=nocr:1", "no argument"},
      {"127.0.0.2,fault=trickle", "number"},
      {"127.0.0.2,fault=silent:1", "no argument"},
      {"127.0.0.2,fault=silent@/a.bin", "no @PATH or ^FIRST"},
      {"127.0.0.2,fault=silent^0", "no @PATH or ^FIRST"},
      {"127.0.0.2,cap=-1", "cap"},
      {"127.0.0.2,cap=1MiB", "cap"},
      {"127.0.0.2,etag=WEAK", "invalid etag"},
      {"127.0.0.2,etag=", "invalid etag"},
      {"127.0.0.2,etag=v:", "needs a text"},
      {"127.0.0.2,etag=v:a\"b", "visible ASCII"},
      {"127.0.0.2,etag=v:a b", "visible ASCII"},
      {"127.0.0.2,etag=v:a,b", "key=value"},
      {"127.0.0.2,lastmod=yes", "invalid lastmod"},
      {"127.0.0.2,lastmod=", "invalid lastmod"},
      {"127.0.0.2,ifrange=honor", "invalid ifrange"},
      {"127.0.0.2,v2after=-1", "invalid v2after"},
      {"127.0.0.2,v2after=", "invalid v2after"},
      {"127.0.0.2,fault=redirect", "text argument"},
      {"127.0.0.2,fault=redirect:", "text argument"},
      {"127.0.0.2,fault=redirect:https", "only redirect is redirect:http"},
      {"127.0.0.2,fault=rawlen", "text argument"},
      {"127.0.0.2,fault=rawlen:", "text argument"},
      {"127.0.0.2,fault=rawlen:5\r\nX: y", "text argument"},
      {"127.0.0.2,fault=rawlen:5#x", "count"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EdgeSpec s;
    Error err = ParseEdgeSpec(text, &s);
    // Stops the whole test if a text is accepted, so rows after it are not tried; a wrong message
    // below only marks a failure and the loop goes on.
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace velquist::edgefarm
