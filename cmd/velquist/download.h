// The download command: candidates for the URL's host, a pre-screen against
// the target, range samples that must agree, then the download through the
// agreeing edges and a verification report.
#ifndef VELQUIST_CMD_VELQUIST_DOWNLOAD_H_
#define VELQUIST_CMD_VELQUIST_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velquist/flags.h"
#include "cmd/velquist/sampling.h"
#include "internal/base/error.h"
#include "internal/download/download.h"
#include "internal/probe/probe.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// The options of get, defined on `fs`: the command and ConsoleModeFor read
// the same ones.
struct getFlags {
  std::string* output;
  int* connections;
  std::string* ips;
  std::string* sha256;
  bool* force;
  std::string* json;
  bool* quiet;
};
getFlags defineGetFlags(FlagSet& fs);

// `get [options] URL`: seven stages; returns the error that ends it. The
// parser's messages go to `err` (standard error when empty).
Error runDownload(ui::Console& console, const std::vector<std::string>& args);
Error runDownload(ui::Console& console, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& err);

// One line per failed pre-screen result in the given order, "IP：reason", at
// most 8, then a line counting the rest.
std::vector<std::string> prescreenReasons(const std::vector<probe::Result>& sorted_health);

// The absolute, lexically cleaned form of `path` ("./x" and "a/../x" lose
// their "." and ".."); empty when it cannot be formed.
std::string absolutePath(const std::string& path);

// The addresses handed to the downloader: every good sample's, in the order
// given (the samples that agree with the leading content).
std::vector<std::string> edgeList(const std::vector<probe::Result>& sorted_samples);

// Why a settled vote gives the download nothing to go by, or ok:
// "各入口的抽样内容互相矛盾，没有多数入口认可的内容，无法确认哪份文件正确" when
// the samples against the leader outnumber it; "没有入口给出完整的抽样内容，
// 无法核对文件内容" when no sample is complete.
Error noAgreement(const sampleVote& v);

// A status callback that shows each text as a detail line unless it repeats
// the last one shown.
std::function<void(const std::string&)> statusLines(ui::Console& console);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_DOWNLOAD_H_
