// Which CA certificates the pinned client trusts: the environment's
// SSL_CERT_FILE and SSL_CERT_DIR, read the way the platform's other TLS
// clients read them. One implementation per platform (ca_trust_posix.cc,
// ca_trust_windows.cc).
#ifndef VELQUIST_PROBE_CA_TRUST_H_
#define VELQUIST_PROBE_CA_TRUST_H_

#include <string>

namespace velquist::probe {

struct caTrust {
  std::string file;  // a PEM bundle; empty: the TLS library's own store
  std::string dir;   // a hashed certificate directory; empty: none
};

caTrust caTrustFromEnv();

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CA_TRUST_H_
