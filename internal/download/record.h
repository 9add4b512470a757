// The resume record of a chunked download as the download keeps it: a
// chunk is written down as done only once its bytes are on the device, with
// its checksum, and a record's done chunks are checked against the partial
// file before an earlier run's bytes are used again.
#ifndef VELQUIST_DOWNLOAD_RECORD_H_
#define VELQUIST_DOWNLOAD_RECORD_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

// The CRC-32C of the `length` bytes at `first` of `file`.
std::pair<uint32_t, Error> rangeCrc(fileHandle file, int64_t first, int64_t length);

// What checking a record's done chunks against the partial file found.
struct recordCheck {
  int mismatched = 0;  // their bytes do not give their checksum (or could not be read)
  int unsummed = 0;    // marked done without a checksum (an earlier version's record)
};
// Clears the done mark of every chunk of `st` that is not shown by its
// checksum to hold its bytes in `file`; done chunks left keep their sums.
recordCheck checkDoneChunks(fileHandle file, resumeState* st);

// Records chunks as done at `path`, `saved` being what the file holds now.
// A chunk told complete is written down at the next flush: the file's data
// is flushed to the device first, its checksum taken, then the record
// replaced. Flushes come at most every `every`; Finish flushes once more.
class doneRecord {
 public:
  doneRecord(std::string path, fileHandle file, resumeState saved, Duration every);
  ~doneRecord();  // Abandon
  doneRecord(const doneRecord&) = delete;
  doneRecord& operator=(const doneRecord&) = delete;

  // Starts the flushing thread; `failed` hears of the first failure.
  void Start(std::function<void(const Error&)> failed);
  // Chunk c is complete in the file.
  void Completed(size_t c);
  // Stops the thread and records every chunk told complete; the first
  // failure of the thread or of this last flush.
  Error Finish();
  // Stops the thread and records nothing more: the file is about to be
  // closed on an error.
  void Abandon();

 private:
  Error flush();
  void loop();

  const std::string path_;
  const fileHandle file_;
  const Duration every_;
  std::function<void(const Error&)> failed_;
  std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  std::vector<size_t> complete_;  // told complete, not yet recorded
  bool stop_ = false;
  Error err_;
  std::mutex flushMu_;  // one flush at a time; guards saved_
  resumeState saved_;
  std::thread thread_;
};

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_RECORD_H_
