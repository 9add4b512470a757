#include "cmd/velquist/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/format.h"

namespace velquist::cli {
namespace {

// A complete sample holding `head`; its digest stands in as `digest`, or as
// the head itself.
ballot done(const char* head, bool whole = false, const char* digest = nullptr) {
  // The leading flags tell that the sample ended, that it is complete and that it holds the whole
  // file; stopped sets just the first and running none of them. Equal heads get equal digests this
  // way, so a row spells out a digest only where it matters.
  return ballot{true, true, whole, digest ? digest : head, head};
}
// A sample that stopped early (cut, failed) after receiving `head`.
ballot stopped(const char* head = "") { return ballot{true, false, false, "", head}; }
// A sample still running, with what it received so far.
ballot running(const char* head = "") { return ballot{false, false, false, "", head}; }

// "abc" fits "abcdef" while it is a mere beginning, but not once it is whole, since a fourth byte
// then contradicts it. A whole "abc" still fits an unfinished "ab", which may yet receive its c.
TEST(ConsistentHeadsTest, EqualWhereBothHaveBytesAndNothingAfterAWholeFile) {
  struct Case {
    const char* a;
    bool a_whole;
    const char* b;
    bool b_whole;
    bool want;
  };
  const Case cases[] = {
      {"abc", false, "abcdef", false, true},  {"abX", false, "abcdef", false, false},
      {"", false, "abc", false, true},        {"abc", true, "abcdef", false, false},
      {"abcdef", false, "abc", true, false},  {"abc", true, "abc", true, true},
      {"abc", true, "ab", false, true},       {"", true, "", true, true},
      {"", true, "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consistentHeads(c.a, c.a_whole, c.b, c.b_whole), c.want) << c.a << " / " << c.b;
    // The swapped call must give the same answer: neither argument is the reference.
    EXPECT_EQ(consistentHeads(c.b, c.b_whole, c.a, c.a_whole), c.want) << c.b << " / " << c.a;
  }
}

TEST(TallySamplesTest, TheContentMostSamplesAgreeWithLeadsOnceNoRunningSampleCanChangeIt) {
  struct Case {
    const char* what;
    std::vector<ballot> ballots;
    int leader;
    bool settled;
    bool tie;
    bool outvoted;
    std::vector<bool> against;
  };
  const Case cases[] = {
      {"nothing ended", {running(), running()}, -1, false, false, false, {false, false}},
      {"all failed before a byte", {stopped(), stopped()}, -1, true, false, false, {false, false}},
      {"a failure, one running", {stopped(), running()}, -1, false, false, false, {false, false}},
      {"bytes but no complete sample", {stopped("ab"), stopped("ab")}, -1, true, false, false, {false, false}},
      {"one complete alone", {done("aa")}, 0, true, false, false, {false}},
      {"one complete, one running after it: a tie would keep the earlier", {done("aa"), running()}, 0, true, false,
       false, {false, false}},
      {"one running before one complete: a tie would go to the runner", {running(), done("aa")}, 1, false, false,
       false, {false, false}},
      {"one complete, two running: they could outvote it", {done("aa"), running(), running()}, 0, false, false,
       false, {false, false, false}},
      {"two agree, one running", {done("aa"), done("aa"), running()}, 0, true, false, false, {false, false, false}},
      {"two agree, two running after them: at most a tie", {done("aa"), done("aa"), running(), running()}, 0, true,
       false, false, {false, false, false, false}},
      {"two agree, three running", {done("aa"), done("aa"), running(), running(), running()}, 0, false, false,
       false, {false, false, false, false, false}},
      {"one against one: the earlier leads", {done("bb"), done("aa")}, 0, true, true, false, {false, true}},
      {"the later pair outvotes the earlier one", {done("bb"), done("aa"), done("aa")}, 1, true, false, false,
       {true, false, false}},
      {"two against two: the earliest group",
       {done("22"), done("11"), done("11"), done("22")}, 0, true, true, false, {false, true, true, false}},
      {"three different", {done("11"), done("22"), done("33")}, 0, true, true, false, {false, true, true}},
      {"digests equal but for letter case", {done("x", false, "abcd"), done("x", false, "ABCD"), done("ef01")}, 0,
       true, false, false, {false, false, true}},
      {"leading by two with one running", {done("aa"), done("aa"), done("aa"), done("bb"), running()}, 0, true,
       false, false, {false, false, false, true, false}},
      {"leading by one with one running: at most a tie with a later group",
       {done("aa"), done("aa"), done("bb"), running()}, 0, true, false, false, {false, false, true, false}},
      {"level with an earlier group's reach", {done("bb"), done("aa"), done("aa"), running()}, 1, false, false,
       false, {true, false, false, false}},
      {"a failure without bytes counts for nobody", {done("aa"), stopped(), running(), running()}, 0, false, false,
       false, {false, false, false, false}},
      // A fast edge serving changed bytes, and two honest edges whose
      // samples stopped early, after the change.
      {"stopped samples that contradict outvote a lone complete one",
       {done("abcXef"), stopped("abcY"), stopped("abcY")}, 0, true, false, true, {false, true, true}},
      {"one contradicting sample against one complete: a tie",
       {done("abcXef"), stopped("abcd")}, 0, true, true, false, {false, true}},
      {"a stopped sample votes for what it agrees with",
       {done("abXdef"), done("abcdef"), stopped("abcd")}, 1, true, false, false, {true, false, false}},
      {"a short prefix agrees with every content", {done("abcdef"), done("abXdef"), stopped("ab")}, 0, true, true,
       false, {false, true, false}},
      {"stopped samples that agree do not hold up the vote",
       {done("abcdef"), done("abcdef"), stopped("ab"), running()}, 0, true, false, false,
       {false, false, false, false}},
      {"a running sample that contradicts is against; alone it could only tie",
       {done("abcdef"), running("abX")}, 0, true, false, false, {false, true}},
      {"two running that could outvote the leader, one already against it",
       {done("abcdef"), running("abX"), running()}, 0, false, false, false, {false, true, false}},
      // Files no longer than the sample come whole; a login page is one.
      {"a whole short file against the start of a longer one",
       {done("<html>", true), done("abcdef"), done("abcdef")}, 1, true, false, false, {true, false, false}},
      {"a whole file and a longer one are different files", {done("abc", true), done("abcdef")}, 0, true, true,
       false, {false, true}},
      {"the empty file", {done("", true), done("", true)}, 0, true, false, false, {false, false}},
      {"the same bytes as a whole file and as the start of a longer one",
       {done("abc", true), done("abc"), done("abc")}, 1, true, false, false, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sampleTally t = tallySamples(c.ballots);
    EXPECT_EQ(t.leader, c.leader);
    EXPECT_EQ(t.digest, c.leader < 0 ? "" : std::string(c.ballots[static_cast<size_t>(c.leader)].digest));
    EXPECT_EQ(t.settled, c.settled);
    EXPECT_EQ(t.tie, c.tie);
    EXPECT_EQ(t.outvoted, c.outvoted);
    EXPECT_EQ(t.against, c.against);
  }
}

// A sample's answer for the first MiB of a 40 MiB file under the given
// validators ("" for none).
probe::Result answered(const std::string& ip, const std::string& etag, const std::string& date = "",
                       int64_t size = 40 << 20) {
  probe::Result r;
  r.IP = ip;
  r.HashOK = true;
  r.StatusCode = 206;
  r.Headers["Content-Range"] = {Sprintf("bytes 0-1048575/%d", size)};
  if (!etag.empty()) r.Headers["ETag"] = {etag};
  if (!date.empty()) r.Headers["Last-Modified"] = {date};
  return r;
}

// Validators vote as the bytes do: the majority's size, ETag and date are
// the file's, the edges reporting others serve nothing, and the earliest
// group wins a tie; a failed sample has no say.
TEST(VoteFileTest, TheMajoritysValidatorsAndTheOddEdges) {
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  probe::Result failed = answered("9.9.9.9", "\"evil\"");
  failed.Err = Error::New("抽样过慢");
  struct Case {
    const char* what;
    std::vector<probe::Result> samples;
    std::string etag;
    int64_t size;
    std::vector<std::string> odd;
  };
  const Case cases[] = {
      {"the first edge alone tags it otherwise",
       {answered("1.1.1.1", "\"evil\""), answered("2.2.2.2", "\"v1\""), answered("3.3.3.3", "\"v1\"")}, "\"v1\"",
       40 << 20, {"1.1.1.1"}},
      {"a size of its own", {answered("1.1.1.1", "\"v1\"", "", 41 << 20), answered("2.2.2.2", "\"v1\""), answered("3.3.3.3", "\"v1\"")},
       "\"v1\"", 40 << 20, {"1.1.1.1"}},
      {"a date of its own", {answered("1.1.1.1", "", date), answered("2.2.2.2", ""), answered("3.3.3.3", "")}, "",
       40 << 20, {"1.1.1.1"}},
      {"a tie goes to the earliest", {answered("1.1.1.1", "\"a\""), answered("2.2.2.2", "\"b\"")}, "\"a\"", 40 << 20,
       {"2.2.2.2"}},
      {"a failed sample has no say", {failed, answered("2.2.2.2", "\"v1\""), answered("9.9.9.8", "\"evil\"")}, "\"v1\"",
       40 << 20, {"9.9.9.8"}},
      {"all the same", {answered("1.1.1.1", "\"v1\"", date), answered("2.2.2.2", "\"v1\"", date)}, "\"v1\"", 40 << 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fileVote v = voteFile(c.samples);
    ASSERT_TRUE(v.file);
    EXPECT_EQ(v.file->ETag, c.etag);
    EXPECT_EQ(v.file->Size, c.size);
    EXPECT_EQ(v.odd, c.odd);
    for (const probe::Result& r : c.samples) {
      if (r.Err) continue;
      EXPECT_EQ(sameFile(r, *v.file), std::find(c.odd.begin(), c.odd.end(), r.IP) == c.odd.end()) << r.IP;
    }
  }
  EXPECT_FALSE(voteFile({failed}).file) << "no answer to go by";
}

}  // namespace
}  // namespace velquist::cli
