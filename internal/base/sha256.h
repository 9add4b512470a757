// SHA-256 over a stream of bytes, with a lowercase hexadecimal result.
#ifndef VELQUIST_BASE_SHA256_H_
#define VELQUIST_BASE_SHA256_H_

#include <cstddef>
#include <memory>
#include <string>

namespace velquist {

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
