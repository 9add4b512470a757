// What the pinned client refuses from a server, against the edge farm: a
// redirect into cleartext, a declared length that is not one plain number,
// a certificate that names the host only as its common name; and what it
// never shows: the password of a URL.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/probe/client.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using edgefarm::FarmOptions;
using edgefarm::FarmProcess;

std::unique_ptr<Client> PinnedClient(const std::string& url, const std::string& edge) {
  auto [c, err] = NewClient(url, edge, std::chrono::seconds(60));
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(c);
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.headers = {{"Accept-Encoding", "identity"}};
  return r;
}

std::string ReadAll(Body& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = body.Read(buf, sizeof buf);
    out.append(buf, n);
    if (err) return out;
  }
}

std::unique_ptr<FarmProcess> StartFarm(FarmOptions o) {
  auto farm = edgefarm::StartTrustedFarm(std::move(o));
  EXPECT_TRUE(farm->ok()) << farm->error();
  return farm;
}

// The log lines of `event` once there are `n` of them: the farm may write a
// line only after the client has what it needs of the answer (allow a minute:
// the machine may be busy).
std::vector<nlohmann::json> WaitForLog(const FarmProcess& farm, const std::string& event, size_t n) {
  std::vector<nlohmann::json> lines = farm.ReadLog(event);
  for (int i = 0; i < 3000 && lines.size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = farm.ReadLog(event);
  }
  return lines;
}

// The farm answers the cleartext request with other bytes, so a client that
// went along would get a 200; the refusal must come before any is sent.
TEST(ClientTrustTest, RedirectIntoCleartextIsRefusedBeforeAnythingIsSent) {
  auto farm = StartFarm({.edges = {"127.0.0.2,fault=redirect:http@/gen/10.bin"}});
  ASSERT_TRUE(farm->ok());
  const std::string url = farm->URL("/gen/10.bin");
  const std::string cleartext = "http://localhost:" + std::to_string(farm->port()) + "/gen/10.bin";
  auto client = PinnedClient(url, "127.0.0.2");
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_FALSE(err.ok()) << "followed to a " << resp.StatusCode;
  EXPECT_EQ(err.message(), "Get \"" + url + "\": 拒绝跟随重定向到非 HTTPS 地址：" + cleartext);
  auto reqs = WaitForLog(*farm, "request", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["status"], 302);
  // Stopped first, so a line still on its way is in the log.
  ASSERT_TRUE(farm->Stop());
  EXPECT_TRUE(farm->ReadLog("cleartext").empty());
}

// Credentials in a URL still reach the server, yet no error shows them.
TEST(ClientTrustTest, UserinfoIsSentButItsPasswordNeverShown) {
  auto farm = StartFarm({.edges = {"127.0.0.2", "127.0.0.3,fault=redirect:http"}});
  ASSERT_TRUE(farm->ok());
  const std::string port = std::to_string(farm->port());
  const std::string url = "https://alice:s3cret@localhost:" + port + "/gen/10.bin";

  auto client = PinnedClient(url, "127.0.0.2");
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadAll(resp.body).size(), 10u);
  auto reqs = WaitForLog(*farm, "request", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "Basic YWxpY2U6czNjcmV0");  // alice:s3cret

  const std::string shown = "https://alice:***@localhost:" + port + "/gen/10.bin";
  auto refused = PinnedClient(url, "127.0.0.3");
  auto [resp2, err2] = refused->Do(Context(), Get(url));
  ASSERT_FALSE(err2.ok());
  EXPECT_EQ(err2.message().rfind("Get \"" + shown + "\": ", 0), 0u) << err2.message();
  EXPECT_EQ(err2.message().find("s3cret"), std::string::npos) << err2.message();

  const std::string dead = edgefarm::DeadEdgeAddress(farm->port());
  auto unreachable = PinnedClient(url, dead);
  auto [resp3, err3] = unreachable->Do(Context(), Get(url));
  ASSERT_FALSE(err3.ok());
  EXPECT_EQ(err3.message(),
            "Get \"" + shown + "\": dial tcp " + dead + ":" + port + ": connect: connection refused");
}

