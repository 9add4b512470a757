// Edge address texts: IP parsing and its canonical form, the user's address
// list, and the pinned client's edge argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "cmd/velquist/run.h"
#include "internal/probe/client.h"
#include "internal/probe/ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist;
  using namespace velquist::probe;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto ip = parseIP(text);
  auto canon = canonicalIP(text);
  Check(ip.has_value() == canon.has_value(), "parseIP and canonicalIP disagree", text);
  if (ip) {
    Check(ipString(*ip) == *canon, "two canonical forms", text);
    Check(parseIP(*canon) == ip, "the canonical form is another address", text);
    Check(canonicalIP(*canon) == canon, "the canonical form is not canonical", text);
    (void)isPrivate(*ip);
    (void)isGlobalUnicast(*ip);
  }

  for (const std::string& piece : cli::splitIPs(text)) {
    Check(!piece.empty(), "an empty piece", text);
    Check(piece.find_first_of(",;\n\r") == std::string::npos, "a separator inside a piece", text);
  }

  // An empty edge means no pinning; any other must be an address.
  auto [target, err] = parsePinTarget("https://speed.example.com:8443/x", std::string(text));
  Check(err.ok() == (text.empty() || ip.has_value()), "the pinned client's edge check differs from parseIP", text);
  return 0;
}
