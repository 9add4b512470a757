// The chunked download: fixed-size chunks handed out in order to a pool of
// workers, each chunk written at its own offset of one shared partial file,
// retried through the next edges, and recorded in the resume state once it
// is complete. Which edge a chunk goes to follows the edges' speeds (see
// plan.h); once no chunk is left to hand out, idle workers take over the
// tails of the ranges still in flight, so a chunk may come in as several
// pieces, from several edges.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/url.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"
#include "internal/download/inflight.h"
#include "internal/download/record.h"

namespace velquist::download {

namespace {

constexpr const char* kResumedLabel = "续传数据";
// How long the record waits after a chunk is complete for others to share
// its flush of the file (a flush waits for the device; the workers go on
// meanwhile, and chunks complete during one share the next).
constexpr Duration kRecordEvery = std::chrono::milliseconds(50);

// Everything the workers of one download share.
struct rangedRun {
  const Options* opts = nullptr;
  const limits* lim = nullptr;
  metadata meta;
  int64_t chunkSize = 0;
  std::string statePath;
  std::string ifRange;  // validator sent with every chunk request; may be empty
  fileHandle file;

  // What is to be fetched, in file order: each chunk not done at the start,
  // from where the samples' bytes end, and in parts when there are fewer
  // chunks than workers, so that every worker has work from the start.
  std::vector<piece> todo;
  std::atomic<size_t> next{0};      // index into todo of the next piece to hand out
  std::mutex mu;                    // guards state
  resumeState state;                // in memory: Done marks every chunk complete in the file
  std::unique_ptr<doneRecord> record;  // what of it is written down, and when
  std::atomic<int64_t> bytesDone{0};
  // Orders the reports, so that the bytes shown never fall back while they
  // are kept: a report taken from the counter cannot overtake a later one.
  std::mutex progressMu;
  int64_t resumedBytes = 0;
  Clock::time_point start;
  Context shared;

  std::mutex errMu;
  Error firstErr;  // the first fatal error; later ones are dropped

  // The digest follows the done marks in chunk order (under mu).
  std::condition_variable doneChanged;
  bool stopHashing = false;
  std::vector<int64_t> pending;  // under mu: bytes of each chunk not yet in the file

  std::unique_ptr<rangeTable> table;

  // The first range, asked for ahead by the caller (Options::Started) when
  // it is the first piece: the worker that takes that piece takes it over.
  std::mutex startedMu;
  std::shared_ptr<Ahead> started;  // guarded by startedMu
  size_t startedEdge = 0;
  std::shared_ptr<Ahead> claimStarted() {
    std::lock_guard<std::mutex> lock(startedMu);
    return std::move(started);
  }

  int64_t chunkLength(int64_t i) const { return std::min(chunkSize, meta.Size - i * chunkSize); }
  // The k-th piece to hand out, its first attempt through `edge`.
  piece todoPiece(int64_t k, size_t edge) const {
    piece pc = todo[static_cast<size_t>(k)];
    pc.edge = edge;
    return pc;
  }

  // Whether pieces are left that no worker has taken yet.
  bool fresh() const { return next.load() < todo.size(); }

  // The index of the next piece to fetch (its turn among the edges), or -1
  // when none is left or the download is ending.
  int64_t take() {
    if (shared.Done()) return -1;
    size_t i = next.fetch_add(1);
    return i < todo.size() ? static_cast<int64_t>(i) : -1;
  }

  void fail(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(errMu);
      if (!firstErr) firstErr = err;
    }
    shared.Cancel();
    table->wake();
  }

  // `n` more bytes of chunk c are in the file. Once all of them are, the
  // chunk is marked done, and the record writes it down once it is flushed.
  Error complete(int64_t c, int64_t n) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      int64_t& left = pending[static_cast<size_t>(c)];
      left -= n;
      if (left == 0) {
        done = true;
        state.Done[static_cast<size_t>(c)] = true;
      }
    }
    if (done) {
      record->Completed(static_cast<size_t>(c));
      doneChanged.notify_all();
    }
    return Error();
  }
};

