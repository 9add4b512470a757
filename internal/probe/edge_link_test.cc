// An edge's link against the edge farm: connections borrowed in turn are one
// connection, borrowed side by side they are several that resume one TLS
// session, and what the bulk reader leaves goes to the general client.
#include "internal/probe/edge_link.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using namespace std::chrono_literals;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using edgefarm::GenByte;

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment* const sigpipe_env = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

struct Got {
  int64_t n = 0;
  Error err;
  int status = 0;
  std::string body;
};

Got Fetch(linkConn& c, const std::string& url, const std::string& range) {
  Request req;
  req.url = url;
  req.headers = {{"Accept-Encoding", "identity"}, {"Range", range}};
  Got g;
  std::tie(g.n, g.err) = c.Get(
      WithTimeout(Context(), 60s), req,
      [&g](const bulkResponse& r) {
        g.status = r.StatusCode;
        return Error();
      },
      [&g](const char* p, size_t n) {
        g.body.append(p, n);
        return Error();
      },
      int64_t{1} << 40);
  return g;
}

std::vector<nlohmann::json> EdgeLog(const FarmProcess& farm, const std::string& event, const std::string& edge) {
  std::vector<nlohmann::json> out;
  for (auto& line : farm.ReadLog(event)) {
    if (line["edge"] == edge) out.push_back(line);
  }
  return out;
}

class EdgeLinkTest : public ::testing::Test {
 protected:
  void StartFarm(std::vector<std::string> edges) {
    FarmOptions o;
    o.edges = std::move(edges);
    farm_ = edgefarm::StartTrustedFarm(std::move(o));
    ASSERT_TRUE(farm_->ok()) << farm_->error();
  }
  std::unique_ptr<FarmProcess> farm_;
};

TEST_F(EdgeLinkTest, BorrowersInTurnShareOneConnectionAndSideBySideResume) {
  StartFarm({"127.0.0.2"});
  const std::string url = farm_->URL("/gen/100000.bin");
  EdgeLinks links(url);
  std::shared_ptr<EdgeLink> link = links.For("127.0.0.2");
  EXPECT_EQ(links.For("127.0.0.2"), link);
  EXPECT_EQ(link->RoundTrip(), Duration::zero());
  // Three stages, one after another.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    linkConn c = link->Take();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c.Bulk());
    EXPECT_EQ(c.IP(), "127.0.0.2");
    Got g = Fetch(c, url, "bytes=" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999));
    ASSERT_TRUE(g.err.ok()) << g.err.message();
    // Known from the first request on, while the connection is still out.
    EXPECT_GT(link->RoundTrip(), Duration::zero());
    EXPECT_GT(c.RoundTrip(), Duration::zero());
    EXPECT_EQ(g.status, 206);
    ASSERT_EQ(g.body.size(), 1000u);
    for (size_t k = 0; k < g.body.size(); ++k) ASSERT_EQ(g.body[k], GenByte(i * 1000 + static_cast<int64_t>(k)));
  }
  EXPECT_EQ(link->Idle(), 1u);
  EXPECT_GT(link->RoundTrip(), Duration::zero());
  EXPECT_EQ(EdgeLog(*farm_, "conn", "127.0.0.2").size(), 1u);

  // Two at once: the kept connection, and a new one that resumes its session.
  {
    linkConn a = link->Take();
    linkConn b = link->Take();
    EXPECT_EQ(link->Idle(), 0u);
    ASSERT_TRUE(Fetch(a, url, "bytes=0-9").err.ok());
    ASSERT_TRUE(Fetch(b, url, "bytes=10-19").err.ok());
  }
  EXPECT_EQ(link->Idle(), 2u);
  auto conns = EdgeLog(*farm_, "conn", "127.0.0.2");
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]["resumed"], false);
  EXPECT_EQ(conns[1]["resumed"], true);
  // Each request went on the connection its borrower had.
  auto reqs = EdgeLog(*farm_, "request", "127.0.0.2");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3]["conn"], conns[0]["conn"]);
  EXPECT_EQ(reqs[4]["conn"], conns[1]["conn"]);

  // A fresh one passes the kept ones by, resumes the session and is closed
  // when given back.
  {
    linkConn f = link->TakeNew();
    EXPECT_EQ(link->Idle(), 2u);
    ASSERT_TRUE(Fetch(f, url, "bytes=20-29").err.ok());
  }
  EXPECT_EQ(link->Idle(), 2u);
  conns = EdgeLog(*farm_, "conn", "127.0.0.2");
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[2]["resumed"], true);
  reqs = EdgeLog(*farm_, "request", "127.0.0.2");
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[5]["conn"], conns[2]["conn"]);
}

