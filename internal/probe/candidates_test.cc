/*
 * Checks how entry-address candidates for a host are gathered, ordered, deduplicated and capped.
 * Most collection tests load a Fixture with a scripted DNS answer and history, run the collection
 * at a fixed time, and compare the resulting list by address and source. Confirmed addresses come
 * first (DNS, then history, then the user's), followed by guesses (neighbours, then daily range
 * picks), which are made when DNS itself returned an address in the CDN ranges. The range picks
 * are pinned to lists computed outside this code, so a change in hashing, range order or offset
 * handling shows up as a mismatch. The last test goes through the public entry with a real history
 * file.
 */
#include "internal/base/scoped_env.h"
#include "internal/base/temp_dir.h"
#include "internal/probe/candidates.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "internal/probe/ipaddr.h"

namespace velquist::probe {
namespace {

using namespace std::chrono;

// Casts to WallClock's own tick because the sum is in nanoseconds, which may be finer than that
// clock stores. sys_days counts UTC days, so the time of day is UTC too.
WallClock::time_point At(year_month_day d, nanoseconds tod = nanoseconds(0)) {
  return WallClock::time_point(duration_cast<WallClock::duration>(sys_days(d).time_since_epoch() + tod));
}

// The fixture's clock returns this moment, so collections run through it yield the kPicks20261214
// list.
const WallClock::time_point kDay = At(2026y / 12 / 14, hours(15));

// The picks for speed.example.com, computed independently of this code with
// Python: for each range text r and pick k, d = hashlib.sha256(
// f"{host}|{date}|{r}|{k}".encode()).digest(), n = int.from_bytes(d[:4],
// 'big'), offset = n % size (0 -> 1, size-1 -> size-2), pick = base + offset.
const std::vector<std::string> kPicks20261214 = {
    "173.245.54.54",   "173.245.61.200",  "103.21.246.185", "103.21.246.22",
    "103.22.203.84",   "103.22.200.147",  "103.31.6.119",   "103.31.5.31",
    "141.101.95.126",  "141.101.100.150", "108.162.232.127", "108.162.218.252",
    "190.93.251.95",   "190.93.246.142",  "188.114.110.148", "188.114.100.7",
    "197.234.242.2",   "197.234.242.138", "198.41.223.189", "198.41.155.54",
    "162.159.185.215", "162.159.23.249",  "104.20.127.46",  "104.20.64.218",
    "104.24.83.107",   "104.25.57.10",    "172.71.146.59",  "172.65.216.116",
    "131.0.75.71",     "131.0.72.191",
};
// Same host one day later; the date is part of the hashed text, so the list changes. Both lists
// hold two picks per range in range order, so entry i belongs to range i / 2.
const std::vector<std::string> kPicks20261215 = {
    "173.245.53.223",  "173.245.49.151",  "103.21.246.94",  "103.21.244.20",
    "103.22.203.93",   "103.22.202.191",  "103.31.5.158",   "103.31.7.154",
    "141.101.80.102",  "141.101.79.114",  "108.162.239.196", "108.162.233.54",
    "190.93.251.133",  "190.93.240.109",  "188.114.111.77", "188.114.104.206",
    "197.234.242.190", "197.234.241.178", "198.41.158.246", "198.41.169.71",
    "162.159.44.153",  "162.158.174.54",  "104.16.15.108",  "104.16.59.176",
    "104.26.219.150",  "104.24.212.205",  "172.66.243.152", "172.67.96.110",
    "131.0.73.5",      "131.0.74.211",
};

TEST(CandidatesTest, InPublicIPv4Range) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"173.245.48.0", true},     {"173.245.63.255", true},  {"173.245.64.0", false},
      {"173.245.47.255", false},  {"104.16.1.7", true},      {"104.23.255.255", true},
      {"104.24.0.0", true},       {"104.28.0.0", false},     {"131.0.75.255", true},
      {"131.0.76.0", false},      {"172.71.255.255", true},  {"172.72.0.0", false},
      {"162.159.0.1", true},      {"198.41.255.255", true},  {"198.42.0.0", false},
      {"::ffff:104.16.1.7", true}, {"2606:4700::6810:107", false}, {"8.8.8.8", false},
      {" 104.16.1.7", false},     {"104.16.1", false},       {"speed.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inPublicIPv4Range(c.ip), c.want) << c.ip;
}

TEST(CandidatesTest, NearbyIPv4) {
  using V = std::vector<std::string>;
  struct Case {
    const char* ip;
    V want;
  } cases[] = {
      {"104.16.1.7", {"104.16.1.1", "104.16.1.65", "104.16.1.129", "104.16.1.193"}},
      {"104.16.1.65", {"104.16.1.1", "104.16.1.129", "104.16.1.193"}},
      {"104.16.1.1", {"104.16.1.65", "104.16.1.129", "104.16.1.193"}},
      {"104.16.1.193", {"104.16.1.1", "104.16.1.65", "104.16.1.129"}},
      {"::ffff:8.8.4.4", {"8.8.4.1", "8.8.4.65", "8.8.4.129", "8.8.4.193"}},
      {"10.0.0.5", {}},
      {"172.20.1.1", {}},
      {"192.168.1.9", {}},
      {"127.0.0.1", {}},
      {"169.254.3.3", {}},
      {"224.0.0.9", {}},
      {"255.255.255.255", {}},
      {"0.0.0.0", {}},
      {"2606:4700::6810:107", {}},
      {"fd00::1", {}},
      {"1.2.3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nearbyIPv4(c.ip), c.want) << c.ip;
}

TEST(CandidatesTest, RangePicksArePinned) {
  EXPECT_EQ(publicRangeCandidates("speed.example.com", kDay), kPicks20261214);
  EXPECT_EQ(publicRangeCandidates("speed.example.com", At(2026y / 12 / 15, hours(1))),
            kPicks20261215);
  // Hosts whose seeds land on 103.31.4.0/22's first and last address (pick
  // 1 of range 4), found with the same Python.
  EXPECT_EQ(publicRangeCandidates("h12.example", kDay)[7], "103.31.4.1");
  EXPECT_EQ(publicRangeCandidates("h15.example", kDay)[7], "103.31.7.254");
}

TEST(CandidatesTest, RangePicksFollowTheUTCDay) {
  const std::string host = "speed.example.com";
  const auto first = At(2026y / 12 / 14);
  // The last nanosecond of 14 December UTC: it must still give that day's list, and one nanosecond
  // more must switch to the next.
  const auto last = At(2026y / 12 / 15) - nanoseconds(1);
  EXPECT_EQ(publicRangeCandidates(host, first), kPicks20261214);
  EXPECT_EQ(publicRangeCandidates(host, last), kPicks20261214);
  EXPECT_EQ(publicRangeCandidates(host, last + nanoseconds(1)), kPicks20261215);
  EXPECT_NE(publicRangeCandidates("other.example.com", first), kPicks20261214);
}

TEST(CandidatesTest, RangePicksStayInsideTheirRange) {
  // Base address and prefix length of each range, in the order in which the picks are returned. A
  // reordered range list fails here as well as in the pinned lists.
  const std::vector<std::pair<uint32_t, int>> table = {
      {0xADF53000, 20}, {0x6715F400, 22}, {0x6716C800, 22}, {0x671F0400, 22}, {0x8D654000, 18},
      {0x6CA2C000, 18}, {0xBE5DF000, 20}, {0xBC726000, 20}, {0xC5EAF000, 22}, {0xC6298000, 17},
      {0xA29E0000, 15}, {0x68100000, 13}, {0x68180000, 14}, {0xAC400000, 13}, {0x83004800, 22},
  };
  for (int h = 0; h < 50; h++) {
    for (int d = 0; d < 4; d++) {
      auto picks = publicRangeCandidates("h" + std::to_string(h) + ".example",
                                         At(2026y / 1 / 1) + days(d));
      // Also guards the lookup below: 30 picks at two per range match the 15 rows, so i / 2 stays
      // within the table.
      ASSERT_EQ(picks.size(), 30u);
      for (size_t i = 0; i < picks.size(); i++) {
        auto ip = parseIP(picks[i]);
        ASSERT_TRUE(ip && ip->Is4()) << picks[i];
        auto [base, bits] = table[i / 2];
        // For a /22 this is 1 << 10 = 1024, so the accepted offsets are 1 to 1022; the range's
        // first and last address must not be picked.
        uint32_t size = uint32_t{1} << (32 - bits);
        uint32_t v = ip->V4();
        ASSERT_GE(v, base + 1) << picks[i];
        ASSERT_LE(v, base + size - 2) << picks[i];
      }
    }
  }
}

// A collection with a scripted DNS answer and history.
struct Fixture {
  std::vector<std::string> dns;
  Error dns_err;
  std::vector<std::string> history;
  // Counts calls of the scripted lookup, so a test can prove that a failed collection did not
  // query again.
  int lookups = 0;

  // The callbacks capture this fixture, so the scripted fields are read when the collection asks
  // for them and must be set before the call.
  std::pair<std::vector<Candidate>, Error> Run(const std::vector<std::string>& extras,
                                               const std::string& host = "speed.example.com") {
    return resolveCandidates(
        Context(), host, extras,
        [this](const Context&, const std::string&) {
          lookups++;
          return std::make_pair(dns, dns_err);
        },
        [this](const std::string&) { return history; }, [] { return kDay; });
  }
};

std::vector<std::string> IPs(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.IP);
  return out;
}

size_t CountSource(const std::vector<Candidate>& cs, const char* source) {
  size_t n = 0;
  for (const auto& c : cs) n += c.Source == source;
  return n;
}

TEST(CandidatesTest, OneCDNAnswerBringsNeighboursThenPicks) {
  Fixture f;
  f.dns = {"104.16.1.7"};
  auto [cs, err] = f.Run({});
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<Candidate> want = {
      {"104.16.1.7", kSourceDNS},      {"104.16.1.1", kSourceNearby},
      {"104.16.1.65", kSourceNearby},  {"104.16.1.129", kSourceNearby},
      {"104.16.1.193", kSourceNearby},
  };
  const std::vector<std::string> first = IPs(want);
  // A pick that equals an address already listed must not appear twice, so the expected list is
  // built with the same first-come rule. This keeps the test valid even if a pick lands on a
  // neighbour.
  std::set<std::string> seen(first.begin(), first.end());
  for (const auto& p : kPicks20261214) {
    if (seen.insert(p).second) want.push_back({p, kSourcePublic});
  }
  EXPECT_EQ(cs, want);
  // The ceiling is 1 DNS answer + 4 neighbours + 30 picks.
  EXPECT_LE(cs.size(), 35u);
}

// History and the user both supply addresses inside the CDN ranges here, yet no guesses follow:
// the DNS answer alone decides whether guessing starts.
TEST(CandidatesTest, NoCDNAnswerMeansNoGuesses) {
  Fixture f;
  f.dns = {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"};
  f.history = {"104.16.9.9"};
  auto [cs, err] = f.Run({"104.16.1.7"});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(cs, (std::vector<Candidate>{
                    {"93.184.216.34", kSourceDNS},
                    {"2606:2800:220:1:248:1893:25c8:1946", kSourceDNS},
                    {"104.16.9.9", kSourceHistory},
                    {"104.16.1.7", kSourceUser},
                }));
}

TEST(CandidatesTest, DuplicatesKeepTheirFirstSource) {
  Fixture f;
  f.dns = {"93.184.216.34", "2606:4700:0:0::6810:107"};
  f.history = {"93.184.216.34", "5.6.7.8", "speed.example.com", "::ffff:5.6.7.8"};
  auto [cs, err] = f.Run({" 1.2.3.4 ", "1.2.3", "1.2.3.4", "::ffff:93.184.216.34",
                          "\t2606:4700::6810:107\u3000", "5.6.7.8", "fe80::1%eth0", ""});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(cs, (std::vector<Candidate>{
                    {"93.184.216.34", kSourceDNS},
                    {"2606:4700::6810:107", kSourceDNS},
                    {"5.6.7.8", kSourceHistory},
                    {"1.2.3.4", kSourceUser},
                }));
}

// Trimming covers tabs, newlines and the ideographic space U+3000, but only at the ends, so a
// space inside an address still makes it invalid.
TEST(CandidatesTest, UserAddressesAreTrimmed) {
  Fixture f;
  f.dns = {"93.184.216.34"};
  f.history = {" 7.7.7.7"};  // only the user's input is trimmed
  auto [cs, err] = f.Run({" 1.2.3.4 ", "\t5.6.7.8\u3000\n", "1 .2.3.4"});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(cs, (std::vector<Candidate>{
                    {"93.184.216.34", kSourceDNS},
                    {"1.2.3.4", kSourceUser},
                    {"5.6.7.8", kSourceUser},
                }));
}

// Exactly the texts that the collection skips, so a warning can name them.
TEST(CandidatesTest, NotAddressesAreTheSkippedTexts) {
  const std::vector<std::string> extras = {" 1.2.3.4 ", "1.2.3", "\t2606:4700::6810:107\u3000", "fe80::1%eth0",
                                           "", " ", "1 .2.3.4", "::ffff:5.6.7.8", "example.com", "256.1.1.1"};
  // Blank texts are skipped without being reported, which is why the size check below subtracts
  // two more: 1 + 10 - 5 - 2 = 4 candidates.
  EXPECT_EQ(NotAddresses(extras),
            (std::vector<std::string>{"1.2.3", "fe80::1%eth0", "1 .2.3.4", "example.com", "256.1.1.1"}));
  Fixture f;
  f.dns = {"93.184.216.34"};
  auto [cs, err] = f.Run(extras);
  ASSERT_TRUE(err.ok());
  // Every other text became a candidate.
  EXPECT_EQ(cs.size(), 1 + extras.size() - NotAddresses(extras).size() - 2);
}

TEST(CandidatesTest, NeighboursOfEveryCDNCandidateInOrder) {
  Fixture f;
  f.dns = {"8.8.8.8", "104.16.1.65"};
  f.history = {"172.64.3.3", "10.0.0.1"};
  auto [cs, err] = f.Run({"1.1.1.1", "::ffff:131.0.72.200"});
  ASSERT_TRUE(err.ok());
  std::vector<std::string> want = {
      "8.8.8.8",      "104.16.1.65",  "172.64.3.3",   "10.0.0.1",     "1.1.1.1",
      "131.0.72.200", "104.16.1.1",   "104.16.1.129", "104.16.1.193", "172.64.3.1",
      "172.64.3.65",  "172.64.3.129", "172.64.3.193", "131.0.72.1",   "131.0.72.65",
      "131.0.72.129", "131.0.72.193",
  };
  auto got = IPs(cs);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
  EXPECT_EQ(CountSource(cs, kSourceNearby), 11u);
  EXPECT_EQ(cs[5].Source, kSourceUser);
}

// Adds `n` distinct addresses outside the CDN ranges.
std::vector<std::string> Outside(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("9." + std::to_string(i / 250) + ".0." + std::to_string(i % 250 + 1));
  return out;
}

TEST(CandidatesTest, CapReachedByNeighbours) {
  Fixture f;
  f.dns = {"104.16.1.7"};
  auto [cs, err] = f.Run(Outside(44));  // 45 after the user's addresses
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(cs.size(), 48u);
  EXPECT_EQ(CountSource(cs, kSourceNearby), 3u);
  EXPECT_EQ(cs.back(), (Candidate{"104.16.1.129", kSourceNearby}));
  EXPECT_EQ(CountSource(cs, kSourcePublic), 0u);
}

// 1 + 40 + 4 = 45 leaves room for the first three picks, taken in range order.
TEST(CandidatesTest, CapReachedByPicks) {
  Fixture f;
  f.dns = {"104.16.1.7"};
  auto [cs, err] = f.Run(Outside(40));  // 41, then 4 neighbours
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(cs.size(), 48u);
  EXPECT_EQ(CountSource(cs, kSourceNearby), 4u);
  EXPECT_EQ(IPs(std::vector<Candidate>(cs.end() - 3, cs.end())),
            std::vector<std::string>(kPicks20261214.begin(), kPicks20261214.begin() + 3));
  EXPECT_EQ(cs.back().Source, kSourcePublic);
}

// The cap limits guesses and does not trim confirmed addresses. It is tested after an attempt to
// add, so a list already over 48 still gains one neighbour.
TEST(CandidatesTest, FirstThreeSourcesAreNeverCut) {
  Fixture f;
  f.dns = {"104.16.1.7"};
  f.history = Outside(60);
  auto [cs, err] = f.Run({"8.8.8.8"});
  ASSERT_TRUE(err.ok());
  // 62 from the first three sources, then one neighbour before the cap stops it.
  ASSERT_EQ(cs.size(), 63u);
  EXPECT_EQ(CountSource(cs, kSourceHistory), 60u);
  EXPECT_EQ(cs[61], (Candidate{"8.8.8.8", kSourceUser}));
  EXPECT_EQ(cs.back(), (Candidate{"104.16.1.1", kSourceNearby}));
}

TEST(CandidatesTest, CapIsTestedAfterADuplicateAttempt) {
  Fixture f;
  f.dns = {"104.16.1.7"};
  std::vector<std::string> extras = Outside(46);
  extras.push_back("104.16.1.1");  // the DNS answer's first neighbour
  auto [cs, err] = f.Run(extras);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(cs.size(), 48u);
  EXPECT_EQ(CountSource(cs, kSourceNearby), 0u);
  EXPECT_EQ(cs.back(), (Candidate{"104.16.1.1", kSourceUser}));
}

// A failed lookup ends the collection even though history and the user have usable addresses, and
// the caller gets the lookup's own error back, not a wrapped one.
TEST(CandidatesTest, LookupFailureReturnsNothing) {
  Fixture f;
  f.dns_err = Error::New("lookup speed.example.com: no such host");
  f.history = {"104.16.1.7"};
  auto [cs, err] = f.Run({"1.2.3.4"});
  EXPECT_TRUE(cs.empty());
  EXPECT_TRUE(err.SameAs(f.dns_err));
}

// The lookup succeeds here, but no source yields a parsable address; that must be an error, not an
// empty success.
TEST(CandidatesTest, NothingUsableIsAnError) {
  Fixture f;
  f.dns = {"not-an-address"};
  f.history = {"also not"};
  auto [cs, err] = f.Run({"1.2.3", " "});
  EXPECT_TRUE(cs.empty());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "没有得到可用入口地址");
  EXPECT_EQ(f.lookups, 1);
}

// The public entry with an IP literal host: no DNS traffic, the real
// history file under a temporary cache directory.
TEST(CandidatesTest, PublicEntryReadsHistory) {
  namespace fs = std::filesystem;
  std::string tmpl = MakeTempDir("velquist-cand-");
  ASSERT_FALSE(tmpl.empty());
  // Declared before the environment overrides, so it is destroyed after them: the variables are
  // restored first, then the directory goes. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  // The per-user cache directory on Linux and on Windows.
  ScopedEnv xdg("XDG_CACHE_HOME", tmpl);
  ScopedEnv local_app_data("LocalAppData", tmpl);

  const std::string host = "104.16.1.7";
  Result r;
  r.IP = "172.64.3.3";
  r.HashOK = true;
  r.BytesPerSec = 1;
  // Must follow the overrides above, so that the history is written to the temporary directory and
  // not to the user's real cache.
  ASSERT_TRUE(SaveHistory(host, {r}).ok());

  auto [cs, err] = ResolveCandidatesWithExtras(Context(), host, {"1.1.1.1"});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_GE(cs.size(), 11u);
  EXPECT_EQ(cs[0], (Candidate{"104.16.1.7", kSourceDNS}));
  EXPECT_EQ(cs[1], (Candidate{"172.64.3.3", kSourceHistory}));
  EXPECT_EQ(cs[2], (Candidate{"1.1.1.1", kSourceUser}));
  EXPECT_EQ(cs[3], (Candidate{"104.16.1.1", kSourceNearby}));
  EXPECT_EQ(cs[7], (Candidate{"172.64.3.1", kSourceNearby}));
  // This entry takes no clock, so the picks depend on the day of the run and only their source can
  // be checked.
  EXPECT_EQ(cs.back().Source, kSourcePublic);
}

}  // namespace
}  // namespace velquist::probe
