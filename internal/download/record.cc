#include "internal/download/record.h"

#include <algorithm>

#include "internal/base/crc32c.h"
#include "internal/base/format.h"

namespace velquist::download {

std::pair<uint32_t, Error> rangeCrc(fileHandle file, int64_t first, int64_t length) {
  uint32_t crc = 0;
  Error err = scanAt(file, first, length, [&crc](int64_t, const char* data, size_t n) { crc = Crc32c(crc, data, n); });
  return {crc, err};
}

recordCheck checkDoneChunks(fileHandle file, resumeState* st) {
  recordCheck out;
  st->Sums.resize(st->Done.size());
  for (size_t k = 0; k < st->Done.size(); ++k) {
    if (!st->Done[k]) {
      st->Sums[k].clear();
      continue;
    }
    // Without a checksum nothing shows the bytes ever reached the device:
    // an earlier version marked chunks before flushing them.
    if (st->Sums[k].empty()) {
      ++out.unsummed;
      st->Done[k] = false;
      continue;
    }
    const int64_t first = static_cast<int64_t>(k) * st->ChunkSize;
    const int64_t length = std::min(st->ChunkSize, st->Size - first);
    auto [crc, err] = rangeCrc(file, first, length);
    if (err || chunkSum(crc) != st->Sums[k]) {
      ++out.mismatched;
      st->Done[k] = false;
      st->Sums[k].clear();
    }
  }
  return out;
}

doneRecord::doneRecord(std::string path, fileHandle file, resumeState saved, Duration every)
    : path_(std::move(path)), file_(file), every_(every), saved_(std::move(saved)) {
  saved_.Sums.resize(saved_.Done.size());
}

doneRecord::~doneRecord() { Abandon(); }

void doneRecord::Start(std::function<void(const Error&)> failed) {
  failed_ = std::move(failed);
  thread_ = std::thread([this] { loop(); });
}

void doneRecord::Completed(size_t c) {
  std::lock_guard<std::mutex> lock(mu_);
  complete_.push_back(c);
  wake_.notify_one();
}

Error doneRecord::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  Error last = flush();
  std::lock_guard<std::mutex> lock(mu_);
  return err_ ? err_ : last;
}

void doneRecord::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    complete_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  complete_.clear();
}

void doneRecord::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !complete_.empty(); });
    if (stop_) return;
    // Completions that come close together share one flush of the file.
    wake_.wait_for(lock, every_, [this] { return stop_; });
    if (stop_) return;
    lock.unlock();
    Error e = flush();
    lock.lock();
    if (e) {
      if (!err_) err_ = e;
      lock.unlock();
      if (failed_) failed_(e);
      return;
    }
  }
}

Error doneRecord::flush() {
  std::lock_guard<std::mutex> flushing(flushMu_);
  std::vector<size_t> chunks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chunks.swap(complete_);
  }
  if (chunks.empty()) return Error();
  // Only bytes on the device may be called done: marks written before the
  // data would, after a power cut, ship whatever the blocks then held.
  if (Error e = syncFile(file_)) return Errorf("写入临时文件失败：%w", e);
  for (size_t c : chunks) {
    const int64_t first = static_cast<int64_t>(c) * saved_.ChunkSize;
    auto [crc, err] = rangeCrc(file_, first, std::min(saved_.ChunkSize, saved_.Size - first));
    if (err) return Errorf("读取临时文件失败：%w", err);
    saved_.Done[c] = true;
    saved_.Sums[c] = chunkSum(crc);
  }
  if (Error e = saveState(path_, saved_)) return stateWriteError(e);
  return Error();
}

}  // namespace velquist::download
