#include <openssl/ssl.h>

#include "internal/probe/tls_reads.h"

namespace velquist::probe {

bool tlsReadAheadUsable() {
  // Shown on 7.88 (Debian 12's) by the client tests; later versions
  // restructured their transfer loop, and nothing was shown there.
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v != nullptr && v->version_num >= 0x075800 && v->version_num < 0x075900;
}

void tlsReadAhead(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
  SSL_CTX_set_read_ahead(ctx, 1);
}

bool tlsBuffered(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return false;
  if (info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) return false;
  return SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
}

}  // namespace velquist::probe
