/*
 * Runs test servers as child processes: a caller spawns one, waits until it prints a line or its
 * port takes connections, and later stops it. The pid ties the calls together, and a child's wait
 * status can be collected just once, by whichever of ChildRunning and StopChild sees the exit
 * first. Deadlines use the steady clock, so a change of the wall clock neither shortens nor
 * stretches a wait. The pipe ends handed out belong to the caller; stopping the child does not
 * close them.
 */
#include "tools/edgefarm/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/format.h"

extern char** environ;

namespace velquist::edgefarm {

Error SpawnChild(const std::vector<std::string>& argv, const std::string& stderr_path, bool pipe_stdin,
                 bool pipe_stdout, Child* out) {
  int in[2] = {-1, -1}, outp[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], outp[0], outp[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (pipe_stdout && ::pipe2(outp, O_CLOEXEC) != 0)) {
    // The message is built before close_all, since close may overwrite errno. When the second pipe
    // fails, close_all also releases the first.
    Error err = Errorf("pipe: %s", std::strerror(errno));
    close_all();
    return err;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_stdin) {
    // dup2 clears close-on-exec on the copy, so the child keeps descriptor 0 while the original
    // pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and ignored signals survive exec. Without this reset a child started
  // from a process that blocks SIGTERM could sit out StopChild's grace period until SIGKILL.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to argv's own strings, which outlive the spawn call. argv must hold at
  // least the program, as args[0] is taken as its path without a PATH search.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Errorf("start %s: %s", argv[0], std::strerror(rc));
  }
  // The parent must drop the child's ends: with its own copy of the stdout write end open,
  // ReadLine would never see end of file after the child exits.
  if (pipe_stdin) ::close(in[0]);
  if (pipe_stdout) ::close(outp[1]);
  out->pid = pid;
  out->stdin_fd = pipe_stdin ? in[1] : -1;
  out->stdout_fd = pipe_stdout ? outp[0] : -1;
  return Error();
}

Error ReadLine(int fd, std::chrono::milliseconds timeout, std::string* line) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (true) {
    // The remaining time is recomputed on each pass, so neither signals nor slowly arriving bytes
    // extend the deadline. Less than one millisecond truncates to 0 and counts as timed out. Bytes
    // read before a failure are gone from the pipe and survive only in the error text.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("no line within %d ms (got %q)", timeout.count(), got);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("poll: %s", std::strerror(errno));
    if (n == 0) continue;
    char c;
    ssize_t r = ::read(fd, &c, 1);  // one byte at a time: nothing past the line is consumed
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read: %s", std::strerror(errno));
    if (r == 0) return Errorf("output ended before a full line (got %q)", got);
    if (c == '\n') break;
    got += c;
  }
  *line = std::move(got);
  return Error();
}

bool ChildRunning(pid_t pid, int* status) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  // 0 means still running. A pid that is not our child, or was reaped before, gives -1: the result
  // is then false and *status stays as it was.
  if (r == 0) return true;
  if (r == pid && status != nullptr) *status = st;
  return false;
}

int StopChild(pid_t pid, std::chrono::milliseconds grace) {
  // kill and waitpid read 0 and negative values as groups of processes, so Child's default pid of
  // -1 must not get through.
  if (pid <= 0) return -1;
  int status = 0;
  if (!ChildRunning(pid, &status)) return status;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ChildRunning(pid, &status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait needs no deadline; it repeats only when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool LoopbackPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The kernel completes the connection once the server listens, even before it calls accept. The
  // server then sees a connection that closes without sending data.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool WaitUntilListening(pid_t pid, int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (LoopbackPortOpen(port)) return true;
    if (!ChildRunning(pid, &status)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping may add up to five seconds of grace to `limit`.
  StopChild(pid, std::chrono::seconds(5));
  return false;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error MakeTempDir(const std::string& prefix, std::string* out) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs this writable copy. The caller removes the
  // directory.
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno));
  *out = tmpl;
  return Error();
}

}  // namespace velquist::edgefarm
