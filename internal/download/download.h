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
// An incomplete or unverified partial file is never moved to OUTPUT. While a
// download runs, OUTPUT.lock holds the output for it alone. When OUTPUT's
// name is too long to take these suffixes, the files beside it are named
// after its beginning and a hash of the whole name.
#ifndef VELQUIST_DOWNLOAD_DOWNLOAD_H_
#define VELQUIST_DOWNLOAD_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probe/edge_link.h"
#include "internal/probe/probe.h"

namespace velquist::download {

// One progress report.
struct Progress {
  int64_t Downloaded = 0;  // bytes of the file held so far, resumed ones included
  int64_t Total = 0;       // the file size
  double Speed = 0;        // bytes per second over this run's transfer
  std::string ActiveIP;    // edge that delivered the last bytes; "续传数据" first when chunked
  int64_t Bytes = 0;       // what ActiveIP delivered since the previous report
};

// Holds an output path exclusively for one download; released on
// destruction (the lock file removed). The system releases it too when the
// process ends in any way, so a killed download leaves no lock in force.
class OutputLock {
 public:
  ~OutputLock();
  OutputLock(OutputLock&& other) noexcept;
  OutputLock& operator=(OutputLock&& other) noexcept;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  friend std::pair<std::unique_ptr<OutputLock>, Error> LockOutput(const std::string& output);
  OutputLock(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void release();

  std::string path_;     // the lock file
  intptr_t handle_ = -1;
};

// Takes the lock of `output` without waiting. Error: "另一个下载正在写入此
// 输出文件：%s" when another download holds it, else "无法锁定输出文件
// %s：%w" with the system's reason.
std::pair<std::unique_ptr<OutputLock>, Error> LockOutput(const std::string& output);

// What the edges that vouch for the file agreed it begins with: the bytes
// their samples received.
struct Reference {
  std::string head;    // the file's first bytes (may be empty)
  bool whole = false;  // head is the whole file: its size is head.size()
};

// Edges that join a download while it runs: a caller still vouching for
// edges when the download begins adds each once it agrees. Thread-safe.
class EdgeFeed {
 public:
  struct edge {
    std::string ip;
    double speed = 0;  // its sample speed in bytes per second; 0: not known
  };
  // Adds an edge; an address already added or already in the download is
  // ignored by the download.
  void Add(std::string ip, double speed);
  // The edges added, from the `from`-th on.
  std::vector<edge> Since(size_t from) const;

