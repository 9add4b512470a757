// The pinned client without a server: a refused connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/probe/client.h"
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

}  // namespace
}  // namespace velquist::probe