// The worker's connection to each edge it has used, borrowed from the
// edge's link for the worker's life (a sample's connection, when the edge
// kept one idle) and given back at its end.
struct workerConns {
  probe::EdgeLinks* links = nullptr;
  std::map<std::string, probe::linkConn> byEdge;
  probe::linkConn& get(const std::string& ip) {
    probe::linkConn& c = byEdge[ip];
    if (!c) c = links->For(ip)->Take();
    return c;
  }
  // Takes `conn` (a caller's, with a request on it) as the one to `ip`.
  void adopt(const std::string& ip, probe::linkConn conn) { byEdge[ip] = std::move(conn); }
  // The connection to `ip` goes back to its link (kept there when it can
  // take another request).
  void giveBack(const std::string& ip) {
    auto it = byEdge.find(ip);
    if (it != byEdge.end() && it->second.Pending() == 0) byEdge.erase(it);
  }
};

// One attempt at a piece through one edge, from its request to its end.
struct attemptRun {
  piece pc;
  size_t edge = 0;
  std::string ip;
  Context ctx;
  std::shared_ptr<inflight> flight;
  // Bytes are counted as they arrive, before they are written; what the
  // attempt does not keep is taken back when it ends.
  int64_t counted = 0;
  probe::linkConn* conn = nullptr;
  std::unique_ptr<chunkFetch> fetch;
};

// What one worker holds: a connection per edge it has used, and the next
// piece it has already taken, its request perhaps already out behind the
// current one's.
struct workerState {
  rangedRun& run;
  workerConns conns;
  const attemptRun* current = nullptr;
  size_t lastEdge = SIZE_MAX;              // its home: where its last attempt went
  std::unique_ptr<attemptRun> ahead;   // asked for on the current one's connection
  std::optional<piece> aheadPiece;     // taken, for another edge: fetched after the current one

  // Its attempts go to `edge` from now on. The connection to the home it
  // leaves goes back to its link, kept for whichever worker moves there.
  void moveHome(size_t edge) {
    if (edge == lastEdge) return;
    if (lastEdge != SIZE_MAX && !ahead) conns.giveBack(run.table->ip(lastEdge));
    run.table->rehome(lastEdge, edge);
    lastEdge = edge;
  }
  ~workerState() { run.table->rehome(lastEdge, SIZE_MAX); }
};

void lookAhead(workerState& ws, const attemptRun& cur);

// Starts an attempt at `pc` through `edge`: registered with the others at
// once, or, `ahead` of the attempt in flight on the connection, only when
// that one has ended. With `started`, the request the caller asked for ahead
// on that edge's connection is taken over instead.
std::unique_ptr<attemptRun> startAttempt(workerState& ws, const piece& pc, size_t edge, bool ahead,
                                         std::shared_ptr<Ahead> started = nullptr) {
  rangedRun& run = ws.run;
  const Options& opts = *run.opts;
  auto a = std::make_unique<attemptRun>();
  attemptRun* at = a.get();
  a->pc = pc;
  a->edge = edge;
  a->ip = run.table->ip(edge);
  a->ctx = WithTimeout(run.shared, run.lim->chunkAttempt);
  a->flight = ahead ? run.table->prepare(pc, edge, a->ctx) : run.table->open(pc, edge, a->ctx);
  if (started) ws.conns.adopt(a->ip, std::move(started->Conn));
  a->conn = &ws.conns.get(a->ip);
  chunkRequest req = chunkFor(opts.URL, run.meta, pc.first, pc.end, *run.lim);
  workerState* w = &ws;
  req.admit = [w, at](int64_t k) {
    w->run.table->judge(w->run.fresh());
    if (w->current == at) lookAhead(*w, *at);
    return at->flight->admit(k);
  };
  auto progress = [&run, &opts, at](int64_t k) {
    at->counted += k;
    std::lock_guard<std::mutex> lock(run.progressMu);
    int64_t total = run.bytesDone.fetch_add(k) + k;
    notify(opts, Progress{total, run.meta.Size, speed(total - run.resumedBytes, run.start), at->ip, k});
  };
  a->fetch = started ? adoptChunk(a->ctx, *a->conn, started->Stream, started->Answer, req, run.file, progress)
                     : startChunk(a->ctx, *a->conn, req, run.file, progress);
  return a;
}

// Takes the worker's next piece while the current attempt still comes, once
// it is near enough its end (askAhead): on the same edge, its request goes
// out behind the current one's on the same connection.
void lookAhead(workerState& ws, const attemptRun& cur) {
  rangedRun& run = ws.run;
  if (ws.ahead || ws.aheadPiece || !run.fresh()) return;
  const double rate = std::max(cur.flight->rate(), run.table->rate(cur.edge));
  const Duration rtt = cur.conn->RoundTrip();
  if (!askAhead(cur.flight->left(), rate, rtt, run.lim->speed)) return;
  const int64_t p = run.take();
  if (p < 0) return;
  run.table->own();
  const size_t edge = run.table->firstEdge(p, cur.edge);
  const piece pc = run.todoPiece(p, edge);
  if (edge == cur.edge) {
    ws.ahead = startAttempt(ws, pc, edge, true);
  } else {
    ws.aheadPiece = pc;
  }
}

