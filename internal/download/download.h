// Downloading one file through a list of edge addresses.
//
// Run asks the edges, best first, for the file's size, validator and range
// support, then fetches it either over one connection at a time with
// fail-over, or in fixed-size chunks over several connections spread across
// the edges, resumable through a state file beside the output. The finished
// file is hashed with SHA-256 and, when a digest is expected, compared.
//
// Files beside the output: OUTPUT.part while it is being written, and for a
// chunked download OUTPUT.state.json (written through OUTPUT.state.json.tmp).
// An incomplete or unverified partial file is never moved to OUTPUT.
#ifndef VELQUIST_DOWNLOAD_DOWNLOAD_H_
#define VELQUIST_DOWNLOAD_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velquist::download {

// One progress report.
struct Progress {
  int64_t Downloaded = 0;  // bytes of the file held so far, resumed ones included
  int64_t Total = 0;       // the file size
  double Speed = 0;        // bytes per second over this run's transfer
  std::string ActiveIP;    // edge that delivered the last bytes; "续传数据" first when chunked
};

struct Options {
  std::string URL;                      // absolute URL or a path beginning with '/'
  std::string Output;                   // empty: a name derived from the URL
  std::vector<std::string> Candidates;  // edge addresses, best first; at least one
  int Workers = 0;                      // 0 automatic, 1..8, above 8 means 8
  std::string ExpectedSHA256;           // empty: none; compared trimmed, any letter case
  bool Force = false;                   // an existing output may be replaced
  // May be called from several threads at once, reports out of order.
  std::function<void(const download::Progress&)> Progress;
  // Called only from the thread that called Run.
  std::function<void(const std::string&)> Status;
};

struct Outcome {
  std::string Path;        // the output path as used
  int64_t Size = 0;        // bytes in the output
  ::velquist::Duration Duration{0};  // the download itself, without inspection or hashing
  std::string SHA256;      // digest of the output, lowercase hexadecimal
  bool Ranged = false;     // fetched in chunks
  int ResumedChunks = 0;   // chunks kept from an earlier run
  int Workers = 0;         // effective worker count (planned, also when not chunked)
  int64_t ChunkSize = 0;   // chunk size chosen (also when not chunked)
};

// Checks what needs no traffic and settles opts->Output (the name derived
// from the URL when empty) and caps opts->Workers at 8, so a caller can
// refuse bad input before it sends anything: the URL, the worker count, the
// expected digest's form (empty, or 64 hexadecimal digits once trimmed), and
// the output path (a directory, or an existing file without Force, is
// refused; its directory must exist and take new files). The edge list is
// not looked at: Run checks it.
Error Check(Options* opts);

// Downloads opts.URL to opts.Output (or the derived name), after the
// checks of Check and one for the edge list. On error the
// Outcome is empty; a failed chunked download keeps OUTPUT.part and its state
// file so that a later Run with the same URL and output resumes. After a
// digest mismatch the output stays in place and the error says so.
std::pair<Outcome, Error> Run(const Context& ctx, Options opts);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_DOWNLOAD_H_
