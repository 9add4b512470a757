// velquist: finds the fastest CDN edge address for a site, and downloads
// through the best ones.
#include <curl/curl.h>

#include "cmd/velquist/interrupt.h"
#include "cmd/velquist/process_io.h"
#include "cmd/velquist/run.h"
#include "internal/ui/console.h"

int main(int argc, char** argv) {
  using namespace velquist;
  // Both before any thread exists: the network code relies on them.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  cli::InitProcess();

  int status = 0;
  {
    ui::Console console;
    console.Header(cli::kVersion);
    Error err = cli::run(console, cli::ProcessArgs(argc, argv));
    if (err) {
      console.Failure(err.message());
      status = cli::FailureExitStatus();
    }
  }
  curl_global_cleanup();
  return status;
}
