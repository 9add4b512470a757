// The download command: candidates for the URL's host, a pre-screen against
// the target, range samples that must agree, then the download through the
// agreeing edges and a verification report.
#ifndef VELQUIST_CMD_VELQUIST_DOWNLOAD_H_
#define VELQUIST_CMD_VELQUIST_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/probe/probe.h"
#include "internal/ui/console.h"

namespace velquist::cli {

// `get [options] URL`: seven stages; returns the error that ends it. The
// parser's messages go to `err` (standard error when empty).
Error runDownload(ui::Console& console, const std::vector<std::string>& args);
Error runDownload(ui::Console& console, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& err);

// Marks every passing sample whose digest differs (letter case aside) from
// the one most passing samples share: HashOK cleared, Err set to
// "抽样内容与其他入口不一致". When several digests are shared by equally many,
// the earliest sample's is kept and true is returned: the edges disagree and
// nothing but the order decided.
bool markDigestMismatches(std::vector<probe::Result>& samples);

// One line per failed pre-screen result in the given order, "IP：reason", at
// most 8, then a line counting the rest.
std::vector<std::string> prescreenReasons(const std::vector<probe::Result>& sorted_health);

// The absolute, lexically cleaned form of `path` ("./x" and "a/../x" lose
// their "." and ".."); empty when it cannot be formed.
std::string absolutePath(const std::string& path);

// The addresses handed to the downloader: every good sample's, in the order
// given; without a good sample, every candidate's in collection order.
std::vector<std::string> edgeList(const std::vector<probe::Result>& sorted_samples,
                                  const std::vector<probe::Candidate>& candidates);

// A status callback that shows each text as a detail line unless it repeats
// the last one shown.
std::function<void(const std::string&)> statusLines(ui::Console& console);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_DOWNLOAD_H_
