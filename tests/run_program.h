// Runs a program to its end with pipes for its streams, for end-to-end tests.
#ifndef VELQUIST_TESTS_RUN_PROGRAM_H_
#define VELQUIST_TESTS_RUN_PROGRAM_H_

#include <chrono>
#include <string>
#include <vector>

namespace velquist {

struct RunResult {
  int exit_code = -1;
  std::string out, err;
  bool prompt_seen_while_running = false;
};

// Runs `exe` with `args` and extra environment ("NAME=value", taking
// precedence over the inherited one). With `answer_prompt`, stdin stays open
// until the pause prompt has been printed, and only then gets a line feed;
// otherwise stdin is empty. Killed after `limit`.
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool answer_prompt, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace velquist

#endif  // VELQUIST_TESTS_RUN_PROGRAM_H_
