// The speed history file's reader. Any text either decodes or does not; what
// decodes must write back to a text that decodes to the same history.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/probe/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist::probe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  historyFile f;
  if (!decodeHistory(text, &f)) return 0;
  auto [again, err] = encodeHistory(f);
  if (err) {
    std::fprintf(stderr, "a decoded history does not encode: %s\n", err.message().c_str());
    std::abort();
  }
  historyFile g;
  if (!decodeHistory(again, &g) || g != f) {
    std::fprintf(stderr, "the encoded history reads back differently:\n%s\n", again.c_str());
    std::abort();
  }
  return 0;
}