// The piece taken ahead goes back to be taken by whoever is free first (the
// current attempt did not end well, so its connection may not be the place
// for it).
void dropAhead(workerState& ws) {
  rangedRun& run = ws.run;
  if (ws.ahead) {
    attemptRun& a = *ws.ahead;
    a.conn->Drop(a.fetch->stream);
    a.ctx.Cancel();
    if (a.counted > 0) run.bytesDone.fetch_sub(a.counted);
    piece pc = a.pc;
    // Bytes of it may be in the file already (they came interleaved with
    // the current answer's); asked for again, they are simply written again.
    run.table->giveBack(pc);
    run.table->disown();
    ws.ahead.reset();
  }
  if (ws.aheadPiece) {
    run.table->giveBack(*ws.aheadPiece);
    run.table->disown();
    ws.aheadPiece.reset();
  }
}

// Fetches one piece: through its edge first (or through the attempt
// `started` ahead for it), and after each failure through the next edge in
// the list, with a growing pause; an attempt abandoned as slow keeps what it
// wrote and its rest goes at once to a faster edge. A connection moved to
// another edge while new chunks are left gives the rest back and leaves in
// `then` the new chunk it takes there (its worker owns it now). False when
// the worker must end: the piece failed every attempt (reported as the
// download's error) or the download is ending.
bool fetchPiece(workerState& ws, piece pc, std::unique_ptr<attemptRun> started, std::optional<piece>* then) {
  rangedRun& run = ws.run;
  const Options& opts = *run.opts;
  // Edges that join later are tried after those there now.
  const size_t n = run.table->count();
  const int attempts = std::max(2 * static_cast<int>(n), 2);
  const size_t first_edge = pc.edge;
  Error last;
  for (int d = 0; d < attempts;) {
    const size_t edge = pc.edge;
    const std::string ip = run.table->ip(edge);
    // An address that is none fails every attempt through it, at once.
    if (auto [target, terr] = probe::parsePinTarget(opts.URL, ip); terr) {
      last = terr;
      pc.edge = (first_edge + static_cast<size_t>(++d)) % n;
      continue;
    }
    std::unique_ptr<attemptRun> a = started ? std::move(started) : startAttempt(ws, pc, edge, false);
    ws.current = a.get();
    ws.moveHome(edge);
    auto [got, ferr] = finishChunk(*a->conn, *a->fetch);
    ws.current = nullptr;
    a->ctx.Cancel();
    const rangeTable::closed c = run.table->close(a->flight, got, !ferr);
    pc.end = c.end;
    pc.moved = false;
    const int64_t kept = c.whole ? pc.end - pc.first : c.abandoned ? got : 0;
    if (a->counted > kept) run.bytesDone.fetch_sub(a->counted - kept);
    if (c.whole) {
      if (Error e = run.complete(pc.chunk, pc.end - pc.first)) {
        run.fail(e);
        return false;
      }
      return true;
    }
    dropAhead(ws);
    // An attempt aborted because the download is ending is not reported.
    if (run.shared.Done()) return false;
    if (c.abandoned) {
      if (got > 0) {
        if (Error e = run.complete(pc.chunk, got)) {
          run.fail(e);
          return false;
        }
        pc.first += got;
        // Its last byte came in just as it was abandoned.
        if (pc.first == pc.end) return true;
      }
      pc.retaken = true;
      if (c.moveTo != SIZE_MAX) {
        // A new chunk at the edge it moves to can still be split at the
        // end; the rest of this one cannot, so it goes to a fast edge.
        if (const int64_t p = run.take(); p >= 0) {
          run.table->giveBack(pc);
          piece moved = run.todoPiece(p, c.moveTo);
          moved.moved = true;
          *then = moved;
          return true;
        }
        pc.edge = c.moveTo;
      } else {
        pc.edge = run.table->fasterEdge(edge, ws.lastEdge);
      }
      continue;
    }
    // A file that cannot be written fails the same way through every edge.
    if (ferr.Is(ErrFileWrite())) {
      run.fail(ferr);
      return false;
    }
    last = Errorf("分片 %d 通过 %s 下载失败: %w", pc.chunk + 1, ip, ferr ? ferr : ErrUnexpectedEOF());
    if (run.shared.WaitFor((d + 1) * run.lim->retryPause)) return false;
    pc.retaken = true;
    pc.edge = (first_edge + static_cast<size_t>(++d)) % n;
  }
  run.fail(last);
  return false;
}

