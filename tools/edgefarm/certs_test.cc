/*
 * Checks the generated certificates by parsing their PEM text back and examining them with
 * OpenSSL, independently of the code that made them. ParseCert turns the text into certificates
 * and Verify runs a client-style chain and host check on them. The tests cover names and validity,
 * signature lengths, the form without an alternative name, the separation of one CA from another,
 * refused names and the written files. An Error converts to true when it holds a failure, so
 * success is asserted with ASSERT_FALSE.
 */
#include "tools/edgefarm/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "gtest/gtest.h"

namespace velquist::edgefarm {
namespace {

// Returns null when the text does not parse. The caller owns the result. The BIO only reads from
// `pem` and makes no copy, so the string must live through the call.
X509* ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// Verifies leaf against ca as a TLS client would for `host`.
int Verify(X509* ca, X509* leaf, const std::string& host) {
  // The store takes its own reference to the CA, so the caller's pointer stays valid and is still
  // the caller's to free. As the only trusted certificate, it decides the outcome.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // The parameters belong to the context and must be set before X509_verify_cert runs, or purpose
  // and host would not be checked.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // On failure the result is the specific X509_V_ERR code, which a failed EXPECT_EQ then prints.
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  // The context refers to the store, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return rc;
}

TEST(Certificates, LeafVerifiesForItsNameOnly) {
  for (std::string name : {"localhost", "speed.example.test", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    Certificates c;
    Error err = MakeCertificates(name, &c);
    ASSERT_FALSE(err) << err.message();
    std::unique_ptr<X509, void (*)(X509*)> ca(ParseCert(c.ca_cert_pem), X509_free);
    std::unique_ptr<X509, void (*)(X509*)> leaf(ParseCert(c.leaf_cert_pem), X509_free);
    ASSERT_TRUE(ca && leaf);
    EXPECT_EQ(Verify(ca.get(), leaf.get(), name), X509_V_OK);
    EXPECT_NE(Verify(ca.get(), leaf.get(), "other.example.test"), X509_V_OK);

    // Valid from an hour ago for a week.
    time_t now = std::time(nullptr);
    // X509_cmp_time returns 0 on error, so the strict comparisons here also fail for an unreadable
    // time.
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &now), 0);
    // Bounds a day either side of the seven-day lifetime leave ample room for the time the test
    // takes.
    time_t six_days = now + 6 * 24 * 3600, eight_days = now + 8 * 24 * 3600;
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &six_days), 0);
    EXPECT_LT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &eight_days), 0);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_EC);
  }
}

// Every signature's r and s take the curve's full 32 bytes: wine's chain
// check rejects a shorter one, about one signature in 128, so among 200
// pairs of certificates a short one would all but surely show.
TEST(Certificates, SignaturesHaveFullLengthRAndS) {
  for (int i = 0; i < 200; ++i) {
    Certificates c;
    Error err = MakeCertificates("localhost", &c);
    ASSERT_FALSE(err) << err.message();
    for (const std::string* pem : {&c.ca_cert_pem, &c.leaf_cert_pem}) {
      std::unique_ptr<X509, void (*)(X509*)> cert(ParseCert(*pem), X509_free);
      ASSERT_TRUE(cert);
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, cert.get());
      ASSERT_TRUE(sig);
      // d2i_ECDSA_SIG advances the pointer it is given, hence the separate variable.
      const unsigned char* p = ASN1_STRING_get0_data(sig);
      std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> es(d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig)),
                                                          ECDSA_SIG_free);
      ASSERT_TRUE(es);
      EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(es.get())), 32);
      EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(es.get())), 32);
    }
  }
}

// A common-name-only leaf has no subjectAltName, and its subject still names
// the host: what a client that falls back to the common name accepts.
TEST(Certificates, CommonNameOnlyLeafHasNoAltName) {
  for (std::string name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    // Running both modes shows that the flag alone removes the extension, while the common name is
    // there either way.
    for (bool cn_only : {false, true}) {
      Certificates c;
      Error err = MakeCertificates(name, &c, cn_only);
      ASSERT_FALSE(err) << err.message();
      std::unique_ptr<X509, void (*)(X509*)> ca(ParseCert(c.ca_cert_pem), X509_free);
      std::unique_ptr<X509, void (*)(X509*)> leaf(ParseCert(c.leaf_cert_pem), X509_free);
      ASSERT_TRUE(ca && leaf);
      // The lookup returns the extension's index, which may be 0, or -1 when there is none.
      EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_subject_alt_name, -1) >= 0, !cn_only);
      char cn[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn);
      EXPECT_EQ(std::string(cn), name);
    }
  }
}

TEST(Certificates, EachCallMakesANewAuthority) {
  Certificates a, b;
  ASSERT_FALSE(MakeCertificates("localhost", &a));
  ASSERT_FALSE(MakeCertificates("localhost", &b));
  std::unique_ptr<X509, void (*)(X509*)> ca_a(ParseCert(a.ca_cert_pem), X509_free);
  std::unique_ptr<X509, void (*)(X509*)> ca_b(ParseCert(b.ca_cert_pem), X509_free);
  std::unique_ptr<X509, void (*)(X509*)> leaf_b(ParseCert(b.leaf_cert_pem), X509_free);
  ASSERT_TRUE(ca_a && ca_b && leaf_b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca_a.get()), X509_get0_serialNumber(ca_b.get())), 0)
      << "random serial numbers";
  // Both CAs carry the same subject name, so the name alone would match; the leaf is refused
  // because the keys differ.
  EXPECT_NE(Verify(ca_a.get(), leaf_b.get(), "localhost"), X509_V_OK) << "another CA's leaf is not trusted";
  EXPECT_TRUE(MakeCertificates("", &a)) << "an empty name is refused";
  // A comma would split the alternative name value into two items.
  EXPECT_TRUE(MakeCertificates("a,b", &a));
}

TEST(Certificates, WritesFilesWithPrivateKeyMode) {
  // mkdtemp replaces the X's in place, so this has to be a writable array. Afterwards it holds the
  // real path.
  char tmpl[] = "/tmp/velquist-certs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  Certificates c;
  ASSERT_FALSE(MakeCertificates("localhost", &c));
  ASSERT_FALSE(WriteCertificates(c, tmpl));
  struct stat st;
  ASSERT_EQ(stat((std::string(tmpl) + "/localhost.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(std::string(tmpl) + "/ca.pem"), c.ca_cert_pem.size());
  // Writing does not create the directory, so a missing one has to be reported as an error.
  EXPECT_TRUE(WriteCertificates(c, std::string(tmpl) + "/missing-dir"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace velquist::edgefarm
