// history_saver PATH loop|once: saves one host's speed history into the
// history file at PATH, which may hold many other hosts. "loop" saves over
// and over, alternating between two results, and prints "saved" after each
// save; "once" saves the first result once. The clock is fixed, so every
// save writes a text known in advance. Only the crash test uses it: it kills
// the loop at random moments and checks what is left.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/probe/history.h"

int main(int argc, char** argv) {
  using namespace velquist::probe;
  if (argc != 3 || (std::strcmp(argv[2], "loop") != 0 && std::strcmp(argv[2], "once") != 0)) {
    std::fprintf(stderr, "usage: history_saver PATH loop|once\n");
    return 2;
  }
  const std::string path = argv[1];
  auto now = [] { return WallClock::time_point(std::chrono::seconds(1796000000)); };
  auto passing = [](const char* ip) {
    Result r;
    r.IP = ip;
    r.BytesPerSec = 1048576;
    r.HashOK = true;
    return std::vector<Result>{r};
  };
  const std::vector<Result> results[2] = {passing("10.0.0.1"), passing("10.0.0.2")};
  const bool loop = std::strcmp(argv[2], "loop") == 0;
  for (unsigned i = 0;; i++) {
    if (velquist::Error err = saveHistoryAt(path, "a.example", results[i % 2], now)) {
      std::fprintf(stderr, "history_saver: %s\n", err.message().c_str());
      return 1;
    }
    if (!loop) return 0;
    std::printf("saved\n");
    std::fflush(stdout);
  }
}
