#include "cmd/velquist/sampling.h"

#include <gtest/gtest.h>

namespace velquist::cli {
namespace {

using probe::Result;

std::optional<Result> good(const std::string& digest) {
  Result r;
  r.HashOK = true;
  r.Digest = digest;
  return r;
}

std::optional<Result> failed() {
  Result r;
  r.Err = Error::New("x");
  return r;
}

const std::optional<Result> running;

TEST(TallySamplesTest, TheLeaderIsSettledOnlyWhenNoRunningSampleCanChangeIt) {
  struct Case {
    const char* what;
    std::vector<std::optional<Result>> slots;
    std::string digest;
    bool settled;
    bool tie;
  };
  const Case cases[] = {
      {"nothing ended", {running, running}, "", false, false},
      {"all failed", {failed(), failed()}, "", true, false},
      {"a failure, one running", {failed(), running}, "", false, false},
      {"one good alone", {good("aa")}, "aa", true, false},
      {"one good, one running: the runner could tie it", {good("aa"), running}, "aa", false, false},
      {"two agree, one running", {good("aa"), good("AA"), running}, "aa", true, false},
      {"two agree, two running", {good("aa"), good("aa"), running, running}, "aa", false, false},
      {"one against one, none running: the earlier leads", {good("bb"), good("aa")}, "bb", true, true},
      {"the later pair outvotes the earlier one", {good("bb"), good("aa"), good("aa")}, "aa", true, false},
      {"a failed sample counts for nobody", {good("aa"), failed(), running}, "aa", false, false},
      {"leading by two with one running", {good("aa"), good("aa"), good("aa"), good("bb"), running}, "aa", true,
       false},
      {"leading by one with one running", {good("aa"), good("aa"), good("bb"), running}, "aa", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sampleTally t = tallySamples(c.slots);
    EXPECT_EQ(t.digest, c.digest);
    EXPECT_EQ(t.settled, c.settled);
    EXPECT_EQ(t.tie, c.tie);
  }
}

}  // namespace
}  // namespace velquist::cli