// Requests started on a borrowed connection go out together, and one the
// bulk reader leaves (a redirect) is made by the general client, which
// then carries the edge's requests: its error texts are the general
// client's, as are those of a request that finds no connection.
TEST_F(EdgeLinkTest, WhatTheBulkReaderLeavesGoesToTheGeneralClient) {
  StartFarm({"127.0.0.2,fault=redirect:http@/gen/5000.bin"});
  const std::string url = farm_->URL("/gen/100000.bin");
  EdgeLinks links(url);
  std::shared_ptr<EdgeLink> link = links.For("127.0.0.2");
  {
    linkConn c = link->Take();
    std::string a, b;
    Request ra, rb;
    ra.url = rb.url = url;
    ra.headers = {{"Range", "bytes=0-49999"}};
    rb.headers = {{"Range", "bytes=50000-99999"}};
    const Context ctx = WithTimeout(Context(), 60s);
    auto sa = c.Start(ctx, ra, nullptr, [&a](const char* p, size_t n) { return a.append(p, n), Error(); }, 1 << 20);
    auto sb = c.Start(ctx, rb, nullptr, [&b](const char* p, size_t n) { return b.append(p, n), Error(); }, 1 << 20);
    EXPECT_EQ(c.Pending(), 2u);
    ASSERT_TRUE(c.Finish(sb).second.ok());
    ASSERT_TRUE(c.Finish(sa).second.ok());
    ASSERT_EQ(a.size() + b.size(), 100000u);
    EXPECT_EQ(a[12345], GenByte(12345));
    EXPECT_EQ(b[12345], GenByte(62345));

    const std::string moved = farm_->URL("/gen/5000.bin");
    Got g = Fetch(c, moved, "bytes=0-9");
    EXPECT_EQ(g.err.message().rfind("Get \"" + moved + "\": 拒绝跟随重定向到非 HTTPS 地址：", 0), 0u) << g.err.message();
    EXPECT_FALSE(c.Bulk());
    Got after = Fetch(c, url, "bytes=0-9");
    ASSERT_TRUE(after.err.ok()) << after.err.message();
    EXPECT_EQ(after.status, 206);
  }
  EXPECT_FALSE(link->Take().Bulk()) << "the edge stays with the general client";

  const std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  linkConn d = links.For(dead)->Take();
  ASSERT_TRUE(d.Bulk());
  Got g = Fetch(d, url, "bytes=0-9");
  EXPECT_EQ(g.err.message(),
            "Get \"" + url + "\": dial tcp " + dead + ":" + std::to_string(farm_->port()) + ": connect: connection refused");
}

// A held answer hands its head and what came of its body to whoever adopts
// it, in order, and then passes on what comes; a head its adopter refuses
// gets no byte of the body.
TEST(HeldAnswerTest, WhatCameIsHandedOverInOrder) {
  heldAnswer held;
  auto check = held.Check();
  auto sink = held.Sink();
  bulkResponse head;
  head.StatusCode = 206;
  ASSERT_TRUE(check(head).ok());
  ASSERT_TRUE(sink("ab", 2).ok());
  ASSERT_TRUE(sink("cd", 2).ok());
  std::string seen;
  int heads = 0;
  ASSERT_TRUE(held.Adopt(
                      [&](const bulkResponse& h) {
                        ++heads;
                        EXPECT_EQ(h.StatusCode, 206);
                        return Error();
                      },
                      [&](const char* p, size_t n) {
                        seen.append(p, n);
                        return Error();
                      })
                  .ok());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen, "abcd");
  ASSERT_TRUE(sink("ef", 2).ok());
  EXPECT_EQ(seen, "abcdef");

  heldAnswer refused;
  ASSERT_TRUE(refused.Check()(head).ok());
  ASSERT_TRUE(refused.Sink()("x", 1).ok());
  bool sunk = false;
  Error e = refused.Adopt([](const bulkResponse&) { return Error::New("not this range"); },
                          [&](const char*, size_t) {
                            sunk = true;
                            return Error();
                          });
  EXPECT_EQ(e.message(), "not this range");
  EXPECT_FALSE(sunk);

  // Adopted before its head came: everything goes straight on.
  heldAnswer early;
  std::string later;
  ASSERT_TRUE(early.Adopt(nullptr, [&](const char* p, size_t n) { return later.append(p, n), Error(); }).ok());
  ASSERT_TRUE(early.Check()(head).ok());
  ASSERT_TRUE(early.Sink()("z", 1).ok());
  EXPECT_EQ(later, "z");
}

}  // namespace
}  // namespace velquist::probe
