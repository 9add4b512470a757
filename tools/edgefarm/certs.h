// A throw-away certificate authority and one server certificate signed by
// it, for TLS test servers on loopback.
#ifndef VELQUIST_TOOLS_EDGEFARM_CERTS_H_
#define VELQUIST_TOOLS_EDGEFARM_CERTS_H_

#include <string>

#include "internal/base/error.h"

namespace velquist::edgefarm {

// PEM texts of a fresh CA and a leaf certificate with its key.
struct Certificates {
  std::string ca_cert_pem;
  std::string leaf_cert_pem;
  std::string leaf_key_pem;  // PKCS#8, unencrypted
};

// Makes a new CA (EC P-256, random serial, valid from one hour ago for 7 days)
// and a leaf certificate for `host_name` signed by it. The leaf carries the
// subject alternative name DNS:host_name, or IP:host_name when the name is an
// IP address literal; with `cn_only` it has no subjectAltName and names the
// host only as its subject's common name, as old certificates did. The CA key
// is discarded: nothing else can be signed.
Error MakeCertificates(const std::string& host_name, Certificates* out, bool cn_only = false);

// Writes dir/ca.pem, dir/localhost.pem and dir/localhost.key (the key with
// mode 0600). The directory must exist.
Error WriteCertificates(const Certificates& certs, const std::string& dir);

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_CERTS_H_
