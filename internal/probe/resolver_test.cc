/*
 * Checks the lookup's answers, their order and its error texts against name servers on loopback. A
 * FakeDNS answers from a table on its own thread while the test thread waits in the lookup; a bare
 * loopback socket that never replies forces a cancel or a deadline to end the wait. These tests
 * pass the socket's address to lookupIP in a resolverConfig, while those that finish before a
 * query is sent call LookupIP.
 */
#include "internal/base/scoped_env.h"
#include "internal/base/temp_dir.h"
#include "internal/probe/resolver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/probe/ipaddr.h"
#include "internal/probe/test_net.h"

namespace velquist::probe {
namespace {

// A tiny DNS server on loopback: answers A and AAAA questions from a table,
// NXDOMAIN for names it does not know. Stops and joins in its destructor.
class FakeDNS {
 public:
  explicit FakeDNS(std::multimap<std::string, std::string> records)
      : records_(std::move(records)), thread_([this] { Serve(); }) {}
  // The flag must be set before the join, or Serve would keep looping and the join would never
  // return.
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
  }
  std::string Servers() const { return sock_.Servers(); }

 private:
  void Serve() {
    while (!stop_) {
      std::string q = sock_.Receive(20);
      // A DNS header takes 12 bytes; anything shorter holds no question, and the loop goes back to
      // the stop flag.
      if (q.size() < 12) continue;
      std::string reply = Answer(reinterpret_cast<const unsigned char*>(q.data()), q.size());
      if (!reply.empty()) sock_.Reply(reply);
    }
  }

  // Builds the reply to one query, or returns an empty string, which Serve does not send, when the
  // question is cut short.
  std::string Answer(const unsigned char* q, size_t n) const {
    size_t i = 12;
    std::string name;
    // A name is a run of length-prefixed labels ended by a zero byte: 4 dual 4 test 0 becomes
    // dual.test. Letters are lowered to match the table's keys, as DNS ignores case.
    while (i < n && q[i] != 0) {
      size_t len = q[i];
      if (i + 1 + len > n) return "";
      if (!name.empty()) name += '.';
      for (size_t k = 0; k < len; k++) name += static_cast<char>(std::tolower(q[i + 1 + k]));
      i += 1 + len;
    }
    // Here i is at the closing zero: that byte, two of type and two of class are the 5 still
    // needed.
    if (i + 5 > n) return "";
    size_t question_end = i + 5;
    int qtype = (q[i + 1] << 8) | q[i + 2];

    std::vector<std::string> rdata;
    // A multimap keeps equal keys in insertion order, so addresses go out as the test listed them.
    auto [lo, hi] = records_.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
      auto ip = parseIP(it->second);
      // An IPv4 address sits in the last 4 of the 16 bytes. Types 1 and 28 are A and AAAA.
      if (ip->Is4() && qtype == 1) rdata.emplace_back(reinterpret_cast<const char*>(ip->b.data() + 12), 4);
      if (!ip->Is4() && qtype == 28) rdata.emplace_back(reinterpret_cast<const char*>(ip->b.data()), 16);
    }
    // A name with records of the other family is still known: AAAA for v4only.test gets success
    // with zero answers, since NXDOMAIN would deny the whole name.
    bool known = lo != hi;
    std::string r(reinterpret_cast<const char*>(q), 2);  // id
    r += static_cast<char>(0x81);
    r += static_cast<char>(known ? 0x80 : 0x83);  // NXDOMAIN for unknown names
    r += std::string("\0\1", 2);
    r += static_cast<char>(0);
    r += static_cast<char>(rdata.size());
    r += std::string(4, '\0');
    r.append(reinterpret_cast<const char*>(q) + 12, question_end - 12);
    for (const std::string& d : rdata) {
      // A compression pointer to offset 12, where the echoed question's name starts.
      r += std::string("\xc0\x0c", 2);
      r += static_cast<char>(0);
      r += static_cast<char>(qtype);
      // Class IN, then a TTL of 60 seconds.
      r += std::string("\0\1\0\0\0\x3c", 6);
      r += static_cast<char>(0);
      r += static_cast<char>(d.size());
      r += d;
    }
    return r;
  }

  loopbackUDP sock_;
  std::multimap<std::string, std::string> records_;
  std::atomic<bool> stop_{false};
  // Declared last, so that the socket, table and flag exist before Serve uses them.
  std::thread thread_;
};

bool IsLoopback(const std::string& s) {
  auto ip = parseIP(s);
  return ip && (ip->Is4() ? (ip->V4() >> 24) == 127 : s == "::1");
}

