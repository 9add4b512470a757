#include <cerrno>

#include <unistd.h>

#include "internal/ui/console_output.h"

namespace velquist::ui {

void WriteStdout(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed pipe, full disk: nothing sensible left to do
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace velquist::ui
