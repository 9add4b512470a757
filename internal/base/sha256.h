// SHA-256 over a stream of bytes, with a lowercase hexadecimal result.
#ifndef VELQUIST_BASE_SHA256_H_
#define VELQUIST_BASE_SHA256_H_

#include <cstddef>
#include <memory>
#include <string>

namespace velquist {

constexpr size_t kSha256Size = 32;

// The SHA-256 digest of the `n` bytes at `data`, as raw bytes into `out`.
void sha256Sum(const void* data, size_t n, unsigned char out[kSha256Size]);

class sha256Hasher {
 public:
  sha256Hasher();
  ~sha256Hasher();
  sha256Hasher(const sha256Hasher&) = delete;
  sha256Hasher& operator=(const sha256Hasher&) = delete;
  void Update(const char* data, size_t n);
  // The digest of everything added, as 64 lowercase hexadecimal characters;
  // call once.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquist

#endif  // VELQUIST_BASE_SHA256_H_
