// The fuzz targets' assertion: a broken property prints what broke and the
// input, then aborts, so libFuzzer keeps the input as a crash.
#ifndef VELQUIST_FUZZ_CHECK_H_
#define VELQUIST_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velquist {

inline void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace velquist

#endif  // VELQUIST_FUZZ_CHECK_H_
