// Server certificates name their host in the subjectAltName extension only,
// as browsers require: a host named just in the subject's common name is not
// a match. The TLS libraries behind libcurl still fall back to the common
// name, so each platform holds the rule its own way (peer_names_posix.cc for
// OpenSSL, peer_names_windows.cc for Schannel).
#ifndef VELQUIST_PROBE_PEER_NAMES_H_
#define VELQUIST_PROBE_PEER_NAMES_H_

#include <curl/curl.h>

#include <string>

#include "internal/base/error.h"

namespace velquist::probe {

// From libcurl's SSL_CTX callback, before a new connection's handshake:
// makes the handshake itself fail unless the certificate's subjectAltName
// covers `host` (a DNS name, or an IP address literal). OpenSSL only; the
// callback never runs elsewhere.
CURLcode holdToAltNames(void* ssl_ctx, const std::string& host);

// From libcurl's pre-request callback, once a connection is set up and
// before the request goes out on it: an error when the TLS connection's
// certificate does not name `host` in a subjectAltName. Ok for a connection
// without TLS and where holdToAltNames already held the rule in the handshake.
Error checkAltNames(CURL* easy, const std::string& host);

// Whether the rule holds with the hooks that libcurl took: OpenSSL needs the
// SSL_CTX callback, Schannel the pre-request one. Without it, no client is
// built: a certificate would be matched by its common name again.
bool altNamesHeld(bool ssl_ctx_hook, bool prereq_hook);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_PEER_NAMES_H_
