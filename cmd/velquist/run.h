// The entry's dispatch: command words, the test command's options, the
// usage text, the version line and the closing pause.
#ifndef VELQUIST_CMD_VELQUIST_RUN_H_
#define VELQUIST_CMD_VELQUIST_RUN_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velquist/speedtest.h"
#include "internal/base/error.h"
#include "internal/ui/console.h"

#ifndef VELQUIST_DEFAULT_BASE_URL
#error "VELQUIST_DEFAULT_BASE_URL must be set by the build"
#endif

namespace velquist::cli {

inline constexpr const char* kVersion = "1.2.1";
// The default deployment site, a build setting.
inline constexpr const char* kDefaultBaseURL = VELQUIST_DEFAULT_BASE_URL;
inline constexpr int kDefaultConnections = 4;

using TextOut = std::function<void(std::string_view)>;
// Reads up to n bytes; returns the count, 0 at the end of input, -1 on error.
using TextIn = std::function<std::ptrdiff_t(char* buf, size_t n)>;
using TestCommand = std::function<Error(ui::Console&, const std::string& base_url,
                                        int connections,
                                        const std::vector<std::string>& extra_ips,
                                        const testHooks& hooks)>;
using GetCommand = std::function<Error(ui::Console&, const std::vector<std::string>& args)>;

// What the dispatch talks to besides the Console. ProcessEnv() gives the real
// streams and commands; tests replace pieces.
struct Env {
  TextOut out;  // standard output: usage text, version line, pause prompt
  TextOut err;  // standard error: the option parser's messages
  TextIn in;    // standard input: the pause
  TestCommand test;
  GetCommand get;
  // Puts a report file (-json FILE, -csv FILE) in place; none: writeReport's
  // file writer.
  std::function<Error(const std::string& path, std::string_view text)> save;
};
Env ProcessEnv();

// Dispatches on the first argument (the arguments after the program name).
// Returns the command's error; none for help and version. Does not print the
// error: the caller shows it as the failure line.
Error run(ui::Console& console, const std::vector<std::string>& args);
Error run(ui::Console& console, const std::vector<std::string>& args, const Env& env);

// How a command line wants the console: with "-json -" its outcome goes to
// standard output, so every console line goes to standard error; with
// -quiet only the summary box and the failure line are shown. Read from the
// options of test or get before the command runs (the header box comes
// first); anything else, or options that do not parse, asks for neither.
struct consoleMode {
  bool toStderr = false;
  bool quiet = false;
};
consoleMode ConsoleModeFor(const std::vector<std::string>& args);

// The usage text: 20 lines joined by line feeds, without a final one.
std::string UsageText();
// Writes the usage text and a line feed to standard output.
void printHelp();
void printHelp(const TextOut& out);

// Splits the user's list of extra addresses at ",", ";", "，", "\n" and "\r",
// trims white space around each piece and drops empty pieces. Nothing is
// validated: a space is not a separator.
std::vector<std::string> splitIPs(std::string_view text);

// Writes the prompt to standard output, then reads standard input through a
// 4,096-byte buffer until a line feed, the end of input or a read error.
void pause();
void pause(const TextOut& out, const TextIn& in);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_RUN_H_
