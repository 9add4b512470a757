#include <cstdlib>

#include "internal/probe/ca_trust.h"

namespace velquist::probe {

// libcurl ignores these variables; honour them the way OpenSSL's clients do:
// the file replaces the system bundle, the directories stay.
caTrust caTrustFromEnv() {
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  bool has_f = f && *f, has_d = d && *d;
  return caTrust{has_f ? f : "/etc/ssl/certs/ca-certificates.crt", has_d ? d : has_f ? "/etc/ssl/certs" : ""};
}

}  // namespace velquist::probe
