// What the files of package download share, and what its tests reach.
#ifndef VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_
#define VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "internal/download/download.h"
#include "internal/download/file.h"
#include "internal/probe/client.h"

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
};

// Asks the edges in order for "bytes=0-0"; the first useful answer wins.
// Error: "读取文件信息失败：%s" with one note per edge joined by "；", or the
// request-building error.
std::pair<metadata, Error> inspect(const Context& ctx, const std::string& url,
                                   const std::vector<std::string>& edges, const limits& lim);

// The total of a Content-Range value ("bytes 0-0/1234" gives 1234). Error:
// "无效 Content-Range：%q".
std::pair<int64_t, Error> contentRangeTotal(const std::string& value);

// A single "bytes first-last/total" range; false for anything else.
bool parseContentRange(const std::string& value, int64_t* first, int64_t* last, int64_t* total);

// A bare file name from the URL's last path segment; "download.bin" when
// there is no usable one.
std::string outputName(const std::string& url);

// SHA-256 of a whole file, lowercase hexadecimal.
std::pair<std::string, Error> hashFile(const std::string& path);

// Bytes per second since `start`; 0 when no time has passed.
double speed(int64_t bytes, Clock::time_point start);

void status(const Options& opts, const std::string& text);
void notify(const Options& opts, const Progress& p);

int effectiveWorkers(int workers, int64_t size);
int64_t selectChunkSize(int64_t size);
std::string formatSize(int64_t chunk_size);

// The sink between a response body and the file: gathers what arrives into
// one buffer of kCopyBufferSize and writes it at the next offset whenever it
// is full and on flush, calling `wrote` with each write's byte count.
struct offsetWriter {
  fileHandle file;
  int64_t offset = 0;                    // where the next write goes
  std::function<void(int64_t)> wrote;    // present
  sha256Hasher* hash = nullptr;          // when set, gets every byte written, in order
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kCopyBufferSize);
  size_t filled = 0;
  int64_t written = 0;                   // bytes in the file so far
  int64_t unsynced = -1;                 // start of the bytes not yet handed to writeback

  Error Add(const char* data, size_t n);
  Error Flush();
};

// Streams `body`, at most `limit` bytes, into `w` and flushes it. Returns
// the first write error, else the body's (ErrBodyTooLong() when it held more
// than `limit`).
Error copyBody(probe::Body& body, offsetWriter& w, int64_t limit);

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
  Duration lowSpeedWindow{0};
  int64_t lowSpeedBytes = 0;
};

// Fetches one chunk and writes it at its offset, reporting each write's byte
// count to `progress`. Returns the bytes written and: ok; a transport error;
// "期望 HTTP 206，实际为 %d"; "分片长度不一致：%d/%d"; a Content-Range that is
// not exactly the requested range of `total`; ErrUnexpectedEOF(); or
// "服务器返回了超出分片范围的数据" when the body holds more than the chunk.
std::pair<int64_t, Error> fetchChunk(const Context& ctx, probe::Client& client, const chunkRequest& c,
                                     fileHandle file, const std::function<void(int64_t)>& progress);

// ---- resume state ----

struct resumeState {
  std::string URL;
  std::string ETag;
  int64_t Size = 0;
  int64_t ChunkSize = 0;
  std::vector<bool> Done;
  bool operator==(const resumeState&) const = default;
};

// The state file's text: fixed key order, two-space indent, one done entry
// per line, '<' '>' '&' escaped, a final line break; no "etag" when empty.
std::string encodeState(const resumeState& st);
// Decodes a state text. Unknown keys are ignored, missing ones left empty;
// a value of the wrong type, or text that is not JSON, is an error.
std::pair<resumeState, Error> decodeState(const std::string& text);
std::pair<resumeState, Error> loadState(const std::string& path);
// Writes path + ".tmp", then renames it over `path`.
Error saveState(const std::string& path, const resumeState& st);
// The loaded record describes the same URL, ETag, size and chunking.
bool compatible(const resumeState& loaded, const resumeState& expected);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_DOWNLOAD_INTERNAL_H_
