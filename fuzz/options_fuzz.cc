// The command line: the dispatch and the test command's option parser, with
// the commands themselves replaced. The input is the argument list, split at
// NUL bytes. Whole numbers that parse must print back to themselves.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velquist/flags.h"
#include "cmd/velquist/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquist;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  std::string sink;
  ui::Console console([&](std::string_view s) { sink += s; });
  cli::Env env;
  env.out = [&](std::string_view s) { sink += s; };
  env.err = [&](std::string_view s) { sink += s; };
  env.in = [](char*, size_t) -> std::ptrdiff_t { return 0; };
  env.test = [](ui::Console&, const std::string&, int, const std::vector<std::string>& ips, const cli::testHooks&) {
    for (const std::string& ip : ips) {
      if (ip.empty()) std::abort();
    }
    return Error();
  };
  env.get = [](ui::Console&, const std::vector<std::string>&) { return Error(); };
  // A -json or -csv among the inputs must not write files.
  env.save = [](const std::string&, std::string_view) { return Error(); };
  (void)cli::ConsoleModeFor(args);
  (void)cli::run(console, args, env);

  for (const std::string& a : args) {
    int v = 0;
    if (cli::ParseInt(a, &v).ok() && v != INT_MIN && v != INT_MAX) {
      int again = 0;
      if (!cli::ParseInt(std::to_string(v), &again).ok() || again != v) {
        std::fprintf(stderr, "%d does not read back\n", v);
        std::abort();
      }
    }
    bool b = false;
    (void)cli::ParseBool(a, &b);
  }
  return 0;
}
