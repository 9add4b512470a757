// Windows: Schannel checks the chain against the system's certificate store
// unless a PEM bundle is named; it cannot read a certificate directory.
#include <cstdlib>

#include "internal/probe/ca_trust.h"

namespace velquist::probe {

// The ANSI text of the variable, as libcurl opens the bundle with the
// ANSI file functions.
caTrust caTrustFromEnv() {
  const char* f = std::getenv("SSL_CERT_FILE");
  return caTrust{f && *f ? f : "", ""};
}

}  // namespace velquist::probe
