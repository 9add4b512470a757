// Runs the built executable as a user would and checks its exact output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/velquist/run.h"

// POSIX leaves this declaration to the program; it is passed on so that the child gets the test's
// environment.
extern char** environ;

namespace velquist::cli {
namespace {

// Standard output starts with this in failing runs too, as main prints the header before it runs
// the command.
const std::string kHeader =
    "\n"
    "+----------------------------------------------------------+\n"
    "|              岚栖星渡 · 线路下载测试                    |\n"
    "|                    版本 1.2.1                         |\n"
    "+----------------------------------------------------------+\n"
    "\n";

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the executable with stdin from /dev/null. A run that hangs is killed
// after a generous bound so the suite cannot stall.
Outcome RunExe(const std::vector<std::string>& args) {
  Outcome o;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // File actions run in the order added, so the pipe ends are closed only after being duplicated
  // onto 1 and 2.
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<std::string> argv_s = {VELQUIST_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Borrows the characters of argv_s, which must not change until the spawn, and ends with the
  // null pointer that posix_spawn expects.
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, VELQUIST_EXE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, read cannot report end of file and the loop below would
  // run to its limit.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return o;
  }

  // One limit for the whole run, not for each wait: after 45 seconds, poll gets at most the
  // remaining 15.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both pipes are served together, as a child blocked on a full one would never finish the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "velquist did not finish";
      break;
    }
    // After an interrupted poll the time left is worked out again. A timeout leaves revents at
    // zero, and the next pass ends the run.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // End of file or a read error retires the pipe; poll ignores negative descriptors, so the
        // other can still be drained.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  // Also reaps a killed child, whose status stays -1 because it did not exit normally.
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

std::string Failure(const std::string& text) { return "      [失败] " + text + "\n"; }

TEST(Executable, HelpAndVersion) {
  Outcome help = RunExe({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kHeader + UsageText() + "\n");
  EXPECT_EQ(help.err, "");

  Outcome version = RunExe({"--Version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, kHeader + "velquist 1.2.1\n");
  EXPECT_EQ(version.err, "");
}

// An empty argument counts as a command word and is quoted as "" in the message.
TEST(Executable, UnknownCommands) {
  Outcome foo = RunExe({"foo"});
  EXPECT_EQ(foo.status, 1);
  EXPECT_EQ(foo.out, kHeader + Failure("未知命令 \"foo\"；使用 help 查看帮助"));
  EXPECT_EQ(foo.err, "");

  Outcome empty = RunExe({""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, kHeader + Failure("未知命令 \"\"；使用 help 查看帮助"));
}

// The message appears twice: the parser writes it with the option list to standard error, and main
// prints the returned error on standard output.
TEST(Executable, TestParseErrorEndsWithoutPause) {
  Outcome o = RunExe({"test", "--connections", "x"});
  const std::string message = "invalid value \"x\" for flag -connections: parse error";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, kHeader + Failure(message));  // no prompt
  EXPECT_EQ(o.err.rfind(message + "\nUsage of test:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("-no-pause"), std::string::npos);
}

// 9 is a valid whole number, so the parser stays silent and the command's own 1-8 check refuses
// it, after the prompt. With /dev/null as input, the prompt does not hold up the run.
TEST(Executable, TestConnectionRangeFailsAfterPrompt) {
  Outcome o = RunExe({"test", "--connections", "9"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            kHeader + "按回车键关闭窗口……\n" + Failure("并发测试连接数必须在 1-8 之间"));
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace velquist::cli
