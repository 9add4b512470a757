// The pinned client without a server: a refused connection, and the rules
// it holds a server's answers to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/probe/client.h"
#include "internal/probe/client_rules.h"
#include "internal/probe/test_net.h"

namespace velquist::probe {
namespace {

// The system's refusal reads the same on every platform, and the connect
// phase ends with it.
TEST(ClientUnitTest, RefusedConnection) {
  const std::string port = std::to_string(refusingTCPPort());
  const std::string url = "https://localhost:" + port + "/x.bin";
  auto [client, cerr] = NewClient(url, "127.0.0.1", std::chrono::seconds(20));
  ASSERT_FALSE(cerr) << cerr.message();
  std::vector<std::string> events;
  Error connect_err;
  Request req;
  req.url = url;
  req.trace.connect_start = [&] { events.push_back("connect_start"); };
  req.trace.connect_done = [&](const Error& e) {
    events.push_back("connect_done");
    connect_err = e;
  };
  req.trace.tls_start = [&] { events.push_back("tls_start"); };
  auto [resp, err] = client->Do(Context(), req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_EQ(events, (std::vector<std::string>{"connect_start", "connect_done"}));
  EXPECT_TRUE(connect_err);
}

// A URL's password never shows in a request error; the name does.
TEST(ClientUnitTest, RefusedConnectionHidesThePassword) {
  const std::string port = std::to_string(refusingTCPPort());
  auto [client, cerr] = NewClient("https://alice:s3cret@localhost:" + port + "/x.bin", "127.0.0.1",
                                  std::chrono::seconds(20));
  ASSERT_FALSE(cerr) << cerr.message();
  Request req;
  req.url = "https://alice:s3cret@localhost:" + port + "/x.bin";
  auto [resp, err] = client->Do(Context(), req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Get \"https://alice:***@localhost:" + port +
                               "/x.bin\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  req.url = "https://alice:s3cret@local host:" + port + "/x.bin";
  auto [resp2, err2] = client->Do(Context(), req);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message().find("s3cret"), std::string::npos) << err2.message();
  EXPECT_NE(err2.message().find("alice:***@local host"), std::string::npos) << err2.message();
}

TEST(ClientRulesTest, RedirectsGoToHttpsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a", ""},
      {"HTTPS://example.com/a", ""},
      {"https://bob:pw@example.com/a", ""},
      {"http://example.com/a", "拒绝跟随重定向到非 HTTPS 地址：http://example.com/a"},
      {"http://bob:pw@example.com/a", "拒绝跟随重定向到非 HTTPS 地址：http://bob:***@example.com/a"},
      {"ftp://example.com/a", "拒绝跟随重定向到非 HTTPS 地址：ftp://example.com/a"},
      {"httpss://example.com/a", "拒绝跟随重定向到非 HTTPS 地址：httpss://example.com/a"},
      {"//example.com/a", "拒绝跟随重定向到非 HTTPS 地址：//example.com/a"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(checkRedirectTarget(url).message(), want);
  }
}

TEST(ClientRulesTest, ContentLengthIsOnePlainNumber) {
  struct Case {
    std::vector<std::string> values;
    std::string want;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"0"}, ""},
      {{"10"}, ""},
      {{"0010"}, ""},
      {{"9223372036854775807"}, ""},
      {{"10", "10"}, ""},
      {{"9223372036854775808"}, "无效 Content-Length：\"9223372036854775808\""},
      {{"99999999999999999999999"}, "无效 Content-Length：\"99999999999999999999999\""},
      {{"+5"}, "无效 Content-Length：\"+5\""},
      {{"-1"}, "无效 Content-Length：\"-1\""},
      {{"5x"}, "无效 Content-Length：\"5x\""},
      {{"5 5"}, "无效 Content-Length：\"5 5\""},
      {{"5, 5"}, "无效 Content-Length：\"5, 5\""},
      {{""}, "无效 Content-Length：\"\""},
      {{"１０"}, "无效 Content-Length：\"１０\""},
      {{"10", "11"}, "无效 Content-Length：\"10, 11\""},
      {{"10", "010"}, "无效 Content-Length：\"10, 010\""},
      {{"10", "x"}, "无效 Content-Length：\"x\""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& v : c.values) label += "[" + v + "]";
    SCOPED_TRACE(label);
    EXPECT_EQ(checkContentLength(c.values).message(), c.want);
  }
}

}  // namespace
}  // namespace velquist::probe
