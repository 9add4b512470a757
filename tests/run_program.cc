/*
 * Starts a child program on three pipes and gathers what it writes until both output pipes close
 * or the time limit kills it. One poll loop feeds the whole result: each read appends to the text,
 * and reads of standard output also record time and length, which FirstSeen later uses to date a
 * text. The watch callback and the prompt check run on the output gathered so far, once per loop
 * turn. The exit status is collected only after the loop has ended.
 */
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

extern char** environ;

namespace velquist {

// A text may be split over reads, so the piece that completes it counts. With pieces ending at 10
// and 20, a 5-byte text at offset 8 needs an end of at least 13, so the second piece's time is
// returned.
std::chrono::steady_clock::duration RunResult::FirstSeen(const std::string& text) const {
  size_t at = out.find(text);
  if (at == std::string::npos) return std::chrono::seconds(-1);
  for (const OutputPiece& p : out_pieces) {
    if (p.end >= at + text.size()) return p.at;
  }
  return std::chrono::seconds(-1);
}

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool answer_prompt, std::chrono::seconds limit) {
  return RunProgram(exe, args, env, answer_prompt, limit, nullptr);
}

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool answer_prompt, std::chrono::seconds limit, const RunWatch& watch) {
  RunResult res;
  const auto started = std::chrono::steady_clock::now();
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1], its
  // own standard input would never reach end of file. The descriptors made by dup2 stay open
  // across exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Overrides come first: getenv takes the first match.
  std::vector<std::string> merged(env.begin(), env.end());
  for (char** e = environ; *e; e++) merged.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends. While out[1] or err[1] is open here, the
  // reads never report end of file and the loop runs until the limit.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return res;
  }
  int stdin_fd = in[1];
  if (!answer_prompt) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and clears its revents, so a closed stream is not read
    // again.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      if (i == 0) res.out_pieces.push_back({std::chrono::steady_clock::now() - started, res.out.size()});
    }
    if (watch) watch(pid, res.out);
    if (stdin_fd >= 0 && res.out.find("按回车键关闭窗口……\n") != std::string::npos) {
      // The prompt is out: the process must still be waiting for Enter.
      int status;
      // With WNOHANG, 0 means the child exists and has not changed state, that is, it is still
      // running.
      res.prompt_seen_while_running = waitpid(pid, &status, WNOHANG) == 0;
      (void)!write(stdin_fd, "\n", 1);
      close(stdin_fd);
      stdin_fd = -1;
    }
  }
  if (stdin_fd >= 0) close(stdin_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return res;
}

}  // namespace velquist
