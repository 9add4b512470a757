#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

#include "cmd/velquist/process_io.h"

namespace velquist::cli {

void InitProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // The TLS library would write every session's secrets to the file this
  // names; the command line is the only configuration.
  ::unsetenv("SSLKEYLOGFILE");
}

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void WriteStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take just part of the text; the loop goes on from the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::ptrdiff_t ReadStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : got;
  }
}

}  // namespace velquist::cli
