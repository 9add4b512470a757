// Base URLs and site paths: the test file and segment URLs, and the pinned
// client's reading of a target URL. A base either fails the same way for
// every site path or yields URLs of the site root that read back unchanged.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/probe/client.h"
#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist;
  using namespace velquist::probe;
  const std::string base(reinterpret_cast<const char*>(data), size);
  auto [file, ferr] = FileURL(base);
  auto [segments, serr] = SegmentURLs(base);
  Check(ferr.ok() == serr.ok(), "FileURL and SegmentURLs disagree", base);
  if (ferr) {
    Check(ferr.message() == serr.message(), "different errors", base);
  } else {
    Check(file.rfind("https://", 0) == 0 || file.rfind("http://", 0) == 0, "not an http(s) URL", base);
    Check(file.size() > std::string(kTestFilePath).size() &&
              file.compare(file.size() - std::string(kTestFilePath).size(), std::string::npos, kTestFilePath) == 0,
          "not the test file", base);
    Check(FileURL(file).first == file, "the test file URL does not read back", base);
    Check(segments.size() == SegmentTable().size(), "wrong segment count", base);
    // A URL that FileURL accepts is one the pinned client can dial.
    auto [target, perr] = parsePinTarget(file, "127.0.0.1");
    Check(perr.ok() && !target.host.empty(), "the pinned client rejects the test file URL", base);
  }
  (void)parsePinTarget(base, "");
  return 0;
}
