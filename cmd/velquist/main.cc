// velquist: finds the fastest CDN edge address for a site, and downloads
// through the best ones.
#include <curl/curl.h>

#include "cmd/velquist/interrupt.h"
#include "cmd/velquist/process_io.h"
#include "cmd/velquist/run.h"
#include "internal/ui/console.h"
#include "internal/ui/console_output.h"

int main(int argc, char** argv) {
  using namespace velquist;
  // Both before any thread exists: the network code relies on them. The
  // process's own set-up comes first, as it takes away what the TLS
  // library's would read.
  cli::InitProcess();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int status = 0;
  {
    const std::vector<std::string> args = cli::ProcessArgs(argc, argv);
    const cli::consoleMode mode = cli::ConsoleModeFor(args);
    ui::Console console(mode.toStderr ? ui::Sink(cli::WriteStderr) : ui::Sink(ui::WriteStdout));
    console.SetQuiet(mode.quiet);
    console.Header(cli::kVersion);
    Error err = cli::run(console, args);
    if (err) {
      // Quiet or not, a failure is the outcome.
      console.SetQuiet(false);
      console.Failure(err.message());
      status = cli::FailureExitStatus();
    }
  }
  curl_global_cleanup();
  return status;
}
