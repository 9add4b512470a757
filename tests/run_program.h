// Runs a program to its end with pipes for its streams, for end-to-end tests.
#ifndef VELQUIST_TESTS_RUN_PROGRAM_H_
#define VELQUIST_TESTS_RUN_PROGRAM_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velquist {

// One read from the program's standard output: when it came (since the
// start) and the length of the output with it.
struct OutputPiece {
  std::chrono::steady_clock::duration at;
  size_t end = 0;
};

struct RunResult {
  int exit_code = -1;   // -1 when the program did not exit normally
  int term_signal = 0;  // the signal that ended it, if one did
  std::string out, err;
  std::vector<OutputPiece> out_pieces;
  bool prompt_seen_while_running = false;

  // When the output first held `text` (since the start); -1 s when never.
  std::chrono::steady_clock::duration FirstSeen(const std::string& text) const;
};

// Called while the program runs, after each read and at least once a second,
// with its process id and the standard output so far.
using RunWatch = std::function<void(int pid, const std::string& out)>;

// Runs `exe` with `args` and extra environment ("NAME=value", taking
// precedence over the inherited one). With `answer_prompt`, stdin stays open
// until the pause prompt has been printed, and only then gets a line feed;
// otherwise stdin is empty. Killed after `limit`.
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool answer_prompt, std::chrono::seconds limit = std::chrono::seconds(240));
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool answer_prompt, std::chrono::seconds limit, const RunWatch& watch);

}  // namespace velquist

#endif  // VELQUIST_TESTS_RUN_PROGRAM_H_