 private:
  mutable std::mutex mu_;
  std::vector<edge> edges_;  // guarded by mu_
};

// What an answer for the file's first bytes said of the file.
struct FileInfo {
  int64_t Size = 0;
  std::string ETag;          // as received, quotes and weak prefix included; empty when none
  std::string LastModified;  // as received; empty when none
  bool Ranges = false;       // a range answer (206)
  std::string IP;            // the edge that answered
};

// What the answer of `ip` to a request for the file's first bytes (status
// and header fields) says of the file: a 206 with a valid Content-Range, a
// 200 with a Content-Length, or the 416 of an empty file ("bytes */0");
// nothing for any other answer, or one whose body is encoded.
std::optional<FileInfo> FileInfoFromAnswer(const std::string& ip, int status, const probe::HeaderMap& headers);

// A request for the file's bytes [First, End) that a caller started ahead
// on one edge's connection, behind that edge's sample: when the download's
// first range there is that one, it takes the request over, and its bytes
// follow the sample's without a round trip between.
struct Ahead {
  std::string IP;
  int64_t First = 0;
  int64_t End = 0;
  probe::linkConn Conn;  // the connection it is on
  probe::linkConn::Stream Stream = 0;
  probe::heldAnswer Answer;
};

// The range a download of the file `info` describes to `output` (a path as
// Check settled it) asks for first, when the first `held` bytes (the
// samples') are at hand and `workers` are asked for as Options::Workers;
// none when it would ask for no range (a file held whole, a server without
// ranges), or when an earlier run's resume state is there (what it asks for
// then depends on what that kept).
std::optional<std::pair<int64_t, int64_t>> FirstRange(const FileInfo& info, int64_t held, int workers,
                                                      const std::string& output);

// The request the download sends for [first, end) of the file `info`
// describes at `url`: what a caller asks for ahead must be that.
probe::Request AheadRequest(const std::string& url, const FileInfo& info, int64_t first, int64_t end);

struct Options {
  std::string URL;                      // absolute URL or a path beginning with '/'
  std::string Output;                   // empty: a name derived from the URL
  std::vector<std::string> Candidates;  // edge addresses, best first; at least one
  // Each candidate's sample speed in bytes per second, in the same order;
  // may be shorter or empty (0 or missing: not known). The chunked download
  // starts from these until it has measured the edges itself.
  std::vector<double> Speeds;
  int Workers = 0;                      // 0 automatic, 1..8, above 8 means 8
  std::string ExpectedSHA256;           // empty: none; compared trimmed, any letter case
  bool Force = false;                   // an existing output may be replaced
  // The output's lock when the caller already holds it; Run takes one itself
  // when absent.
  std::shared_ptr<OutputLock> Lock;
  // May be called from several threads at once, reports out of order.
  std::function<void(const download::Progress&)> Progress;
  // Called only from the thread that called Run.
  std::function<void(const std::string&)> Status;
  // When set, called from the thread that called Run once every byte is in
  // and hashed, before the output is put in place: an error ends Run with
  // that error and leaves the partial data where it is. It lets a caller
  // that started from edges it has not finished vouching for hold the file
  // back until it has.
  std::function<Error()> Confirm;
  // When set, the file must agree with it: a size that cannot hold it (or,
  // for a whole reference, any other size) is refused before any file is
  // made; resumed chunks that overlap it must equal it, else the download
  // starts over; and the finished file's first bytes must equal it before
  // the file is put in place. Its bytes are the file's first bytes: they are
  // written to it, not fetched again (a whole reference is the whole file).
  std::optional<Reference> Expect;
  // When set, edges added to it while the download runs join it: the
  // chunked download hands them work as their rates earn it, the
  // single-connection download fails over to them after the candidates.
  std::shared_ptr<EdgeFeed> Joining;
  // When set, what an edge answered before (the leading sample's answer):
  // no edge is asked for it again.
  std::optional<FileInfo> Known;
  // The edges' connections, which the caller's stages used before: the
  // download borrows them (kept ones first). None: links of its own.
  std::shared_ptr<probe::EdgeLinks> Links;
  // When set, its first range already asked for (FirstRange): taken over
  // when it matches, dropped otherwise. Shared, as Options are copied.
  std::shared_ptr<Ahead> Started;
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

// What Run's error wraps when the caller's context ended while it worked:
// "下载已中断", and in the error's own text after a "：" what became of the data.
const Error& ErrInterrupted();

// Checks what needs no traffic and settles opts->Output (the name derived
// from the URL when empty) and caps opts->Workers at 8, so a caller can
// refuse bad input before it sends anything: the URL, the worker count, the
// expected digest's form (empty, or 64 hexadecimal digits once trimmed), and
// the output path (a directory, a device, FIFO or socket ("输出路径不是普通
// 文件：%s", also with Force), or an existing file without Force, is
// refused; its directory must exist and take new files). The edge list is
// not looked at: Run checks it.
Error Check(Options* opts);

// Downloads opts.URL to opts.Output (or the derived name), after the checks
// of Check and one for the edge list. Before any request it holds the
// output's lock (taking it unless opts.Lock is set); after the metadata
// probe it refuses a size that opts.Expect rules out or that the output's
// file system has no room for, before any file is made. A finished file
// that does not begin with opts.Expect's head fails with "下载的文件开头与
// 抽样内容不一致" and leaves nothing to resume. A partial file or resume
// state of another user is never reused. On error the
// Outcome is empty; a failed chunked download keeps OUTPUT.part and its state
// file so that a later Run with the same URL and output resumes. After a
// digest mismatch the output stays in place and the error says so. When `ctx`
// ends, the workers stop and the error wraps ErrInterrupted(): a chunked
// download keeps its done chunks (the text says how much and that running the
// same command resumes), a single-connection download removes OUTPUT.part.
std::pair<Outcome, Error> Run(const Context& ctx, Options opts);

// Removes the partial file and resume state of `output` (an output path as
// settled by Check), for data its caller knows to be wrong; a missing file
// is no error.
Error DiscardPartial(const std::string& output);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_DOWNLOAD_H_
