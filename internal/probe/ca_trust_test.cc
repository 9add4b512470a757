#include <gtest/gtest.h>

#include "internal/base/scoped_env.h"
#include "internal/probe/ca_trust.h"

namespace velquist::probe {
namespace {

struct CATrustCase {
  const char* file;
  const char* dir;
  caTrust want;
};

#ifdef _WIN32
// Without SSL_CERT_FILE the system's store; never a Linux path, never a
// directory (Schannel cannot read one).
const CATrustCase kCases[] = {
    {"", "", {"", ""}},
    {"C:\\certs\\ca.pem", "", {"C:\\certs\\ca.pem", ""}},
    {"C:\\certs\\ca.pem", "C:\\certs", {"C:\\certs\\ca.pem", ""}},
    {"", "C:\\certs", {"", ""}},
};
#else
// OpenSSL's rules: the file replaces the system bundle; the directories stay
// unless named.
const CATrustCase kCases[] = {
    {"", "", {"/etc/ssl/certs/ca-certificates.crt", ""}},
    {"/tmp/ca.pem", "", {"/tmp/ca.pem", "/etc/ssl/certs"}},
    {"/tmp/ca.pem", "/tmp/certs", {"/tmp/ca.pem", "/tmp/certs"}},
    {"", "/tmp/certs", {"/etc/ssl/certs/ca-certificates.crt", "/tmp/certs"}},
};
#endif

TEST(CATrustTest, PlatformRules) {
  for (const CATrustCase& c : kCases) {
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    caTrust got = caTrustFromEnv();
    EXPECT_EQ(got.file, c.want.file) << c.file << " " << c.dir;
    EXPECT_EQ(got.dir, c.want.dir) << c.file << " " << c.dir;
  }
}

}  // namespace
}  // namespace velquist::probe
