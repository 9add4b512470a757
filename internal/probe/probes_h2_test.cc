// The four probes through a real HTTP/2 server (nginx on loopback), pinned
// to 127.0.0.1 while TLS and HTTP keep the name "localhost".
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using edgefarm::NginxProcess;

// Runs the four probes in turn against one nginx process, shared by the suite through a static
// pointer, and checks that each speaks HTTP/2 and returns the expected amount of data. Suite setup
// has to start the server and register its CA before a probe opens a TLS connection. A null
// pointer means nginx is unavailable and skips the test, whereas a server that did not start
// properly fails it.
class ProbesOverHTTP2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!NginxProcess::Available()) return;
    nginx_ = new NginxProcess();
    if (nginx_->ok()) edgefarm::SetTrustedCA(nginx_->ca_file());
  }
  static void TearDownTestSuite() {
    // Still null when nginx is unavailable; deleting null does nothing.
    delete nginx_;
    nginx_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    // The skip returns from SetUp, so the null pointer is not dereferenced below.
    if (!nginx_) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }
  static NginxProcess* nginx_;
};
NginxProcess* ProbesOverHTTP2::nginx_ = nullptr;

TEST_F(ProbesOverHTTP2, EveryProbePassesAndReportsHTTP2) {
  std::string file_url = nginx_->URL(kTestFilePath);
  std::string base = nginx_->URL("/");
  // One 120-second budget covers all four probes, so a slow one leaves less for the rest.
  Context ctx = WithTimeout(Context(), std::chrono::seconds(120));

  Result health = ProbeHealthCandidate(ctx, file_url, "127.0.0.1", kSourceDNS);
  ASSERT_TRUE(health.Err.ok()) << health.Err.message();
  EXPECT_EQ(health.Protocol, "HTTP/2.0");
  EXPECT_EQ(health.StatusCode, 206);
  EXPECT_EQ(health.Bytes, 65536);
  EXPECT_GT(health.TLS.count(), 0);

  int64_t last = 0;
  Result single = ProbeCandidate(ctx, file_url, "127.0.0.1", kSourceDNS, [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, kTestFileSize);
    // Repeated counts are accepted, but progress must not go backwards.
    EXPECT_GE(done, last);
    last = done;
  });
  ASSERT_TRUE(single.Err.ok()) << single.Err.message();
  EXPECT_EQ(single.Protocol, "HTTP/2.0");
  EXPECT_TRUE(single.HashOK);
  EXPECT_EQ(single.Digest, kTestFileSHA256);
  EXPECT_EQ(last, kTestFileSize);

  Result concurrent = ProbeConcurrentCandidate(ctx, base, "127.0.0.1", kSourceDNS, 4, nullptr);
  ASSERT_TRUE(concurrent.Err.ok()) << concurrent.Err.message();
  EXPECT_EQ(concurrent.Protocol, "HTTP/2.0");
  EXPECT_EQ(concurrent.Bytes, kSegmentTotal);
  EXPECT_EQ(concurrent.Digest, kSegmentContentSHA256);
  EXPECT_EQ(concurrent.Connections, 4);
  // One per segment URL, whereas the connection count follows the argument 4.
  EXPECT_EQ(concurrent.CacheTotal, 8);

  Result sample = ProbeRangeCandidate(ctx, file_url, "127.0.0.1", kSourceUser, 0, nullptr);
  ASSERT_TRUE(sample.Err.ok()) << sample.Err.message();
  EXPECT_EQ(sample.Protocol, "HTTP/2.0");
  // Passing 0 as the size still gives a 1 MiB sample.
  EXPECT_EQ(sample.Bytes, 1048576);
  EXPECT_EQ(sample.StatusCode, 206);
}

}  // namespace
}  // namespace velquist::probe
