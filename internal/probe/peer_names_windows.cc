// Schannel: libcurl has no SSL_CTX callback here, and both its own name check
// (with a CA bundle) and the system's (without one) fall back to the common
// name when the certificate has no dNSName in a subjectAltName. So before a
// request goes out, the leaf certificate of the connection's security context
// is read and must hold such a name (or, for an address literal, that address
// as an iPAddress entry). With a dNSName present neither check looks at the
// common name any more, so the name they then match comes from the
// subjectAltName.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include <cstring>

#include "internal/probe/inet.h"
#include "internal/probe/peer_names.h"

namespace velquist::probe {

namespace {

bool altNamesCover(PCCERT_CONTEXT leaf, const std::string& host) {
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  uint8_t addr[16];
  DWORD addr_len = parseInet4(host.c_str(), addr) ? 4 : parseInet6(host.c_str(), addr) ? 16 : 0;
  bool covered = false;
  for (DWORD i = 0; i < names->cAltEntry && !covered; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (addr_len > 0) {
      covered = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == addr_len &&
                std::memcmp(e.IPAddress.pbData, addr, addr_len) == 0;
    } else {
      covered = e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME;
    }
  }
  LocalFree(names);
  return covered;
}

}  // namespace

CURLcode holdToAltNames(void*, const std::string&) { return CURLE_OK; }

Error checkAltNames(CURL* easy, const std::string& host) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr) {
    return Error();  // no TLS on this connection
  }
  PCCERT_CONTEXT leaf = nullptr;
  SECURITY_STATUS st =
      QueryContextAttributesA(static_cast<CtxtHandle*>(info->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
  if (st != SEC_E_OK || leaf == nullptr) return Error::New("SSL: cannot read the server certificate");
  bool covered = altNamesCover(leaf, host);
  CertFreeCertificateContext(leaf);
  if (covered) return Error();
  return Error::New("SSL: no alternative certificate subject name matches target host name '" + host + "'");
}

bool altNamesHeld(bool, bool prereq_hook) { return prereq_hook; }

}  // namespace velquist::probe