// With nothing left to hand out: waits for a range worth splitting and takes
// its tail. False once there is none and no worker holds a piece any more,
// or the download is ending.
bool takeOverTail(rangedRun& run, piece* pc, size_t prefer) {
  while (!run.shared.Done()) {
    if (run.table->takeBack(pc, prefer) || run.table->takeOver(pc, prefer)) return true;
    if (!run.table->waitForWork(run.lim->takeoverPoll)) return false;
  }
  return false;
}

void worker(rangedRun& run) {
  workerState ws{run, workerConns{run.opts->Links.get()}};
  std::optional<piece> then;
  for (;;) {
    piece pc;
    std::unique_ptr<attemptRun> started;
    if (then) {
      pc = *then;
      then.reset();
    } else if (ws.ahead) {
      // Asked for while the last one came: its answer is next on the
      // connection, and now it counts among those in flight.
      started = std::move(ws.ahead);
      pc = started->pc;
      run.table->promote(started->flight);
    } else if (ws.aheadPiece) {
      pc = *ws.aheadPiece;
      ws.aheadPiece.reset();
    } else if (run.table->takeBack(&pc, ws.lastEdge)) {
      // Owned by the queue until now.
    } else if (const int64_t p = run.take(); p >= 0) {
      pc = run.todoPiece(p, run.table->firstEdge(p, ws.lastEdge));
      run.table->own();
      // The first range, asked for ahead on the leading sample's connection.
      if (std::shared_ptr<Ahead> s = p == 0 ? run.claimStarted() : nullptr) {
        pc.edge = run.startedEdge;
        started = startAttempt(ws, pc, pc.edge, false, std::move(s));
      }
    } else if (!takeOverTail(run, &pc, ws.lastEdge)) {
      return;
    }
    const bool go_on = fetchPiece(ws, pc, std::move(started), &then);
    // A worker that moved on to a new chunk owns it instead.
    if (!then) run.table->disown();
    if (!go_on) {
      dropAhead(ws);
      return;
    }
  }
}

// Splits the largest pieces in halves, each at least `min_split`, until
// there are `count`: with fewer chunks than workers, some would sit idle
// until the tail, and with hardly more, each would soon have nothing left
// to ask for ahead.
void splitForWorkers(std::vector<piece>* todo, int count, int64_t min_split) {
  while (static_cast<int>(todo->size()) < count) {
    auto largest = std::max_element(todo->begin(), todo->end(), [](const piece& a, const piece& b) {
      return a.end - a.first < b.end - b.first;
    });
    if (largest == todo->end() || largest->end - largest->first < 2 * min_split) return;
    piece second = *largest;
    largest->end = largest->first + (largest->end - largest->first) / 2;
    second.first = largest->end;
    todo->insert(largest + 1, second);
  }
}

// What a download of `size` in chunks of `chunk` asks for, in file order:
// each chunk not `done`, from where the first `held` bytes end, cut for
// `count` ranges (splitForWorkers).
std::vector<piece> layoutTodo(int64_t size, int64_t chunk, const std::vector<bool>& done, int64_t held, int count,
                              int64_t min_split) {
  std::vector<piece> todo;
  for (int64_t i = 0; i * chunk < size; ++i) {
    if (static_cast<size_t>(i) < done.size() && done[static_cast<size_t>(i)]) continue;
    const int64_t end = std::min(size, (i + 1) * chunk);
    const int64_t first = std::max(i * chunk, std::min(held, end));
    if (first < end) todo.push_back(piece{i, first, end, 0});
  }
  splitForWorkers(&todo, count, min_split);
  return todo;
}

