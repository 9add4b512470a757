// What the files of package download share, and what its tests reach.
#ifndef VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_
#define VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "internal/download/download.h"
#include "internal/download/file.h"
#include "internal/download/plan.h"
#include "internal/probe/bulk.h"
#include "internal/probe/client.h"
#include "internal/probe/edge_link.h"

namespace velquist::download {

constexpr int kMaxWorkers = 8;
constexpr int64_t kMiB = 1048576;
// One copy buffer of this size per attempt.
constexpr size_t kCopyBufferSize = 256 * 1024;
// Written bytes are handed to the system's writeback in steps of this size.
constexpr int64_t kWritebackStep = 4 << 20;
// The ranged download flushes the file to the device each time this much
// more of it, counted from the start, is complete.
constexpr int64_t kSyncStep = 64 << 20;
// A body that delivers nothing for this long fails its attempt.
constexpr Duration kStallLimit = std::chrono::seconds(30);
// A body that delivers fewer than kLowSpeedBytes over kLowSpeedWindow fails
// its attempt too: a server sending a byte a second would otherwise hold it
// for days.
constexpr Duration kLowSpeedWindow = std::chrono::seconds(30);
constexpr int64_t kLowSpeedBytes = 1024;

// The time limits and pauses of one Run; tests shorten them.
struct limits {
  Duration inspect = std::chrono::seconds(20);        // metadata probe, per edge
  Duration chunkAttempt = std::chrono::seconds(90);   // one chunk request
  Duration retryPause = std::chrono::milliseconds(300);  // times (attempt + 1)
  Duration stall = kStallLimit;
  speedLimits speed;  // the chunked download's speed-aware distribution
  Duration takeoverPoll = std::chrono::milliseconds(50);  // an idle worker's look at the others
  Duration lowSpeedWindow = kLowSpeedWindow;
  int64_t lowSpeedBytes = kLowSpeedBytes;
};

// Run with other limits.
std::pair<Outcome, Error> runWithLimits(const Context& ctx, Options opts, const limits& lim);

// What the metadata probe learnt.
struct metadata {
  int64_t Size = 0;
  std::string ETag;      // as received, quotes and weak prefix included
  bool Ranges = false;   // the probe got 206
  int CandidateIdx = 0;  // edge that answered
  std::string LastModified;  // as received; empty when none
};

// The If-Range value for chunk requests: a strong ETag, otherwise nothing.
std::string ifRangeValue(const metadata& meta);

// An answer whose body is not the file's bytes as stored: any
// Content-Encoding other than identity. Error: "服务器返回了编码后的内容
// （Content-Encoding: %s）"; ok otherwise.
Error encodingError(const probe::HeaderMap& headers);

// An answer for another version of the file than the probe saw: its ETag or
// Last-Modified differs (a missing one differs from a present one).
Error versionError(const std::string& etag, const std::string& last_modified, const probe::HeaderMap& headers);

// Asks the edges in order for "bytes=0-0" (through their `links`, or
// connections of its own); the first useful answer (FileInfoFromAnswer)
// wins: a 206 with a valid Content-Range, a 200 with a Content-Length (0
// too), or a 416 for an empty file ("bytes */0", size 0).
// Error: "读取文件信息失败：%s" with one note per edge joined by "；", or the
// request-building error.
std::pair<metadata, Error> inspect(const Context& ctx, const std::string& url,
                                   const std::vector<std::string>& edges, const limits& lim,
                                   probe::EdgeLinks* links = nullptr);

// The total of a Content-Range value that is exactly "bytes first-last/total"
// with first <= last < total, each number all digits and within int64
// ("bytes 0-0/1234" gives 1234): always positive. Error: "无效
// Content-Range：%q".
std::pair<int64_t, Error> contentRangeTotal(const std::string& value);


// ---- the files of one output ----

// The longest file name, in bytes, that every supported file system takes.
constexpr size_t kMaxNameBytes = 255;
// The largest file a download takes on. Its chunk list, todo list and state
// file stay small at this size (a few million chunks at most).
constexpr int64_t kMaxFileSize = int64_t{1} << 46;

// The paths of the files beside an output.
struct sidePaths {
  std::string part;      // the data while it is being fetched
  std::string state;     // the resume record of a chunked download
  std::string stateTmp;  // state + ".tmp", where a new record is written first
  std::string lock;      // held while a download runs
};

// Each path is the output's path with a suffix, except when the output's
// name plus the longest suffix would be longer than kMaxNameBytes: then the
// name is cut (at a UTF-8 character boundary) and followed by "~" and eight
// hexadecimal digits of the SHA-256 of the whole name, so that two long
// names sharing a beginning do not share side files.
sidePaths sideFiles(const std::string& output);

// Refuses a claimed size larger than kMaxFileSize, or larger than the free
// space plus what this output's partial file already holds on the disk
// (`held`). Errors, sizes shown by describeBytes:
//   "服务器声明的文件大小为 %s，超出上限 %s"
//   "磁盘空间不足：%s 还需要 %s，所在文件系统只有 %s可用" (output, need, free)
Error checkClaimedSize(const std::string& output, int64_t size, int64_t free, int64_t held);

// "1099511627776 字节（1.0 TiB）".
std::string describeBytes(int64_t n);

// A bare file name from the URL's last path segment; "download.bin" when
// there is no usable one.
std::string outputName(const std::string& url);

// SHA-256 of a whole file, lowercase hexadecimal.
std::pair<std::string, Error> hashFile(const std::string& path);

// RateOver the time since `start`.
double speed(int64_t bytes, Clock::time_point start);

// An error wrapping ErrInterrupted(): "下载已中断：" and `what`.
Error interruptedError(const std::string& what);

void status(const Options& opts, const std::string& text);
void notify(const Options& opts, const Progress& p);

int effectiveWorkers(int workers, int64_t size);
int64_t selectChunkSize(int64_t size);
std::string formatSize(int64_t chunk_size);
// A byte count in MiB with two decimals ("12.50 MiB"); a chunked download
// is always larger than one chunk, so the unit suits every count it reports.
std::string formatMiB(int64_t bytes);

// ---- what the edges' samples vouched for (Options::Expect) ----

// Refuses a size the referenced file cannot have: another than the head's
// for a whole reference, a smaller one otherwise. Error: "文件大小与抽样内容
// 不符：服务器声明 %d 字节，抽样为 %d 字节%s" (the last part "（即完整文件）"
// for a whole reference); ok without a reference.
Error expectedSizeError(const Options& opts, int64_t size);
// The head the file must begin with; empty without a reference.
std::string_view expectedHead(const Options& opts);

// Compares bytes with the head as they pass, each piece given with its
// offset in the file; pieces may come in any order. A file all of whose
// bytes passed begins with the head unless `differs`.
struct headMatcher {
  std::string_view head;
  bool differs = false;
  void Update(int64_t offset, const char* data, size_t n);
};

// "下载的文件开头与抽样内容不一致": the finished file is not the one vouched for.
Error headMismatchError();

// The sink between a response body and the file: gathers what arrives into
// one buffer of kCopyBufferSize and writes it at the next offset whenever it
// is full and on flush. `received` gets the byte count of every piece as it
// arrives, before it is written: on a slow link the buffer takes many
// seconds to fill, and progress must not wait for it.
struct offsetWriter {
  fileHandle file;
  int64_t offset = 0;                    // where the next write goes
  std::function<void(int64_t)> received; // present
  sha256Hasher* hash = nullptr;          // when set, gets every byte written, in order
  headMatcher* head = nullptr;           // when set, gets every byte written
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kCopyBufferSize);
  size_t filled = 0;
  int64_t written = 0;                   // bytes in the file so far
  int64_t unsynced = -1;                 // start of the bytes not yet handed to writeback
  Error writeErr;                        // the write that failed, if one did
  // When set, asked before each arriving block is kept: how many of its n
  // bytes still belong here. Fewer ends the body there (`clipped`); what was
  // kept is still written.
  std::function<int64_t(int64_t)> admit;
  bool clipped = false;

