// The chunked download: fixed-size chunks handed out in order to a pool of
// workers, each chunk written at its own offset of one shared partial file,
// retried through the next edges, and recorded in the resume state once it
// is complete.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

constexpr const char* kResumedLabel = "续传数据";

// Everything the workers of one download share.
struct rangedRun {
  const Options* opts = nullptr;
  const limits* lim = nullptr;
  metadata meta;
  int64_t chunkSize = 0;
  std::string statePath;
  std::string ifRange;  // validator sent with every chunk request; may be empty
  fileHandle file;

  std::vector<int64_t> todo;        // chunks not done at the start, ascending
  std::atomic<size_t> next{0};      // index into todo of the next chunk to hand out
  std::mutex mu;                    // guards state and its file
  resumeState state;
  std::atomic<int64_t> bytesDone{0};
  int64_t resumedBytes = 0;
  Clock::time_point start;
  Context shared;

  std::mutex errMu;
  Error firstErr;  // the first fatal error; later ones are dropped

  // The digest follows the done marks in chunk order (under mu).
  std::condition_variable doneChanged;
  bool stopHashing = false;

  int64_t chunkLength(int64_t i) const { return std::min(chunkSize, meta.Size - i * chunkSize); }

  // The next chunk to fetch, or -1 when none is left or the download is ending.
  int64_t take() {
    if (shared.Done()) return -1;
    size_t i = next.fetch_add(1);
    return i < todo.size() ? todo[i] : -1;
  }

  void fail(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(errMu);
      if (!firstErr) firstErr = err;
    }
    shared.Cancel();
  }
};

void worker(rangedRun& run) {
  const Options& opts = *run.opts;
  const size_t n = opts.Candidates.size();
  const int attempts = std::max(2 * static_cast<int>(n), 2);
  std::map<std::string, std::unique_ptr<probe::Client>> clients;
  // However the worker ends, its connections are not left open.
  struct closeIdle {
    std::map<std::string, std::unique_ptr<probe::Client>>& clients;
    ~closeIdle() {
      for (auto& [ip, c] : clients) {
        if (c) c->CloseIdleConnections();
      }
    }
  } close_idle{clients};

  for (int64_t p = run.take(); p >= 0; p = run.take()) {
    const int64_t offset = p * run.chunkSize;
    const int64_t length = run.chunkLength(p);
    Error last;
    bool done = false;
    for (int d = 0; d < attempts && !done; ++d) {
      const std::string& ip = opts.Candidates[static_cast<size_t>(p + d) % n];
      std::unique_ptr<probe::Client>& client = clients[ip];
      if (!client) {
        auto [c, cerr] = probe::NewClient(opts.URL, ip, Duration::zero());
        if (cerr) {
          last = cerr;
          continue;
        }
        client = std::move(c);
      }
      Context attempt = WithTimeout(run.shared, run.lim->chunkAttempt);
      auto progress = [&run, &opts, &ip](int64_t k) {
        int64_t total = run.bytesDone.fetch_add(k) + k;
        notify(opts, Progress{total, run.meta.Size, speed(total - run.resumedBytes, run.start), ip});
      };
      auto [got, ferr] = fetchChunk(attempt, *client, chunkRequest{opts.URL, run.ifRange, offset, length,
                                                                   run.meta.Size, run.lim->stall,
                                                                   run.lim->lowSpeedWindow, run.lim->lowSpeedBytes},
                                    run.file, progress);
      attempt.Cancel();
      if (ferr) {
        if (got > 0) run.bytesDone.fetch_sub(got);
        last = Errorf("分片 %d 通过 %s 下载失败: %w", p + 1, ip, ferr);
        // An attempt aborted because the download is ending is not reported.
        if (run.shared.WaitFor((d + 1) * run.lim->retryPause)) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(run.mu);
        run.state.Done[static_cast<size_t>(p)] = true;
        last = saveState(run.statePath, run.state);
      }
      run.doneChanged.notify_all();
      done = !last;
      if (last) break;
    }
    if (!done) {
      run.fail(last);
      break;
    }
  }
}

