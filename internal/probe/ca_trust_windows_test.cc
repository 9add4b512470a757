#include <gtest/gtest.h>

#include "internal/base/scoped_env.h"
#include "internal/probe/ca_trust.h"

namespace velquist::probe {
namespace {

// Without SSL_CERT_FILE the system's store; never a Linux path, never a
// directory (Schannel cannot read one).
TEST(CATrustTest, SchannelRules) {
  struct Case {
    const char* file;
    const char* dir;
    caTrust want;
  } cases[] = {
      {"", "", {"", ""}},
      {"C:\\certs\\ca.pem", "", {"C:\\certs\\ca.pem", ""}},
      {"C:\\certs\\ca.pem", "C:\\certs", {"C:\\certs\\ca.pem", ""}},
      {"", "C:\\certs", {"", ""}},
  };
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    caTrust got = caTrustFromEnv();
    EXPECT_EQ(got.file, c.want.file) << c.file << " " << c.dir;
    EXPECT_EQ(got.dir, c.want.dir) << c.file << " " << c.dir;
  }
}

}  // namespace
}  // namespace velquist::probe
