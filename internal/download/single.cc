// The whole file over one connection, edge after edge until one delivers it.
// What the samples received of its start is not fetched again: with ranges
// the request asks for the rest, and a file the samples held whole needs
// none.
#include <algorithm>
#include <memory>

#include "internal/base/format.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

std::pair<Outcome, Error> downloadSingle(const Context& ctx, const metadata& meta, const Options& opts,
                                         const limits& lim) {
  const std::string part = sideFiles(opts.Output).part;
  if (opts.Force) (void)removeFile(part);
  const size_t n = opts.Candidates.size();
  std::string notes;
  auto note = [&notes](const std::string& text) {
    if (!notes.empty()) notes += "；";
    notes += text;
  };
  // The samples' bytes, when they are the file's start and the rest can be
  // asked for by range (or there is no rest).
  const std::string_view head = expectedHead(opts);
  const bool whole = opts.Expect && opts.Expect->whole && static_cast<int64_t>(head.size()) == meta.Size;
  const auto kept = static_cast<int64_t>(head.size());
  const bool from_head = whole || (meta.Ranges && kept > 0 && kept < meta.Size);
  const int64_t from = from_head ? kept : 0;

  // Puts the finished part in place: digest, head, the caller's word.
  auto finish = [&](sha256Hasher& hash, headMatcher& check) -> std::pair<Outcome, Error> {
    // Whole, but not the file the samples vouched for: nothing of it is
    // worth keeping.
    if (check.differs) {
      (void)removeFile(part);
      return {Outcome{}, headMismatchError()};
    }
    std::string digest = hash.HexDigest();
    bool mismatch = false;
    if (Error e = placeOutput(opts, part, &digest, &mismatch)) {
      // Held back while it waited (stopped, or its edges outvoted): one
      // connection's bytes are never resumed, so they go.
      if (ctx.Done() && !mismatch) {
        (void)removeFile(part);
        return {Outcome{}, interruptedError("单连接下载无法续传，未完成的数据已删除")};
      }
      return {Outcome{}, e};
    }
    Outcome out;
    out.Path = opts.Output;
    out.Size = meta.Size;
    out.SHA256 = digest;
    return {out, Error()};
  };

  // Opens the part and writes the samples' bytes at its start.
  auto begin = [&](fileHandle* file, sha256Hasher& hash) -> Error {
    auto [f, ferr] = createFresh(part, 0666);
    if (ferr) return Errorf("创建临时文件失败：%w", ferr);
    *file = f;
    if (from > 0) {
      if (Error e = writeAt(f, head.data(), static_cast<size_t>(from), 0)) {
        (void)closeFile(file);
        (void)removeFile(part);
        return Errorf("写入临时文件失败：%w", e);
      }
      hash.Update(head.data(), static_cast<size_t>(from));
    }
    return Error();
  };

  if (whole) {
    // The samples held all of it: no edge is asked again.
    fileHandle file;
    sha256Hasher hash;
    if (Error e = begin(&file, hash)) return {Outcome{}, e};
    if (Error e = closeFile(&file)) {
      (void)removeFile(part);
      return {Outcome{}, Errorf("关闭临时文件失败：%w", e)};
    }
    notify(opts, Progress{meta.Size, meta.Size, 0, opts.Candidates[static_cast<size_t>(meta.CandidateIdx) % n]});
    headMatcher check{head};
    return finish(hash, check);
  }

  // From the edge that answered the probe on (or the one the rest was asked
  // for ahead from); edges that joined meanwhile come after the candidates.
  size_t start_at = static_cast<size_t>(meta.CandidateIdx);
  if (opts.Started) {
    auto at = std::find(opts.Candidates.begin(), opts.Candidates.end(), opts.Started->IP);
    if (at != opts.Candidates.end()) start_at = static_cast<size_t>(at - opts.Candidates.begin());
  }
  std::vector<std::string> order;
  for (size_t i = 0; i < n; ++i) order.push_back(opts.Candidates[(start_at + i) % n]);
  size_t fed = 0;
  for (size_t i = 0; !ctx.Done(); ++i) {
    if (i == order.size() && opts.Joining) {
      for (EdgeFeed::edge& e : opts.Joining->Since(fed)) {
        ++fed;
        if (std::find(order.begin(), order.end(), e.ip) == order.end()) order.push_back(std::move(e.ip));
      }
    }
    if (i >= order.size()) break;
    const std::string ip = order[i];
    if (auto [target, terr] = probe::parsePinTarget(opts.URL, ip); terr) {
      note(terr.message());
      continue;
    }
    // The rest, asked for ahead behind the leading sample on its connection.
    const std::shared_ptr<Ahead>& ahead = opts.Started;
    const bool adopt = i == 0 && ahead && ahead->Conn && ahead->IP == ip && ahead->First == from && from > 0 &&
                       ahead->End == meta.Size;
    probe::linkConn conn = adopt ? std::move(ahead->Conn) : opts.Links->For(ip)->Take();
    probe::Request req;
    req.url = opts.URL;
    req.headers = {{"Accept-Encoding", "identity"}};
    if (from > 0) req.headers.emplace_back("Range", Sprintf("bytes=%d-", from));
    req.stall_limit = lim.stall;
    req.low_speed_window = lim.lowSpeedWindow;
    req.low_speed_bytes = lim.lowSpeedBytes;

    fileHandle file;
    bool opened = false;
    Error open_err;
    sha256Hasher hash;
    headMatcher check{head};
    const Clock::time_point start = Clock::now();
    int64_t received = from;
    bodyInto into;
    into.w.offset = from;
    into.w.received = [&](int64_t k) {
      received += k;
      notify(opts, Progress{received, meta.Size, speed(received - from, start), ip, k});
    };
    into.w.hash = &hash;
    into.w.head = &check;
    std::string refused;  // why the answer is not the file's rest
    auto judge = [&](const probe::bulkResponse& r) -> Error {
      if (from > 0) {
        int64_t first = 0, last = 0, total = 0;
        if (r.StatusCode != 206) {
          refused = Sprintf("HTTP %d", r.StatusCode);
        } else if (!probe::parseContentRange(probe::HeaderGet(r.Headers, "Content-Range"), &first, &last, &total) ||
                   first != from || last != meta.Size - 1 || total != meta.Size) {
          refused = Sprintf("分片范围不一致：请求 bytes %d-%d/%d，响应 Content-Range %q", from, meta.Size - 1, meta.Size,
                            probe::HeaderGet(r.Headers, "Content-Range"));
        } else if (Error e = versionError(meta.ETag, meta.LastModified, r.Headers)) {
          refused = e.message();
        }
      } else if (r.StatusCode != 200) {
        refused = Sprintf("HTTP %d", r.StatusCode);
      }
      if (refused.empty()) {
        if (Error e = encodingError(r.Headers)) refused = e.message();
      }
      if (!refused.empty()) return Error::New(refused);
      // The file is made only for an answer that is its content.
      if (Error e = begin(&file, hash)) {
        open_err = e;
        return e;
      }
      opened = true;
      into.w.file = file;
      return Error();
    };
    // Straight from the network into the file. A server that never stops
    // sending must not fill the disk: the copy takes at most the size and
    // ends as soon as anything beyond it arrives.
    Error rerr;
    if (adopt) {
      conn.Rebind(ahead->Stream, ctx);
      rerr = ahead->Answer.Adopt(judge, into.Sink());
      if (rerr) {
        conn.Drop(ahead->Stream);
      } else {
        rerr = conn.Finish(ahead->Stream).second;
      }
    } else {
      rerr = conn.Get(ctx, req, judge, into.Sink(), meta.Size - from, into.Room()).second;
    }
    if (open_err) return {Outcome{}, open_err};
    if (!opened) {
      note(refused.empty() ? Sprintf("%s: %v", ip, rerr) : Sprintf("%s: %s", ip, refused));
      continue;
    }
    Error copy_err = into.End(rerr);
    // A body that went on past the size held at least one byte more.
    const int64_t written = copy_err.Is(probe::ErrBodyTooLong()) ? meta.Size + 1 : from + into.w.written;
    Error close_err = closeFile(&file);
    // Another edge cannot help a file that cannot be written: the disk is
    // full, or the file too large for it.
    if (into.w.writeErr || close_err) {
      (void)removeFile(part);
      return {Outcome{}, into.w.writeErr ? Errorf("写入临时文件失败：%w", into.w.writeErr)
                                         : Errorf("关闭临时文件失败：%w", close_err)};
    }
    if (!copy_err && written == meta.Size) return finish(hash, check);
    (void)removeFile(part);
    note(Sprintf("%s: 下载不完整（%d/%d）", ip, written, meta.Size));
  }
  // Stopped by the caller: whatever arrived was removed with its attempt, as
  // one connection's bytes cannot be resumed.
  if (ctx.Done()) return {Outcome{}, interruptedError("单连接下载无法续传，未完成的数据已删除")};
  return {Outcome{}, Errorf("所有入口下载失败：%s", notes)};
}

}  // namespace velquist::download
