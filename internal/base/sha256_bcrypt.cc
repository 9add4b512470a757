// SHA-256 through Windows' CNG (bcrypt.dll): no crypto library to ship.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/sha256.h"

namespace velquist {

namespace {

// CNG's SHA-256 is part of every Windows the program runs on; if it cannot
// be used, no digest the program prints or compares could be trusted.
[[noreturn]] void hashFailed(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "SHA-256: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(status));
  std::abort();
}

// The algorithm provider is opened once and shared: CNG allows hash objects
// of one provider to be created and used on many threads at once.
BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptOpenAlgorithmProvider", st);
    return h;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS st = BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptCreateHash", st);
  return h;
}

void hashData(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptHashData(h, p, chunk, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptHashData", st);
    p += chunk;
    n -= chunk;
  }
}

void finish(BCRYPT_HASH_HANDLE h, unsigned char out[kSha256Size]) {
  NTSTATUS st = BCryptFinishHash(h, out, kSha256Size, 0);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptFinishHash", st);
  BCryptDestroyHash(h);
}

}  // namespace

void sha256Sum(const void* data, size_t n, unsigned char out[kSha256Size]) {
  BCRYPT_HASH_HANDLE h = newHash();
  hashData(h, data, n);
  finish(h, out);
}

struct sha256Hasher::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
};

sha256Hasher::sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->h = newHash(); }

sha256Hasher::~sha256Hasher() {
  if (impl_->h != nullptr) BCryptDestroyHash(impl_->h);
}

void sha256Hasher::Update(const char* data, size_t n) {
  if (n > 0) hashData(impl_->h, data, n);
}

std::string sha256Hasher::HexDigest() {
  unsigned char md[kSha256Size];
  finish(impl_->h, md);
  impl_->h = nullptr;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSha256Size);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace velquist