// Hashes the partial file chunk by chunk, in order, each chunk once it and
// every chunk before it are done, so the digest is ready when the last chunk
// is: the finished file need not be read once more. Reads back what the
// workers wrote (from the page cache, in practice). Ends early, leaving `err`
// or nothing in `digest`, when stopped or when a read fails. Along the way it
// flushes the file to the device every kSyncStep bytes, leaving the first
// failure in `sync_err`.
void hashInOrder(rangedRun& run, std::string* digest, Error* err, Error* sync_err) {
  sha256Hasher hash;
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  const size_t count = run.state.Done.size();
  int64_t unsynced = 0;
  for (size_t k = 0; k < count; ++k) {
    {
      std::unique_lock<std::mutex> lock(run.mu);
      run.doneChanged.wait(lock, [&] { return run.state.Done[k] || run.stopHashing; });
      if (!run.state.Done[k]) return;
    }
    const int64_t first = static_cast<int64_t>(k) * run.chunkSize;
    const int64_t end = first + run.chunkLength(static_cast<int64_t>(k));
    for (int64_t off = first; off < end;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(kCopyBufferSize, end - off));
      if (Error e = readAt(run.file, buf.get(), n, off)) {
        *err = e;
        return;
      }
      hash.Update(buf.get(), n);
      off += static_cast<int64_t>(n);
    }
    // The final flush would otherwise wait for the whole file at once, after
    // the last byte has arrived; flushing as the file fills hides that wait
    // behind the download. A failure here fails the download as the final
    // flush would (a later flush may no longer report it).
    if (end - unsynced >= kSyncStep && !*sync_err) {
      *sync_err = syncFile(run.file);
      unsynced = end;
    }
  }
  *digest = hash.HexDigest();
}

}  // namespace

std::pair<int64_t, Error> fetchChunk(const Context& ctx, probe::Client& client, const chunkRequest& c,
                                     fileHandle file, const std::function<void(int64_t)>& progress) {
  probe::Request req;
  req.url = c.url;
  const int64_t last = c.offset + c.length - 1;
  req.headers = {{"Range", Sprintf("bytes=%d-%d", c.offset, last)}, {"Accept-Encoding", "identity"}};
  if (!c.ifRange.empty()) req.headers.emplace_back("If-Range", c.ifRange);
  req.stall_limit = c.stall;
  req.low_speed_window = c.lowSpeedWindow;
  req.low_speed_bytes = c.lowSpeedBytes;
  auto [resp, err] = client.Do(ctx, req);
  if (err) return {0, err};
  if (resp.StatusCode != 206) return {0, Errorf("期望 HTTP 206，实际为 %d", resp.StatusCode)};
  if (resp.ContentLength >= 0 && resp.ContentLength != c.length) {
    return {0, Errorf("分片长度不一致：%d/%d", resp.ContentLength, c.length)};
  }
  // Bytes of another range, or of a file of another size, must never land
  // at this chunk's offset.
  std::string range = probe::HeaderGet(resp.Headers, "Content-Range");
  int64_t first = 0, end = 0, total = 0;
  if (!parseContentRange(range, &first, &end, &total) || first != c.offset || end != last || total != c.total) {
    return {0, Errorf("分片范围不一致：请求 bytes %d-%d/%d，响应 Content-Range %q", c.offset, last, c.total, range)};
  }

  // Straight from the network into the chunk's place in the file.
  offsetWriter w{file, c.offset, [&progress](int64_t n) {
                   if (n > 0) progress(n);
                 }};
  Error copy_err = copyBody(resp.body, w, c.length);
  if (copy_err.Is(probe::ErrBodyTooLong())) return {w.written, Error::New("服务器返回了超出分片范围的数据")};
  if (copy_err) return {w.written, copy_err};
  if (w.written < c.length) return {w.written, ErrUnexpectedEOF()};
  return {w.written, Error()};
}

