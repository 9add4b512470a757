// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/sha256.h"

namespace velquist {

void sha256Sum(const void* data, size_t n, unsigned char out[kSha256Size]) {
  SHA256(static_cast<const unsigned char*>(data), n, out);
}

struct sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// The context is set up for SHA-256 here, so Update can follow at once.
sha256Hasher::sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

sha256Hasher::~sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void sha256Hasher::Update(const char* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(impl_->ctx, data, n);
}

// Finishing ends the hash: the context takes no more data afterwards.
std::string sha256Hasher::HexDigest() {
  // The buffer has room for OpenSSL's largest digest; for SHA-256 `len` becomes 32, which gives 64
  // characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xba is written as "ba".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace velquist
