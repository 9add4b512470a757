// velquist-sitegen DIR: writes the deployment site's test files under
// DIR/files/, ready to upload to the origin behind the CDN.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/probe/testfiles.h"

namespace {

// The caller picks the stream: requested help goes to stdout, a usage error to stderr.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: velquist-sitegen DIR\n"
               "\n"
               "Writes the speed-test files of a deployment site under DIR/files/:\n"
               "  %s (%lld bytes) and the eight segment files\n"
               "  /files/speed-test-32m-v2-part-01.bin .. -08.bin (%lld bytes each).\n"
               "Upload DIR/files/ to the site's origin and serve it uncompressed.\n"
               "Each file is written under a temporary name and renamed when complete.\n",
               velquist::probe::kTestFilePath,
               static_cast<long long>(velquist::probe::kTestFileSize),
               static_cast<long long>(velquist::probe::kSegmentSize));
}

}  // namespace

int main(int argc, char** argv) {
  // Help counts only as the sole argument; -h followed by anything else is a usage error with exit
  // code 1.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Usage(stdout);
    return 0;
  }
  // An empty DIR would turn the output paths into /files/..., at the root of the file system.
  if (argc != 2 || argv[1][0] == '\0') {
    Usage(stderr);
    return 1;
  }
  std::string dir = argv[1];
  // Checksum lines come only after the whole write has succeeded, so a failed run leaves stdout
  // empty.
  if (velquist::Error err = velquist::probe::WriteDeploymentFiles(dir)) {
    std::fprintf(stderr, "velquist-sitegen: %s\n", err.message().c_str());
    return 1;
  }
  for (const auto& f : velquist::probe::DeploymentFiles()) {
    // Digest, two spaces and path are the layout sha256sum -c reads.
    std::printf("%s  %s%s\n", f.sha256.c_str(), dir.c_str(), f.path.c_str());
  }
  return 0;
}