std::pair<Outcome, Error> downloadRanges(const Context& ctx, const metadata& meta, int64_t chunk_size,
                                         const Options& opts, const limits& lim) {
  const std::string part = opts.Output + ".part";
  rangedRun run;
  run.opts = &opts;
  run.lim = &lim;
  run.meta = meta;
  run.chunkSize = chunk_size;
  run.statePath = opts.Output + ".state.json";
  // A weak validator cannot be used in If-Range: a server would answer every
  // chunk with the whole file.
  run.ifRange = weakETag(meta.ETag) ? "" : meta.ETag;

  const int64_t count = (meta.Size + chunk_size - 1) / chunk_size;
  resumeState expected{opts.URL, meta.ETag, meta.Size, chunk_size, std::vector<bool>(static_cast<size_t>(count))};
  // Done marks describe bytes in the partial file: without that file, as
  // long as the whole download, they describe nothing.
  const bool part_intact = regularFileSize(part) == meta.Size;
  auto [loaded, lerr] = loadState(run.statePath);
  run.state = !lerr && part_intact && compatible(loaded, expected) ? loaded : expected;

  auto [file, oerr] = openReadWrite(part, false, 0644);
  if (oerr) return {Outcome{}, oerr};
  run.file = file;
  auto closeOnError = [&run](Error e) {
    (void)closeFile(&run.file);
    return std::pair<Outcome, Error>{Outcome{}, e};
  };
  if (Error e = setLength(run.file, meta.Size)) return closeOnError(e);
  if (Error e = saveState(run.statePath, run.state)) return closeOnError(e);

  int resumed = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (run.state.Done[static_cast<size_t>(i)]) {
      ++resumed;
      run.resumedBytes += run.chunkLength(i);
    } else {
      run.todo.push_back(i);
    }
  }
  run.bytesDone = run.resumedBytes;
  run.start = Clock::now();
  notify(opts, Progress{run.resumedBytes, meta.Size, 0, kResumedLabel});

  run.shared = WithCancel(ctx);
  std::string digest;
  Error hash_err, sync_err;
  std::thread hasher([&run, &digest, &hash_err, &sync_err] { hashInOrder(run, &digest, &hash_err, &sync_err); });
  {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(opts.Workers));
    for (int w = 0; w < opts.Workers; ++w) workers.emplace_back([&run] { worker(run); });
    for (auto& t : workers) t.join();
  }
  run.shared.Cancel();
  // With every chunk done the hasher finishes its work; otherwise it stops.
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.stopHashing = true;
  }
  run.doneChanged.notify_all();
  hasher.join();

  if (run.firstErr) return closeOnError(run.firstErr);
  // Workers also stop, without an error of their own, when the caller's
  // context ends: the partial file is then incomplete and stays a partial.
  if (std::find(run.state.Done.begin(), run.state.Done.end(), false) != run.state.Done.end()) {
    return closeOnError(ctx.Err() ? ctx.Err() : ErrCanceled());
  }
  if (sync_err) return closeOnError(sync_err);
  if (Error e = syncFile(run.file)) return closeOnError(e);
  if (Error e = closeFile(&run.file)) return {Outcome{}, e};
  if (opts.Force) (void)removeFile(opts.Output);
  if (Error e = renameReplace(part, opts.Output)) return {Outcome{}, e};
  (void)removeFile(run.statePath);

  Outcome out;
  out.Path = opts.Output;
  out.Size = meta.Size;
  out.Ranged = true;
  out.ResumedChunks = resumed;
  // A read error only costs the early digest: the file is hashed afterwards.
  if (!hash_err) out.SHA256 = digest;
  return {out, Error()};
}

}  // namespace velquist::download
