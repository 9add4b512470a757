#include "internal/probe/ipaddr.h"

#include <gtest/gtest.h>

namespace velquist::probe {
namespace {

TEST(IPAddrTest, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:0102:0304", "1.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                           // longest run wins
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is plain IPv6
      {"::a:b", "::a:b"},
      {"fe80::", "fe80::"},
      {"2606:4700:0:0:0:0:6810:8507", "2606:4700::6810:8507"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
  };
  for (const auto& c : cases) {
    auto got = canonicalIP(c.in);
    if (c.want == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, which is just when
      // `got` holds a value, so `*got` never reads an empty optional.
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The explicit length keeps the zero byte inside the view; built from the pointer alone, the
  // view would stop after seven characters and parse.
  EXPECT_FALSE(canonicalIP(std::string_view("1.2.3.4\0", 8)).has_value());
}

TEST(IPAddrTest, Classes) {
  struct Case {
    const char* ip;
    bool priv;
    bool global;
  } cases[] = {
      {"8.8.8.8", false, true},
      {"10.1.2.3", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, true},
      {"192.168.1.1", true, true},
      {"127.0.0.1", false, false},
      {"0.0.0.0", false, false},
      {"255.255.255.255", false, false},
      {"224.0.0.1", false, false},
      {"169.254.1.1", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"::", false, false},
      {"::1", false, false},
      {"ff02::1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"fec0::1", false, true},
      {"fc00::1", true, true},
      {"fdff::1", true, true},
      {"2606:4700::1", false, true},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.ip);
    // Ends the test at a row that does not parse, since the checks below dereference `ip`.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(isPrivate(*ip), c.priv) << c.ip;
    EXPECT_EQ(isGlobalUnicast(*ip), c.global) << c.ip;
  }
}

}  // namespace
}  // namespace velquist::probe
