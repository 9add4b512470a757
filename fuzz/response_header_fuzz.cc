// Response header values as the probes and the download read them: the input
// is a header block, one "Name: value" per line. Content-Length either is a
// plain decimal number that prints back to itself, or no length at all; a
// Content-Range that parses names a range inside its total.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/utf8.h"
#include "internal/download/download_internal.h"
#include "internal/probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist;
  using namespace velquist::probe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HeaderMap headers;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = CanonicalHeaderKey(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    headers[name].push_back(value);

    int64_t n = parseContentLength(value);
    if (n >= 0) {
      std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      Check(std::to_string(n) == (digits.empty() ? "0" : digits), "a length that does not print back", value);
    }
    int64_t first = -1, last = -1, total = -1;
    if (parseContentRange(value, &first, &last, &total)) {
      Check(0 <= first && first <= last && last < total, "a range outside its total", value);
    }
    auto [whole, werr] = download::contentRangeTotal(value);
    Check(werr.ok() == (whole > 0), "a total that is not positive", value);
  }
  std::string status = cacheStatus(headers);
  Check(!status.empty() && TrimSpace(status) == status, "an untrimmed cache status", status);
  (void)isCacheHit(status);
  (void)parseContentLength(HeaderGet(headers, "Content-Length"));
  return 0;
}
