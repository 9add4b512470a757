// The resume state file's reader. Any text either decodes or does not; what
// decodes must write back to a text that decodes to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/download/download_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist::download;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [st, err] = decodeState(text);
  if (err) return 0;
  std::string again = encodeState(st);
  auto [back, err2] = decodeState(again);
  if (err2 || !(back == st)) {
    std::fprintf(stderr, "the encoded state reads back differently:\n%s\n", again.c_str());
    std::abort();
  }
  return 0;
}