// Hashes the partial file chunk by chunk, in order, each chunk once it and
// every chunk before it are done, so the digest is ready when the last chunk
// is: the finished file need not be read once more. Reads back what the
// workers wrote (from the page cache, in practice, without copying it where
// the file can be mapped), and compares it with the expected head on the
// way. Ends early, leaving `err` or nothing in `digest`, when stopped or
// when a read fails. Along the way it flushes the file to the device every
// kSyncStep bytes, leaving the first failure in `sync_err`.
void hashInOrder(rangedRun& run, std::string* digest, headMatcher* head, Error* err, Error* sync_err) {
  sha256Hasher hash;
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
    if (Error e = scanAt(run.file, first, end - first, [&hash, head](int64_t off, const char* data, size_t n) {
          hash.Update(data, n);
          head->Update(off, data, n);
        })) {
      *err = e;
      return;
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

// Whether the chunks marked done in `st` hold `head` where they overlap it.
// A read that fails counts as a difference: those chunks are fetched again.
bool resumedHeadMatches(fileHandle file, const resumeState& st, std::string_view head) {
  const auto len = static_cast<int64_t>(head.size());
  std::string buf;
  for (size_t k = 0; k < st.Done.size() && static_cast<int64_t>(k) * st.ChunkSize < len; ++k) {
    if (!st.Done[k]) continue;
    const int64_t first = static_cast<int64_t>(k) * st.ChunkSize;
    const int64_t end = std::min({first + st.ChunkSize, len, st.Size});
    buf.resize(static_cast<size_t>(end - first));
    if (readAt(file, buf.data(), buf.size(), first)) return false;
    if (head.substr(static_cast<size_t>(first), buf.size()) != buf) return false;
  }
  return true;
}

// Passes the first bytes of the file at `path` to `head`.
Error readHead(const std::string& path, headMatcher* head) {
  auto [f, err] = openRead(path);
  if (err) return err;
  std::string buf(head->head.size(), '\0');
  Error rerr = readAt(f, buf.data(), buf.size(), 0);
  (void)closeFile(&f);
  if (rerr) return rerr;
  head->Update(0, buf.data(), buf.size());
  return Error();
}

// The entire file and its record are known wrong: a later run must start over.
void discardWrongFile(rangedRun& run, const std::string& part) {
  (void)closeFile(&run.file);
  (void)removeFile(run.statePath);
  (void)removeFile(part);
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> FirstRange(const FileInfo& info, int64_t held, int workers,
                                                      const std::string& output) {
  if (!info.Ranges || held <= 0 || held >= info.Size || pathExists(sideFiles(output).state)) return std::nullopt;
  const int64_t chunk = selectChunkSize(info.Size);
  // The single-connection download asks for all that follows the head.
  if (info.Size <= chunk) return std::pair<int64_t, int64_t>{held, info.Size};
  const speedLimits lim;
  const int w = effectiveWorkers(std::clamp(workers, 0, kMaxWorkers), info.Size);
  const std::vector<piece> todo = layoutTodo(info.Size, chunk, {}, held, w * lim.rangesPerWorker, lim.minSplit);
  if (todo.empty()) return std::nullopt;
  return std::pair<int64_t, int64_t>{todo.front().first, todo.front().end};
}

const Error& ErrFileWrite() {
  static const Error e = Error::New("写入临时文件失败");
  return e;
}

chunkRequest chunkFor(const std::string& url, const metadata& meta, int64_t first, int64_t end, const limits& lim) {
  chunkRequest c{url, ifRangeValue(meta), first, end - first, meta.Size, lim.stall, meta.ETag, meta.LastModified};
  c.lowSpeedWindow = lim.lowSpeedWindow;
  c.lowSpeedBytes = lim.lowSpeedBytes;
  return c;
}

probe::Request AheadRequest(const std::string& url, const FileInfo& info, int64_t first, int64_t end) {
  metadata meta;
  meta.Size = info.Size;
  meta.ETag = info.ETag;
  meta.LastModified = info.LastModified;
  meta.Ranges = info.Ranges;
  return rangeRequest(chunkFor(url, meta, first, end, limits{}));
}

probe::Request rangeRequest(const chunkRequest& c) {
  probe::Request req;
  req.url = c.url;
  req.headers = {{"Range", Sprintf("bytes=%d-%d", c.offset, c.offset + c.length - 1)}, {"Accept-Encoding", "identity"}};
  if (!c.ifRange.empty()) req.headers.emplace_back("If-Range", c.ifRange);
  req.stall_limit = c.stall;
  req.low_speed_window = c.lowSpeedWindow;
  req.low_speed_bytes = c.lowSpeedBytes;
  return req;
}

namespace {

// A chunk request's state before it is sent (or taken over): the writer at
// the chunk's offset, and the check its answer's head must pass.
std::unique_ptr<chunkFetch> prepareChunk(const chunkRequest& c, fileHandle file, std::function<void(int64_t)> progress) {
  auto f = std::make_unique<chunkFetch>();
  f->c = c;
  // Straight from the network into the chunk's place in the file.
  f->into.w.file = file;
  f->into.w.offset = c.offset;
  f->into.w.received = [progress = std::move(progress)](int64_t n) {
    if (n > 0) progress(n);
  };
  f->into.w.admit = c.admit;
  return f;
}

// Whether the answer's head is this chunk's, whichever client got it.
std::function<Error(const probe::bulkResponse&)> chunkCheck(chunkFetch* p) {
  return [p](const probe::bulkResponse& r) -> Error {
    p->headErr = [&r, &c = p->c]() -> Error {
      const int64_t last = c.offset + c.length - 1;
      if (r.StatusCode != 206) return Errorf("期望 HTTP 206，实际为 %d", r.StatusCode);
      if (Error e = encodingError(r.Headers)) return e;
      // An edge may ignore If-Range, or have none to check: bytes of another
      // version must not land beside those of the version the probe saw.
      if (Error e = versionError(c.etag, c.lastModified, r.Headers)) return e;
      if (r.ContentLength >= 0 && r.ContentLength != c.length) {
        return Errorf("分片长度不一致：%d/%d", r.ContentLength, c.length);
      }
      // Bytes of another range, or of a file of another size, must never
      // land at this chunk's offset.
      std::string range = probe::HeaderGet(r.Headers, "Content-Range");
      int64_t first = 0, end = 0, total = 0;
      if (!probe::parseContentRange(range, &first, &end, &total) || first != c.offset || end != last ||
          total != c.total) {
        return Errorf("分片范围不一致：请求 bytes %d-%d/%d，响应 Content-Range %q", c.offset, last, c.total, range);
      }
      return Error();
    }();
    return p->headErr;
  };
}

}  // namespace

std::unique_ptr<chunkFetch> startChunk(const Context& ctx, probe::linkConn& conn, const chunkRequest& c,
                                       fileHandle file, std::function<void(int64_t)> progress) {
  std::unique_ptr<chunkFetch> f = prepareChunk(c, file, std::move(progress));
  f->stream = conn.Start(ctx, rangeRequest(c), chunkCheck(f.get()), f->into.Sink(), c.length, f->into.Room());
  return f;
}

std::unique_ptr<chunkFetch> adoptChunk(const Context& ctx, probe::linkConn& conn, probe::linkConn::Stream stream,
                                       probe::heldAnswer& held, const chunkRequest& c, fileHandle file,
                                       std::function<void(int64_t)> progress) {
  std::unique_ptr<chunkFetch> f = prepareChunk(c, file, std::move(progress));
  f->stream = stream;
  conn.Rebind(stream, ctx);
  // A head that came already and is not this chunk's: the rest of it is
  // not read.
  if (Error e = held.Adopt(chunkCheck(f.get()), f->into.Sink())) {
    conn.Drop(stream);
    f->stream = 0;
    f->headErr = e;
  }
  return f;
}

std::pair<int64_t, Error> finishChunk(probe::linkConn& conn, chunkFetch& f) {
  auto [n, rerr] = conn.Finish(f.stream);
  (void)n;
  f.stream = 0;
  offsetWriter& w = f.into.w;
  const Error copy_err = f.into.End(rerr);
  if (w.writeErr) return {w.written, Error::Wrap(copy_err.message(), ErrFileWrite())};
  if (f.headErr) return {0, f.headErr};
  if (copy_err.Is(probe::ErrBodyTooLong())) return {w.written, Error::New("服务器返回了超出分片范围的数据")};
  if (copy_err) return {w.written, copy_err};
  if (w.clipped) return {w.written, Error()};
  if (w.written < f.c.length) return {w.written, ErrUnexpectedEOF()};
  return {w.written, Error()};
}

std::pair<int64_t, Error> fetchChunk(const Context& ctx, probe::linkConn& conn, const chunkRequest& c,
                                     fileHandle file, const std::function<void(int64_t)>& progress) {
  std::unique_ptr<chunkFetch> f = startChunk(ctx, conn, c, file, progress);
  return finishChunk(conn, *f);
}

std::pair<Outcome, Error> downloadRanges(const Context& ctx, const metadata& meta, int64_t chunk_size,
                                         const Options& opts, const limits& lim) {
  const sidePaths side = sideFiles(opts.Output);
  const std::string& part = side.part;
  rangedRun run;
  run.opts = &opts;
  run.lim = &lim;
  run.meta = meta;
  run.chunkSize = chunk_size;
  run.statePath = side.state;
  run.ifRange = ifRangeValue(meta);

  const int64_t count = (meta.Size + chunk_size - 1) / chunk_size;
  // The record names the URL without its password: it stays on the disk
  // after the run, readable by others.
  resumeState expected{RedactURL(opts.URL), meta.ETag, meta.Size, chunk_size,
                       std::vector<bool>(static_cast<size_t>(count)), meta.LastModified};
  // Bytes or marks another user left could say anything: they are not
  // trusted, and the partial file becomes one of this user's own.
  const bool foreign = ownedByAnotherUser(part) || ownedByAnotherUser(run.statePath);
  if (foreign) status(opts, "已下载的部分属于其他用户，从头开始下载");
  auto [file, oerr] = foreign ? createFresh(part, 0644) : openOwn(part, 0644);
  if (oerr) return {Outcome{}, Errorf("打开临时文件失败：%w", oerr)};
  run.file = file;
  auto closeOnError = [&run](Error e) {
    // Nothing is written down about a file being closed on an error.
    if (run.record) run.record->Abandon();
    (void)closeFile(&run.file);
    return std::pair<Outcome, Error>{Outcome{}, e};
  };
  // Done marks describe bytes in the partial file: without that file, as
  // long as the whole download, they describe nothing. The length is the
  // open file's, so one that just replaced a link counts as new.
  auto [part_length, perr] = fileLength(run.file);
  const bool part_intact = !perr && part_length == meta.Size;
  auto [loaded, lerr] = loadState(run.statePath, stateSizeLimit(expected));
  run.state = !foreign && !lerr && part_intact && compatible(loaded, expected) ? loaded : expected;
  // A validator says the server's file is the same; only the bytes say the
  // partial file still holds it.
  if (run.state != expected && !resumedHeadMatches(run.file, run.state, expectedHead(opts))) {
    status(opts, "已下载的部分与抽样内容不一致，从头开始下载");
    run.state = expected;
  }
  // A mark is only as good as the bytes behind it: each done chunk must
  // still give the checksum it was written down with.
  if (run.state != expected) {
    const recordCheck checked = checkDoneChunks(run.file, &run.state);
    if (checked.unsummed > 0) {
      status(opts, Sprintf("续传记录中 %d 个已完成的分片没有校验值，无法确认已写入磁盘：重新下载这些分片", checked.unsummed));
    }
    if (checked.mismatched > 0) {
      status(opts, Sprintf("%d 个已完成的分片与记录的校验值不符：重新下载这些分片", checked.mismatched));
    }
  }
  if (!part_intact) {
    if (Error e = setLength(run.file, meta.Size)) return closeOnError(Errorf("设置临时文件长度失败：%w", e));
  }
  // Chunks land anywhere in the file; blocks allocated up front spare each
  // write its share of the allocation (what is there already is kept).
  preallocate(run.file, meta.Size);
  if (Error e = saveState(run.statePath, run.state)) return closeOnError(stateWriteError(e));
  run.record = std::make_unique<doneRecord>(run.statePath, run.file, run.state, kRecordEvery);

  int resumed = 0;
  for (int64_t i = 0; i < count; ++i) {
    const bool done = run.state.Done[static_cast<size_t>(i)];
    if (done) {
      ++resumed;
      run.resumedBytes += run.chunkLength(i);
    }
    run.pending.push_back(done ? 0 : run.chunkLength(i));
  }
  // The samples' bytes are the file's first bytes: written now, never
  // fetched again. They count as held, not as transferred.
  const std::string_view sampled = expectedHead(opts);
  for (int64_t i = 0; i < count && i * chunk_size < static_cast<int64_t>(sampled.size()); ++i) {
    if (run.state.Done[static_cast<size_t>(i)]) continue;
    const int64_t first = i * chunk_size;
    const int64_t end = std::min<int64_t>(first + run.chunkLength(i), static_cast<int64_t>(sampled.size()));
    if (Error e = writeAt(run.file, sampled.data() + first, static_cast<size_t>(end - first), first)) {
      return closeOnError(Errorf("写入临时文件失败：%w", e));
    }
    run.resumedBytes += end - first;
    if (Error e = run.complete(i, end - first)) return closeOnError(e);
  }
  run.todo = layoutTodo(meta.Size, chunk_size, run.state.Done, static_cast<int64_t>(sampled.size()),
                        opts.Workers * lim.speed.rangesPerWorker, lim.speed.minSplit);
  run.table = std::make_unique<rangeTable>(opts.Candidates, opts.Speeds, lim.speed, opts.Joining);
  run.table->roundTripsFrom(
      [links = opts.Links](const std::string& ip) { return links->For(ip)->RoundTrip(); });
  if (const std::shared_ptr<Ahead>& s = opts.Started; s && !run.todo.empty() && s->First == run.todo.front().first &&
                                                      s->End == run.todo.front().end) {
    auto at = std::find(opts.Candidates.begin(), opts.Candidates.end(), s->IP);
    if (at != opts.Candidates.end()) {
      run.started = s;
      run.startedEdge = static_cast<size_t>(at - opts.Candidates.begin());
    }
  }
  run.bytesDone = run.resumedBytes;
  run.start = Clock::now();
  notify(opts, Progress{run.resumedBytes, meta.Size, 0, kResumedLabel});

  run.shared = WithCancel(ctx);
  std::string digest;
  headMatcher head{expectedHead(opts)};
  Error hash_err, sync_err;
  run.record->Start([&run](const Error& e) { run.fail(e); });
  std::thread hasher(
      [&run, &digest, &head, &hash_err, &sync_err] { hashInOrder(run, &digest, &head, &hash_err, &sync_err); });
  {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(opts.Workers));
    for (int w = 0; w < opts.Workers; ++w) workers.emplace_back([&run] { worker(run); });
    // Attempts are judged as bytes arrive; when every worker waits on an
    // edge that has gone silent, nothing arrives, so the judge also looks on
    // its own.
    Context judging = WithCancel(run.shared);
    std::thread judge([&run, judging] {
      while (!judging.WaitFor(kJudgeEvery)) run.table->judge(run.fresh());
    });
    for (auto& t : workers) t.join();
    judging.Cancel();
    judge.join();
  }
  run.shared.Cancel();
  // With every chunk done the hasher finishes its work; otherwise it stops.
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.stopHashing = true;
  }
  run.doneChanged.notify_all();
  hasher.join();
  // Whatever came in is written down, also when the download stops here.
  const Error recorded = run.record->Finish();

  if (run.firstErr) return closeOnError(run.firstErr);
  if (recorded) return closeOnError(recorded);
  // Workers also stop, without an error of their own, when the caller's
  // context ends: the partial file is then incomplete and stays a partial,
  // its done chunks recorded for the next run.
  if (std::find(run.state.Done.begin(), run.state.Done.end(), false) != run.state.Done.end()) {
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (run.state.Done[static_cast<size_t>(i)]) kept += run.chunkLength(i);
    }
    return closeOnError(interruptedError(Sprintf("已保留 %s / %s，再次运行相同命令即可续传", formatMiB(kept),
                                                 formatMiB(meta.Size))));
  }
  if (sync_err) return closeOnError(Errorf("写入临时文件失败：%w", sync_err));
  if (Error e = syncFile(run.file)) return closeOnError(Errorf("写入临时文件失败：%w", e));
  if (Error e = closeFile(&run.file)) return {Outcome{}, Errorf("关闭临时文件失败：%w", e)};
  // A read error only costs the early digest: the file is hashed again, and
  // its head read once more.
  if (hash_err) {
    digest.clear();
    head = headMatcher{expectedHead(opts)};
    if (Error e = readHead(part, &head)) return {Outcome{}, Errorf("读取临时文件失败：%w", e)};
  }
  if (head.differs) {
    discardWrongFile(run, part);
    return {Outcome{}, headMismatchError()};
  }
  bool mismatch = false;
  Error placed = placeOutput(opts, part, &digest, &mismatch);
  // Every mark says done, but the bytes are not the expected ones: a record
  // left behind would have the next run rebuild the same file without a
  // single request.
  if (!placed || mismatch) (void)removeFile(run.statePath);
  if (placed) return {Outcome{}, placed};

  Outcome out;
  out.Path = opts.Output;
  out.Size = meta.Size;
  out.Ranged = true;
  out.ResumedChunks = resumed;
  out.SHA256 = digest;
  return {out, Error()};
}

}  // namespace velquist::download
