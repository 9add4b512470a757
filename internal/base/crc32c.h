// CRC-32C (Castagnoli), the checksum a chunk of a partial download keeps in
// its resume record: cheap enough to take over every byte written (the
// processor's own instruction where it has one), and any damage to the
// chunk's bytes, a block of zeros included, changes it.
#ifndef VELQUIST_BASE_CRC32C_H_
#define VELQUIST_BASE_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace velquist {

// The CRC-32C of `n` more bytes after `crc`, the value of the bytes before
// them (0 for none): Crc32c(Crc32c(0, a), b) is the CRC of a followed by b.
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace velquist

#endif  // VELQUIST_BASE_CRC32C_H_