// A declared length is one plain decimal number, or the body is not read.
// libcurl takes some bad values as a length or as none (and the body then
// waits out the stall limits); "-1" it refuses itself.
TEST(ClientTrustTest, ContentLengthIsOnePlainNumber) {
  struct Case {
    std::string faults;  // rawlen faults of the edge
    std::string want;    // a part of the error; empty: the body of 10 bytes
  } cases[] = {
      {"fault=rawlen:99999999999999999999999", "无效 Content-Length：\"99999999999999999999999\""},
      {"fault=rawlen:9223372036854775808", "无效 Content-Length：\"9223372036854775808\""},
      {"fault=rawlen:+10", "无效 Content-Length：\"+10\""},
      {"fault=rawlen: 10x", "无效 Content-Length：\"10x\""},
      {"fault=rawlen:0x0a", "无效 Content-Length：\"0x0a\""},
      {"fault=rawlen:1 0", "无效 Content-Length：\"1 0\""},
      {"fault=rawlen:10,fault=rawlen:11", "无效 Content-Length：\"10, 11\""},
      {"fault=rawlen:-1", "Invalid Content-Length"},
      {"fault=rawlen:10,fault=rawlen:10", ""},
      {"fault=rawlen:10", ""},
  };
  std::vector<std::string> edges;
  for (size_t i = 0; i < std::size(cases); ++i) edges.push_back("127.0.0." + std::to_string(i + 2) + "," + cases[i].faults);
  auto farm = StartFarm({.edges = edges});
  ASSERT_TRUE(farm->ok());
  const std::string url = farm->URL("/gen/10.bin");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.faults);
    auto client = PinnedClient(url, "127.0.0." + std::to_string(i + 2));
    auto [resp, err] = client->Do(Context(), Get(url));
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(resp.ContentLength, 10);
      EXPECT_EQ(ReadAll(resp.body).size(), 10u);
      continue;
    }
    ASSERT_FALSE(err.ok()) << "accepted with length " << resp.ContentLength;
    EXPECT_EQ(err.message().rfind("Get \"" + url + "\": ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

// As browsers do: a host named only in the certificate's common name is no
// match, a DNS name or an address in its subjectAltName is.
TEST(ClientTrustTest, CertificateMustNameTheHostInASubjectAltName) {
  struct Case {
    std::string name;
    bool cn_only;
    std::string want;  // the error; empty: the body
  } cases[] = {
      {"localhost", false, ""},
      {"localhost", true, "SSL certificate problem: hostname mismatch"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1", true, "SSL certificate problem: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.cn_only ? " as common name only" : " as subjectAltName"));
    auto farm = StartFarm({.edges = {"127.0.0.1"}, .name = c.name, .cn_only = c.cn_only});
    ASSERT_TRUE(farm->ok());
    const std::string url = farm->URL("/gen/10.bin");
    auto client = PinnedClient(url, "127.0.0.1");
    Error tls_err;
    bool tls_done = false;
    Request req = Get(url);
    req.trace.tls_done = [&](const Error& e) {
      tls_done = true;
      tls_err = e;
    };
    auto [resp, err] = client->Do(Context(), req);
    EXPECT_TRUE(tls_done);
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(resp.body).size(), 10u);
      continue;
    }
    ASSERT_FALSE(err.ok()) << "accepted a certificate without subjectAltName";
    EXPECT_EQ(err.message(), "Get \"" + url + "\": " + c.want);
    EXPECT_FALSE(tls_err.ok());
    ASSERT_TRUE(farm->Stop());
    EXPECT_TRUE(farm->ReadLog("request").empty());
  }
}

}  // namespace
}  // namespace velquist::probe
