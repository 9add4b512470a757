// The whole file over one connection, edge after edge until one delivers it.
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

  // From the edge that answered the probe on; edges that joined meanwhile
  // come after the candidates.
  std::vector<std::string> order;
  for (size_t i = 0; i < n; ++i) order.push_back(opts.Candidates[(static_cast<size_t>(meta.CandidateIdx) + i) % n]);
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
    auto [client, cerr] = probe::NewClient(opts.URL, ip, Duration::zero());
    if (cerr) {
      note(cerr.message());
      continue;
    }
    probe::Request req;
    req.url = opts.URL;
    req.headers = {{"Accept-Encoding", "identity"}};
    req.stall_limit = lim.stall;
    req.low_speed_window = lim.lowSpeedWindow;
    req.low_speed_bytes = lim.lowSpeedBytes;
    auto [resp, err] = client->Do(ctx, req);
    if (err) {
      note(Sprintf("%s: %v", ip, err));
      continue;
    }
    if (resp.StatusCode != 200) {
      resp.body.Close();
      note(Sprintf("%s: HTTP %d", ip, resp.StatusCode));
      continue;
    }
    if (Error e = encodingError(resp.Headers)) {
      resp.body.Close();
      note(Sprintf("%s: %v", ip, e));
      continue;
    }
    auto [file, ferr] = createFresh(part, 0666);
    if (ferr) {
      resp.body.Close();
      return {Outcome{}, Errorf("创建临时文件失败：%w", ferr)};
    }

    // Straight from the network into the file. A server that never stops
    // sending must not fill the disk: the copy takes at most the size and
    // ends as soon as anything beyond it arrives.
    const Clock::time_point start = Clock::now();
    sha256Hasher hash;
    headMatcher head{expectedHead(opts)};
    int64_t received = 0;
    offsetWriter w{file, 0,
                   [&](int64_t k) {
                     received += k;
                     notify(opts, Progress{received, meta.Size, speed(received, start), ip});
                   },
                   &hash, &head};
    Error copy_err = copyBody(resp.body, w, meta.Size);
    // A body that went on past the size held at least one byte more.
    const int64_t written = copy_err.Is(probe::ErrBodyTooLong()) ? meta.Size + 1 : w.written;
    Error body_err = resp.body.Close();
    Error close_err = closeFile(&file);
    // Another edge cannot help a file that cannot be written: the disk is
    // full, or the file too large for it.
    if (w.writeErr || close_err) {
      (void)removeFile(part);
      return {Outcome{}, w.writeErr ? Errorf("写入临时文件失败：%w", w.writeErr)
                                    : Errorf("关闭临时文件失败：%w", close_err)};
    }
    if (!copy_err && !body_err && written == meta.Size) {
      // Whole, but not the file the samples vouched for: nothing of it is
      // worth keeping.
      if (head.differs) {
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
    }
    (void)removeFile(part);
    note(Sprintf("%s: 下载不完整（%d/%d）", ip, written, meta.Size));
  }
  // Stopped by the caller: whatever arrived was removed with its attempt, as
  // one connection's bytes cannot be resumed.
  if (ctx.Done()) return {Outcome{}, interruptedError("单连接下载无法续传，未完成的数据已删除")};
  return {Outcome{}, Errorf("所有入口下载失败：%s", notes)};
}

}  // namespace velquist::download