  Error Add(const char* data, size_t n);
  Error Flush();
};

// A body on its way into the file through `w`: the sink (and the space of
// its own) its request is started with, and what became of it.
struct bodyInto {
  offsetWriter w;
  Error werr;  // the sink's last verdict
  std::function<Error(const char*, size_t)> Sink();
  std::function<std::pair<char*, size_t>()> Room();
  // Once the request ended with `rerr`: flushes what is buffered. Returns
  // the first write error as "写入临时文件失败：%w" (also left in
  // w.writeErr), else `rerr` (ErrBodyTooLong() when the body held more than
  // was asked); ok when `w` clipped the body.
  Error End(const Error& rerr);
};

// Puts the finished, closed partial file `part` at the output path once its
// digest (`*digest`, computed here when empty) is the expected one or none
// is expected. On a mismatch `*mismatch` is set and the error is
// "最终 SHA-256 不一致：得到 %s，预期 %s": an existing output is then kept and
// the new data stays at `part`, which the error names after "；"; without one
// the file goes to the output path all the same, for inspection. Other
// errors: reading the part, moving it.
Error placeOutput(const Options& opts, const std::string& part, std::string* digest, bool* mismatch);

// True for a weak entity tag (W/"...").
bool weakETag(const std::string& etag);

// The two download modes; `opts` has the settled Output and Workers.
std::pair<Outcome, Error> downloadSingle(const Context& ctx, const metadata& meta, const Options& opts,
                                         const limits& lim);
std::pair<Outcome, Error> downloadRanges(const Context& ctx, const metadata& meta, int64_t chunk_size,
                                         const Options& opts, const limits& lim);

