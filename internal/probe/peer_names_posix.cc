// OpenSSL: the verify parameters of the connection's SSL_CTX carry the host,
// so the chain check fails on a certificate that names it only in its
// subject ("SSL certificate problem: hostname mismatch"). libcurl's own
// name check, which does fall back to the common name, runs after it.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/probe/peer_names.h"

namespace velquist::probe {

CURLcode holdToAltNames(void* ssl_ctx, const std::string& host) {
  X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx));
  if (vp == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal must be an iPAddress entry, never a dNSName.
  if (X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str()) == 1) return CURLE_OK;
  return X509_VERIFY_PARAM_set1_host(vp, host.c_str(), host.size()) == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

Error checkAltNames(CURL*, const std::string&) { return Error(); }

bool altNamesHeld(bool ssl_ctx_hook, bool) { return ssl_ctx_hook; }

}  // namespace velquist::probe
