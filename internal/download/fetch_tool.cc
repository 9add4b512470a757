// A test tool: runs one download in a process of its own, so tests can kill
// it in the middle and run it again.
//
//   download_fetch_tool [--fsize BYTES] [--whole-chunks] URL OUTPUT WORKERS EDGE[=SPEED]...
//
// --fsize limits the size of every file the process writes (RLIMIT_FSIZE),
// so that a write fails as on a full disk. --whole-chunks asks for each
// chunk in one range (as many as the workers when there are fewer chunks),
// so that a test can follow one chunk's requests. SPEED is the edge's sample speed
// in bytes per second, as the get command passes it; without one the
// download rates the edge itself.
//
// Prints "ok <sha256> resumed=<chunks>" and exits 0, or prints the error to
// standard error and exits 1.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/download/download.h"
#include "internal/download/download_internal.h"

int main(int argc, char** argv) {
  using namespace velquist;
  if (argc >= 3 && std::string(argv[1]) == "--fsize") {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(std::atoll(argv[2]));
    // Past the limit a write then fails with EFBIG instead of a signal.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
      std::perror("setrlimit");
      return 2;
    }
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  download::limits lim;
  if (argc >= 2 && std::string(argv[1]) == "--whole-chunks") {
    lim.speed.rangesPerWorker = 1;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s [--fsize BYTES] [--whole-chunks] URL OUTPUT WORKERS EDGE[=SPEED]...\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);
  download::Options o;
  o.URL = argv[1];
  o.Output = argv[2];
  o.Workers = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    std::string edge = argv[i];
    size_t eq = edge.find('=');
    o.Speeds.push_back(eq == std::string::npos ? 0 : std::atof(edge.c_str() + eq + 1));
    o.Candidates.push_back(edge.substr(0, eq));
  }
  auto [out, err] = download::runWithLimits(Context(), o, lim);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("ok %s resumed=%d\n", out.SHA256.c_str(), out.ResumedChunks);
  curl_global_cleanup();
  return 0;
}