// One chunk request: the bytes [offset, offset+length) of a file of `total`.
struct chunkRequest {
  std::string url;
  std::string ifRange;  // sent as If-Range when not empty
  int64_t offset = 0;
  int64_t length = 0;
  int64_t total = 0;
  Duration stall{0};
  // The validators the metadata probe saw: an answer with others is refused.
  std::string etag;
  std::string lastModified;
  // When set, asked for each arriving block how much of it to keep; see
  // offsetWriter::admit.
  std::function<int64_t(int64_t)> admit;
  Duration lowSpeedWindow{0};
  int64_t lowSpeedBytes = 0;
};

// What a chunk's error wraps when the partial file could not be written: no
// other edge can help with that.
const Error& ErrFileWrite();

// One chunk request on a connection, from its start to its end.
struct chunkFetch {
  chunkRequest c;
  bodyInto into;
  probe::linkConn::Stream stream = 0;
  Error headErr;  // the head's own verdict
};

// Starts one chunk request on `conn`, behind those in flight there: its
// body will be written at the chunk's offset, the byte count of each piece
// received reported to `progress` (which must stay valid, as must `file`,
// until it is finished or dropped).
std::unique_ptr<chunkFetch> startChunk(const Context& ctx, probe::linkConn& conn, const chunkRequest& c,
                                       fileHandle file, std::function<void(int64_t)> progress);
// Takes over a chunk request started ahead on `conn` (Options::Started),
// its answer held in `held`; finished as one startChunk made.
// `ctx` bounds it from now on.
std::unique_ptr<chunkFetch> adoptChunk(const Context& ctx, probe::linkConn& conn, probe::linkConn::Stream stream,
                                       probe::heldAnswer& held, const chunkRequest& c, fileHandle file,
                                       std::function<void(int64_t)> progress);
// The request a chunk request sends.
probe::Request rangeRequest(const chunkRequest& c);
// The chunk request the download would make for [first, end) of `meta`'s
// file at `url`, under `lim`.
chunkRequest chunkFor(const std::string& url, const metadata& meta, int64_t first, int64_t end, const limits& lim);

// Drives `conn` until the chunk request has ended. Returns the bytes
// written and: ok; a transport error; "期望 HTTP 206，实际为 %d"; "分片长度
// 不一致：%d/%d"; a Content-Range that is not exactly the requested range of
// `total`; ErrUnexpectedEOF(); or "服务器返回了超出分片范围的数据" when the body
// holds more than the chunk; encodingError's and versionError's errors; a
// failed write to the file as "写入临时文件失败：…", wrapping ErrFileWrite().
// When `admit` clipped the body, returns the bytes written and ok.
std::pair<int64_t, Error> finishChunk(probe::linkConn& conn, chunkFetch& f);
// Both at once.
std::pair<int64_t, Error> fetchChunk(const Context& ctx, probe::linkConn& conn, const chunkRequest& c,
                                     fileHandle file, const std::function<void(int64_t)>& progress);

// ---- resume state ----

struct resumeState {
  std::string URL;
  std::string ETag;
  int64_t Size = 0;
  int64_t ChunkSize = 0;
  std::vector<bool> Done;
  std::string LastModified;  // "last_modified", after "etag"; left out when empty
  // "sums", after "done": each done chunk's CRC-32C in 8 lowercase hex
  // digits, taken once its bytes were on the device; empty for the others.
  // Records of earlier versions have none.
  std::vector<std::string> Sums;
  bool operator==(const resumeState&) const = default;
};

// The checksum Sums holds for a chunk's bytes.
std::string chunkSum(uint32_t crc);

// The state file's text: fixed key order, two-space indent, one done entry
// per line, '<' '>' '&' escaped, a final line break; no "etag" when empty.
std::string encodeState(const resumeState& st);
// Decodes a state text. Unknown keys are ignored, missing ones left empty;
// a value of the wrong type, or text that is not JSON, is an error.
std::pair<resumeState, Error> decodeState(const std::string& text);
// The bound loadState applies when the caller has none of its own.
constexpr int64_t kMaxStateFile = kMiB;
// Reads the state file, refusing one larger than `max` bytes unread.
std::pair<resumeState, Error> loadState(const std::string& path, int64_t max = kMaxStateFile);
// A size no state file for `expected` (the same URL, validators, size and
// chunking, any done marks, any spacing a JSON writer might use) exceeds.
int64_t stateSizeLimit(const resumeState& expected);
// Writes path + ".tmp", then renames it over `path`.
Error saveState(const std::string& path, const resumeState& st);
// A failed save as the download reports it: "写入断点续传状态文件失败：…".
Error stateWriteError(const Error& e);
// The loaded record describes the same URL, ETag, size and chunking, and a
// validator identifies the version: a strong ETag, or else the same
// Last-Modified. Without one, chunks of an earlier run are never trusted.
bool compatible(const resumeState& loaded, const resumeState& expected);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_