TEST(ResolverTest, LiteralsNeedNoQuery) {
  // Cancelled beforehand: success shows that a literal is returned before the context is looked
  // at.
  Context canceled = WithCancel(Context());
  canceled.Cancel();
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"104.16.1.7", "104.16.1.7"},
      {"::ffff:104.16.1.7", "104.16.1.7"},
      {"2606:4700:0:0:0:0:6810:107", "2606:4700::6810:107"},
  };
  for (const auto& c : cases) {
    auto [ips, err] = LookupIP(canceled, c.host);
    ASSERT_TRUE(err.ok()) << c.host << ": " << err.message();
    EXPECT_EQ(ips, std::vector<std::string>{c.want});
  }
}

TEST(ResolverTest, AnswersFromDNS) {
  FakeDNS dns({{"dual.test", "104.16.1.7"},
               {"dual.test", "2606:4700:0:0:0:0:6810:107"},
               {"dual.test", "104.16.1.8"},
               {"v4only.test", "172.64.3.3"}});
  resolverConfig cfg{dns.Servers(), false};

  auto [ips, err] = lookupIP(Context(), "dual.test", cfg);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(ips.size(), 3u);
  // The order between the two families is left to the resolver, so the set is compared sorted.
  std::vector<std::string> sorted = ips;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"104.16.1.7", "104.16.1.8", "2606:4700::6810:107"}));
  // Equal-rank answers keep the server's order.
  EXPECT_LT(std::find(ips.begin(), ips.end(), "104.16.1.7"),
            std::find(ips.begin(), ips.end(), "104.16.1.8"));

  // The empty AAAA answer must not fail a lookup that has an A record.
  std::tie(ips, err) = lookupIP(Context(), "v4only.test", cfg);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ips, std::vector<std::string>{"172.64.3.3"});

  std::tie(ips, err) = lookupIP(Context(), "gone.test", cfg);
  EXPECT_TRUE(ips.empty());
  EXPECT_EQ(err.message(), "lookup gone.test: no such host");
}

TEST(ResolverTest, HostsFileComesFirst) {
  // Any query that escapes the hosts file ends at a loopback server.
  FakeDNS dns({});
  auto [ips, err] = lookupIP(Context(), "localhost", resolverConfig{dns.Servers(), false});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  for (const auto& ip : ips) EXPECT_TRUE(IsLoopback(ip)) << ip;

  namespace fs = std::filesystem;
  std::string dir = MakeTempDir("velquist-hosts-");
  ASSERT_FALSE(dir.empty());
  struct Cleanup {
    std::string dir;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  std::string hosts = (fs::path(dir) / "hosts").string();
  {
    // The block closes the stream, so the lines are flushed before the lookup reads them.
    std::ofstream out(hosts);
    out << "127.0.0.1 multi.test\n::1 multi.test\n127.0.0.2 other.test multi.test\n";
  }
  ScopedEnv env("CARES_HOSTS", hosts);
  std::tie(ips, err) = lookupIP(Context(), "multi.test", resolverConfig{dns.Servers(), true});
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> sorted = ips;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1"}));
  EXPECT_LT(std::find(ips.begin(), ips.end(), "127.0.0.1"),
            std::find(ips.begin(), ips.end(), "127.0.0.2"));
}

// The cancel wakes the wait through the hook lookupIP registers. Each wait is also capped at one
// second, so even one that missed the wake would end inside the 3 s bound.
TEST(ResolverTest, CancelEndsAHangingLookup) {
  loopbackUDP silent;  // takes queries, never answers
  resolverConfig cfg{silent.Servers(), false};
  Context ctx = WithCancel(Context());
  auto start = Clock::now();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto [ips, err] = lookupIP(ctx, "hang.test", cfg);
  auto took = Clock::now() - start;
  EXPECT_TRUE(ips.empty());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
  EXPECT_EQ(err.message(), "lookup hang.test: context canceled");
  // c-ares alone would wait 5 s for its first retry.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// Nobody wakes this wait: pollTimeoutMs cuts it to the time left, about 150 ms here, and the
// lookup's loop then finds the context done.
TEST(ResolverTest, DeadlineEndsAHangingLookup) {
  loopbackUDP silent;
  resolverConfig cfg{silent.Servers(), false};
  Context ctx = WithTimeout(Context(), std::chrono::milliseconds(150));
  auto start = Clock::now();
  auto [ips, err] = lookupIP(ctx, "hang.test", cfg);
  auto took = Clock::now() - start;
  EXPECT_TRUE(ips.empty());
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.message();
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The name is no literal, so the context check right after the literal check must end the lookup
// before a channel is made.
TEST(ResolverTest, EndedContextStopsBeforeQuerying) {
  Context ctx = WithCancel(Context());
  ctx.Cancel();
  auto [ips, err] = LookupIP(ctx, "speed.example.com");
  EXPECT_TRUE(ips.empty());
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
}

}  // namespace
}  // namespace velquist::probe
