/*
 * Builds a CA and one server certificate in memory with OpenSSL, and writes the results to files.
 * MakeCertificates creates both key pairs, fills each certificate through NewCert, adds extensions
 * with AddExt, and signs both with the CA key. The CA has to be complete before the leaf, because
 * the leaf copies its issuer name and key identifier from it. Signing comes last for each
 * certificate, as a signature covers the fields and extensions present at that moment. Failures
 * come back as Error values that carry OpenSSL's own text where there is one.
 */
#include "tools/edgefarm/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/format.h"

namespace velquist::edgefarm {

namespace {

// The free function is a template argument rather than a stored pointer, so the smart pointers
// below carry no extra state. It must return void, which is why BIO uses BIO_free_all: BIO_free
// returns an int.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest entry of OpenSSL's per-thread error queue, then empties the queue so that a
// later failure is not described by leftovers of this one. With nothing queued the text stays
// "unknown error".
Error SslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("%s: %s", what, buf);
}

// Null when generation fails; the caller checks.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Builds one extension from OpenSSL's configuration syntax. Some values are worked out from the
// certificates in the context: "hash" digests the public key already set in `cert`, and "keyid"
// copies the subject key identifier of `issuer`, so both must be in place before the call.
Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SslError(value);
  // X509_add_ext stores a copy (-1 appends it), so the extension made here is freed whether or not
  // adding worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return SslError("add extension");
  return Error();
}

// A certificate for `subject_key` with common name `cn`, not yet signed.
Error NewCert(EVP_PKEY* subject_key, const std::string& cn, CertPtr* out) {
  CertPtr cert(X509_new());
  if (!cert) return SslError("X509_new");
  // The field holds the version minus one. Extensions exist only from v3 on.
  X509_set_version(cert.get(), 2);  // v3

  // 127 random bits: positive and never longer than the 20 bytes RFC 5280 allows.
  BIGNUM* bn = BN_new();
  // The number is converted straight into the serial field the certificate already owns, so only
  // the BIGNUM needs freeing.
  if (bn == nullptr || !BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    // BN_free accepts null, so this also covers a failed BN_new.
    BN_free(bn);
    return SslError("serial number");
  }
  BN_free(bn);

  // Offsets are seconds from now. Starting an hour back keeps the certificate valid for a peer
  // whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  if (!X509_set_pubkey(cert.get(), subject_key)) return SslError("set public key");
  // This name belongs to the certificate and is edited in place; it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("velquist test"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
    return SslError("subject name");
  }
  *out = std::move(cert);
  return Error();
}

// The memory BIO keeps ownership of its buffer, so the text is copied out before `bio` goes out of
// scope.
Error ToPEM(X509* cert, std::string* out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return SslError("write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<size_t>(n));
  return Error();
}

// Works as ToPEM does. The null cipher and password arguments leave the key unencrypted, so a
// server can load it without a prompt.
Error KeyToPEM(EVP_PKEY* key, std::string* out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return SslError("write key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<size_t>(n));
  return Error();
}

// Signs `cert` with `key` (EC P-256) so that the signature's r and s each
// take the curve's full 32 bytes. Wine's certificate chain check, which the
// Windows program's tests run under, rejects a signature with a shorter one
// (CertGetCertificateChain error mask 0x8: about one signature in 128), so
// the signature is made again until neither is short.
bool SignFull(X509* cert, EVP_PKEY* key) {
  // ECDSA takes a fresh random nonce for each signature, so signing the same content again gives
  // new r and s. With about 1 try in 128 falling short, reaching the limit of 64 is practically
  // impossible.
  for (int tries = 0; tries < 64; ++tries) {
    if (!X509_sign(cert, key, EVP_sha256())) return false;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    if (!sig) return false;
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
    if (!es) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(es, &r, &s);
    // BN_num_bytes ignores leading zero bytes: a value below 2^248 counts as 31 or fewer. r and s
    // point into `es`, so they are measured before it is freed.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(es);
    if (full) return true;
  }
  return false;
}

// The buffer has the 16 bytes an IPv6 address needs; the parsed address itself is not used.
bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("create %s: %s", path, std::strerror(errno));
  size_t done = 0;
  // write may take only part of the data, so `done` tracks how far it got and the loop goes on
  // from there.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could overwrite errno.
      Error err = Errorf("write %s: %s", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return Error();
}

}  // namespace

Error MakeCertificates(const std::string& host_name, Certificates* out, bool cn_only) {
  // The name becomes part of an extension value in which commas separate items: "a,b" would turn
  // into "DNS:a" plus a stray item "b".
  if (host_name.empty() || host_name.find_first_of(",\r\n") != std::string::npos) {
    return Errorf("invalid certificate host name %q", host_name);
  }
  KeyPtr ca_key = NewKey();
  KeyPtr leaf_key = NewKey();
  if (!ca_key || !leaf_key) return SslError("generate EC P-256 key");

  CertPtr ca;
  if (Error err = NewCert(ca_key.get(), "velquist test CA", &ca)) return err;
  // Issuer equal to subject makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // pathlen:0 lets this CA sign end certificates but no further CA. The subject key identifier set
  // here is what the leaf's authority key identifier refers to.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error err = AddExt(ca.get(), ca.get(), nid, value)) return err;
  }
  if (!SignFull(ca.get(), ca_key.get())) return SslError("sign CA");

  CertPtr leaf;
  if (Error err = NewCert(leaf_key.get(), host_name, &leaf)) return err;
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string san = (IsIPLiteral(host_name) ? "IP:" : "DNS:") + host_name;
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"},
                            std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (cn_only && nid == NID_subject_alt_name) continue;
    if (Error err = AddExt(leaf.get(), ca.get(), nid, value)) return err;
  }
  if (!SignFull(leaf.get(), ca_key.get())) return SslError("sign certificate");

  // Filled locally and moved out at the end, so a failure on the way leaves *out untouched.
  Certificates c;
  if (Error err = ToPEM(ca.get(), &c.ca_cert_pem)) return err;
  if (Error err = ToPEM(leaf.get(), &c.leaf_cert_pem)) return err;
  if (Error err = KeyToPEM(leaf_key.get(), &c.leaf_key_pem)) return err;
  *out = std::move(c);
  return Error();
}

// The file names are fixed whatever host the leaf names. Writing stops at the first failure, and
// files written before it remain.
Error WriteCertificates(const Certificates& certs, const std::string& dir) {
  if (Error err = WriteFile(dir + "/ca.pem", certs.ca_cert_pem, 0644)) return err;
  if (Error err = WriteFile(dir + "/localhost.pem", certs.leaf_cert_pem, 0644)) return err;
  return WriteFile(dir + "/localhost.key", certs.leaf_key_pem, 0600);
}

}  // namespace velquist::edgefarm
