/*
 * Computes the checksum either through a 256-entry table built at compile time or, on x86-64
 * processors that report SSE4.2, with the crc32 instruction, eight bytes at a time and then byte
 * by byte. Both paths work on the raw register value. Crc32c alone inverts it on entry and exit,
 * which lets an earlier result be passed back in to continue the sum.
 */
#include "internal/base/crc32c.h"

#include <array>
#include <cstring>

namespace velquist {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t softwareCrc(uint32_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Built for SSE4.2 whatever the build's own flags are, so it may run only after haveHardware() has
// returned true.
__attribute__((target("sse4.2"))) uint32_t hardwareCrc(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

bool haveHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#else
uint32_t hardwareCrc(uint32_t crc, const unsigned char* p, size_t n) { return softwareCrc(crc, p, n); }
bool haveHardware() { return false; }
#endif

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  crc = haveHardware() ? hardwareCrc(crc, p, n) : softwareCrc(crc, p, n);
  return ~crc;
}

}  // namespace velquist
