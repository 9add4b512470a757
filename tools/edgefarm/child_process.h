// Starting and stopping the child processes that test fixtures run.
#ifndef VELQUIST_TOOLS_EDGEFARM_CHILD_PROCESS_H_
#define VELQUIST_TOOLS_EDGEFARM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velquist::edgefarm {

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's stdin, when asked for
  int stdout_fd = -1;  // read end of the child's stdout, when asked for
};

// Starts argv[0] (an absolute path) with argv, default handling of SIGTERM,
// SIGINT and SIGPIPE and nothing blocked. stderr goes to `stderr_path`
// (appended). With pipe_stdin / pipe_stdout the child's stdin / stdout are
// pipes whose other ends are returned (close-on-exec, so later children do
// not hold them open); otherwise they are /dev/null.
Error SpawnChild(const std::vector<std::string>& argv, const std::string& stderr_path, bool pipe_stdin,
                 bool pipe_stdout, Child* out);

// Reads one line (without the '\n') from fd within `timeout`. Fails on EOF,
// error or time-out.
Error ReadLine(int fd, std::chrono::milliseconds timeout, std::string* line);

// Sends SIGTERM, waits up to `grace`, then SIGKILL and waits. Returns the
// wait status (as waitpid gives it), or -1 when pid was not a live child.
int StopChild(pid_t pid, std::chrono::milliseconds grace);

// True while the child has not exited (reaps it when it has; *status then
// holds its wait status).
bool ChildRunning(pid_t pid, int* status);

// True when a TCP connection to 127.0.0.1:<port> is accepted: a server
// started as a child is ready.
bool LoopbackPortOpen(int port);

// Waits up to `limit` for LoopbackPortOpen(port) while the child `pid` runs.
// True once the port takes connections; false when the child ended first or
// the time ran out, and then the child is gone (stopped if need be).
bool WaitUntilListening(pid_t pid, int port, std::chrono::seconds limit);

// The whole text of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A fresh directory "/tmp/<prefix>XXXXXX".
Error MakeTempDir(const std::string& prefix, std::string* out);

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_CHILD_PROCESS_H_
