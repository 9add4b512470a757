/*
 * Sets SSL_CERT_FILE and SSL_CERT_DIR to each combination of empty and named, and checks the
 * bundle and directory caTrustFromEnv picks.
 */
#include <gtest/gtest.h>

#include "internal/base/scoped_env.h"
#include "internal/probe/ca_trust.h"

namespace velquist::probe {
namespace {

// The file replaces the system bundle; the directories stay unless named.
TEST(CATrustTest, OpenSSLClientsRules) {
  struct Case {
    const char* file;
    const char* dir;
    caTrust want;
  } cases[] = {
      {"", "", {"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"/tmp/ca.pem", "", {"/tmp/ca.pem", "/etc/ssl/certs"}},
      {"/tmp/ca.pem", "/tmp/certs", {"/tmp/ca.pem", "/tmp/certs"}},
      {"", "/tmp/certs", {"/etc/ssl/certs/ca-certificates.crt", "/tmp/certs"}},
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each case before the call, so the machine's own settings
    // cannot decide the result; caTrustFromEnv treats empty text like an unset variable.
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    caTrust got = caTrustFromEnv();
    EXPECT_EQ(got.file, c.want.file) << c.file << " " << c.dir;
    EXPECT_EQ(got.dir, c.want.dir) << c.file << " " << c.dir;
  }
}

}  // namespace
}  // namespace velquist::probe
