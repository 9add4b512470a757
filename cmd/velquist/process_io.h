// The process's own streams and start-up, the platform-specific part of the
// entry. The console's standard output belongs to internal/ui.
#ifndef VELQUIST_CMD_VELQUIST_PROCESS_IO_H_
#define VELQUIST_CMD_VELQUIST_PROCESS_IO_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::cli {

// Process-wide set-up before anything else runs, the TLS library's global
// set-up included: a peer that closes a socket or pipe must surface as a
// write error, not end the process; and no environment variable turns on
// the logging of TLS secrets (SSLKEYLOGFILE is removed).
void InitProcess();

// The command-line arguments after the program's name, as UTF-8.
std::vector<std::string> ProcessArgs(int argc, char** argv);

// Writes UTF-8 `text` to standard error as one piece; errors are dropped.
void WriteStderr(std::string_view text);

// Reads at most `n` bytes from standard input into `buf`. Returns the count,
// 0 at the end of input, or -1 on a read error.
std::ptrdiff_t ReadStdin(char* buf, size_t n);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_PROCESS_IO_H_
