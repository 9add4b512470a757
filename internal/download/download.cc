// The download driver: checks, output name, metadata probe, choice of mode,
// final digest.
#include "internal/download/download.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"
#include "internal/probe/client_rules.h"

namespace velquist::download {

namespace {

constexpr const char* kFallbackName = "download.bin";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name that Windows would not store as an ordinary file of that name:
// one with a character it forbids (a ':' would name an alternate data
// stream of another file), one ending in a dot or a space (both are
// dropped), or a device name (CON, NUL, COM1, ...), which stays a device
// with any extension and with spaces before it.
bool unsafeOnWindows(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) return true;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string dev = lower(base);
  static constexpr const char* kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : kDevices) {
    if (dev == d) return true;
  }
  // COM0-9 and LPT0-9, and with the superscript digits 1, 2 and 3.
  if (dev.size() >= 4 && (dev.compare(0, 3, "com") == 0 || dev.compare(0, 3, "lpt") == 0)) {
    std::string_view digit = std::string_view(dev).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3") return true;
  }
  return false;
}

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "；";
    out += notes[i];
  }
  return out;
}


}  // namespace

void EdgeFeed::Add(std::string ip, double speed) {
  std::lock_guard<std::mutex> lock(mu_);
  edges_.push_back(edge{std::move(ip), speed});
}

std::vector<EdgeFeed::edge> EdgeFeed::Since(size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= edges_.size()) return {};
  return std::vector<edge>(edges_.begin() + static_cast<std::ptrdiff_t>(from), edges_.end());
}

const Error& ErrInterrupted() {
  static const Error err = Error::New("下载已中断");
  return err;
}

Error interruptedError(const std::string& what) {
  return Error::Wrap(ErrInterrupted().message() + "：" + what, ErrInterrupted());
}

void status(const Options& opts, const std::string& text) {
  if (opts.Status) opts.Status(text);
}

void notify(const Options& opts, const Progress& p) {
  if (opts.Progress) opts.Progress(p);
}

double speed(int64_t bytes, Clock::time_point start) { return RateOver(bytes, Clock::now() - start); }

int effectiveWorkers(int workers, int64_t size) {
  if (workers > 0) return std::min(workers, kMaxWorkers);
  if (size < 32 * kMiB) return 2;
  if (size < 256 * kMiB) return 4;
  return 8;
}

int64_t selectChunkSize(int64_t size) {
  if (size <= 64 * kMiB) return 4 * kMiB;
  if (size <= 512 * kMiB) return 8 * kMiB;
  return 16 * kMiB;
}

std::string formatSize(int64_t chunk_size) { return Sprintf("%d MiB", chunk_size >> 20); }

std::string formatMiB(int64_t bytes) { return Sprintf("%.2f MiB", static_cast<double>(bytes) / kMiB); }

bool weakETag(const std::string& etag) { return etag.starts_with("W/"); }

std::string ifRangeValue(const metadata& meta) {
  // A weak validator cannot be used in If-Range (a server would answer every
  // chunk with the whole file). Nor is a date sent: servers that judge it
  // weak by rules of their own answer every chunk with the whole file too,
  // and without it nothing of another version gets in either, as every
  // answer's ETag and Last-Modified are held to the probe's (versionError).
  return weakETag(meta.ETag) ? "" : meta.ETag;
}

Error encodingError(const probe::HeaderMap& headers) {
  std::vector<std::string> values;
  for (const auto& [name, list] : headers) {
    if (lower(name) == "content-encoding") values.insert(values.end(), list.begin(), list.end());
  }
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!token.empty() && lower(token) != "identity") {
        std::string all;
        for (const std::string& v : values) all += (all.empty() ? "" : ", ") + v;
        return Errorf("服务器返回了编码后的内容（Content-Encoding: %q）", all);
      }
    }
  }
  return Error();
}

Error versionError(const std::string& etag, const std::string& last_modified, const probe::HeaderMap& headers) {
  const std::string got_etag = probe::HeaderGet(headers, "ETag");
  if (got_etag != etag) return Errorf("文件已在服务器上改变：ETag 为 %q，原为 %q", got_etag, etag);
  const std::string got_modified = probe::HeaderGet(headers, "Last-Modified");
  if (got_modified != last_modified) {
    return Errorf("文件已在服务器上改变：Last-Modified 为 %q，原为 %q", got_modified, last_modified);
  }
  return Error();
}

Error expectedSizeError(const Options& opts, int64_t size) {
  if (!opts.Expect) return Error();
  const auto sampled = static_cast<int64_t>(opts.Expect->head.size());
  if (opts.Expect->whole ? size == sampled : size >= sampled) return Error();
  return Errorf("文件大小与抽样内容不符：服务器声明 %d 字节，抽样为 %d 字节%s", size, sampled,
                opts.Expect->whole ? "（即完整文件）" : "");
}

std::string_view expectedHead(const Options& opts) {
  return opts.Expect ? std::string_view(opts.Expect->head) : std::string_view();
}

void headMatcher::Update(int64_t offset, const char* data, size_t n) {
  const auto len = static_cast<int64_t>(head.size());
  if (offset >= len || n == 0) return;
  const auto k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - offset));
  if (std::memcmp(head.data() + offset, data, k) != 0) differs = true;
}

Error headMismatchError() { return Error::New("下载的文件开头与抽样内容不一致"); }

namespace {
const Error& errClipped() {
  static const Error e = Error::New("clipped");
  return e;
}
}  // namespace

Error offsetWriter::Add(const char* data, size_t n) {
  if (admit) {
    const auto keep = static_cast<size_t>(admit(static_cast<int64_t>(n)));
    if (keep < n) {
      clipped = true;
      n = keep;
    }
  }
  // Received into the buffer's free part already (bodyInto's room).
  const bool in_place = data == buf.get() + filled;
  while (n > 0) {
    size_t take = std::min(n, kCopyBufferSize - filled);
    if (!in_place) std::memcpy(buf.get() + filled, data, take);
    filled += take;
    data += take;
    n -= take;
    received(static_cast<int64_t>(take));
    if (filled == kCopyBufferSize) {
      if (Error e = Flush()) return e;
    }
  }
  return clipped ? errClipped() : Error();
}

std::function<Error(const char*, size_t)> bodyInto::Sink() {
  return [this](const char* data, size_t n) {
    werr = w.Add(data, n);
    return werr;
  };
}

std::function<std::pair<char*, size_t>()> bodyInto::Room() {
  // The write buffer's free part: Add takes what lands there in place.
  return [this]() -> std::pair<char*, size_t> { return {w.buf.get() + w.filled, kCopyBufferSize - w.filled}; };
}

Error bodyInto::End(const Error& rerr) {
  // A clipped body ends on purpose: what was kept goes to the file.
  const bool clipped = w.clipped && werr.Is(errClipped());
  if (clipped) werr = Error();
  if (!werr) werr = w.Flush();
  if (werr) return Errorf("写入临时文件失败：%w", werr);
  return clipped ? Error() : rerr;
}

Error offsetWriter::Flush() {
  if (filled == 0) return Error();
  Error e = writeAt(file, buf.get(), filled, offset);
  if (e && !writeErr) writeErr = e;
  if (!e && hash) hash->Update(buf.get(), filled);
  if (!e && head) head->Update(offset, buf.get(), filled);
  const int64_t n = e ? 0 : static_cast<int64_t>(filled);
  filled = 0;
  if (unsynced < 0) unsynced = offset;
  offset += n;
  written += n;
  // Written data goes to the device while the download runs, so the final
  // flush does not wait for the whole file at once.
  if (offset - unsynced >= kWritebackStep) {
    startWriteback(file, unsynced, offset - unsynced);
    unsynced = offset;
  }
  return e;
}

std::string outputName(const std::string& url) {
  auto [u, err] = ParseURL(url);
  if (err) return kFallbackName;
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      unsafeOnWindows(name)) {
    return kFallbackName;
  }
  // An invisible format character can make a listing show another name
  // than the file has ("invoice\u202Etxt.exe" shows as "invoiceexe.txt").
  for (size_t i = 0; i < name.size();) {
    if (IsFormatRune(DecodeRune(name, &i))) return kFallbackName;
  }
  return name;
}

std::pair<int64_t, Error> contentRangeTotal(const std::string& value) {
  // A size is believed only from a range that makes sense with it, spelled
  // exactly.
  int64_t first = 0, last = 0, total = 0;
  if (!probe::parseContentRange(value, &first, &last, &total)) {
    return {0, Errorf("无效 Content-Range：%q", value)};
  }
  return {total, Error()};
}

std::pair<std::string, Error> hashFile(const std::string& path) {
  auto [f, err] = openRead(path);
  if (err) return {"", err};
  sha256Hasher h;
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto [n, rerr] = readSome(f, buf.get(), kCopyBufferSize);
    if (rerr) {
      closeFile(&f);
      return {"", rerr};
    }
    if (n == 0) break;
    h.Update(buf.get(), n);
  }
  if (Error cerr = closeFile(&f)) return {"", cerr};
  return {h.HexDigest(), Error()};
}

Error placeOutput(const Options& opts, const std::string& part, std::string* digest, bool* mismatch) {
  *mismatch = false;
  status(opts, "计算最终文件 SHA-256");
  // The downloads hash the bytes as they put them in place; only when they
  // could not is the finished file read once more.
  if (digest->empty()) {
    auto [d, herr] = hashFile(part);
    if (herr) return Errorf("读取临时文件失败：%w", herr);
    *digest = d;
  }
  if (opts.Confirm) {
    if (Error e = opts.Confirm()) return e;
  }
  const std::string expected = lower(TrimSpace(opts.ExpectedSHA256));
  if (!expected.empty() && expected != *digest) {
    *mismatch = true;
    Error wrong = Errorf("最终 SHA-256 不一致：得到 %s，预期 %s", *digest, expected);
    // The output that is there may be the good copy the user asked to
    // replace only by a file with this digest.
    if (pathExists(opts.Output)) return Errorf("%v；新下载的数据保留在 %s", wrong, part);
    if (Error e = renameReplace(part, opts.Output)) return Errorf("%v；新下载的数据保留在 %s", wrong, part);
    return wrong;
  }
  if (opts.Force) (void)removeFile(opts.Output);
  if (Error e = renameReplace(part, opts.Output)) return Errorf("移动临时文件到输出位置失败：%w", e);
  return Error();
}

std::optional<FileInfo> FileInfoFromAnswer(const std::string& ip, int status, const probe::HeaderMap& headers) {
  FileInfo info;
  info.IP = ip;
  info.ETag = probe::HeaderGet(headers, "ETag");
  info.LastModified = probe::HeaderGet(headers, "Last-Modified");
  // Sizes and ranges of an encoded body are not those of the file.
  if (encodingError(headers)) return std::nullopt;
  if (status == 206) {
    auto [total, err] = contentRangeTotal(probe::HeaderGet(headers, "Content-Range"));
    if (err) return std::nullopt;
    info.Size = total;
    info.Ranges = true;
    return info;
  }
  if (status == 416 && probe::emptyFileRange(probe::HeaderGet(headers, "Content-Range"))) return info;
  if (status == 200) {
    auto it = headers.find("Content-Length");
    if (it == headers.end() || probe::checkContentLength(it->second)) return std::nullopt;
    info.Size = probe::parseContentLength(it->second.front());
    return info;
  }
  return std::nullopt;
}

std::pair<metadata, Error> inspect(const Context& ctx, const std::string& url,
                                   const std::vector<std::string>& edges, const limits& lim,
                                   probe::EdgeLinks* links) {
  std::vector<std::string> notes;
  std::unique_ptr<probe::EdgeLinks> own;
  if (!links) {
    own = std::make_unique<probe::EdgeLinks>(url);
    links = own.get();
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    const std::string& ip = edges[i];
    if (auto [target, terr] = probe::parsePinTarget(url, ip); terr) {
      notes.push_back(terr.message());
      continue;
    }
    probe::linkConn conn = links->For(ip)->Take();
    probe::Request req;
    req.url = url;
    req.headers = {{"Range", "bytes=0-0"}, {"Accept-Encoding", "identity"}};
    req.overall_limit = lim.inspect;
    probe::bulkResponse head;
    bool answered = false;
    auto [n, err] = conn.Get(
        ctx, req,
        [&](const probe::bulkResponse& h) {
          head = h;
          answered = true;
          return Error();
        },
        nullptr, 1);
    (void)n;
    if (!answered) {
      notes.push_back(Sprintf("%s: %v", ip, err));
      continue;
    }
    metadata m;
    m.CandidateIdx = static_cast<int>(i);
    if (std::optional<FileInfo> info = FileInfoFromAnswer(ip, head.StatusCode, head.Headers)) {
      m.Size = info->Size;
      m.ETag = info->ETag;
      m.LastModified = info->LastModified;
      m.Ranges = info->Ranges;
      return {m, Error()};
    }
    if ((head.StatusCode == 200 || head.StatusCode == 206) && encodingError(head.Headers)) {
      notes.push_back(Sprintf("%s: %v", ip, encodingError(head.Headers)));
    } else if (head.StatusCode == 200) {
      notes.push_back(Sprintf("%s: 响应缺少 Content-Length", ip));
    } else if (head.StatusCode == 206) {
      notes.push_back(Sprintf("%s: %v", ip, contentRangeTotal(probe::HeaderGet(head.Headers, "Content-Range")).second));
    } else {
      notes.push_back(Sprintf("%s: HTTP %d", ip, head.StatusCode));
    }
  }
  return {metadata{}, Errorf("读取文件信息失败：%s", joinNotes(notes))};
}

namespace {

std::string fromPath(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path toPath(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

bool hexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Error checkOptions(Options* opts, bool need_candidates) {
  if (opts->URL.empty()) return Error::New("缺少下载地址");
  if (auto [u, err] = ParseRequestTarget(opts->URL); err) return Errorf("下载地址无效: %w", err);
  if (need_candidates && opts->Candidates.empty()) return Error::New("没有可用入口地址");
  if (opts->Workers < 0) return Error::New("并发连接数不能小于 0");
  opts->Workers = std::min(opts->Workers, kMaxWorkers);
  // A digest of the wrong form can never match: say so now rather than
  // after the whole download.
  const std::string_view expected = TrimSpace(opts->ExpectedSHA256);
  if (!expected.empty() && !hexDigest(expected)) {
    return Errorf("预期 SHA-256 格式无效：%q（应为 64 位十六进制数字）", std::string(expected));
  }
  if (opts->Output.empty()) opts->Output = outputName(opts->URL);

  const pathKind kind = pathKindOf(opts->Output);
  if (!opts->Force && kind != pathKind::special && pathExists(opts->Output)) {
    return Errorf("输出文件已存在：%s（使用 --force 覆盖）", opts->Output);
  }
  // Force cannot put the finished file in a directory's place: say so now,
  // not after the whole download.
  const std::filesystem::path out = toPath(opts->Output);
  const std::filesystem::path name = out.filename();
  if (name.empty() || name == "." || name == ".." || kind == pathKind::directory) {
    return Errorf("输出路径是一个目录：%s", opts->Output);
  }
  // Replacing a device, FIFO or socket would take its name from whatever
  // uses it; and without Force the advice to use it would mislead.
  if (kind == pathKind::special) return Errorf("输出路径不是普通文件：%s", opts->Output);
  const std::string dir = out.parent_path().empty() ? "." : fromPath(out.parent_path());
  switch (directoryAccess(dir)) {
    case dirAccess::ok:
      break;
    case dirAccess::missing:
      return Errorf("输出文件所在目录不存在：%s", dir);
    case dirAccess::notDirectory:
      return Errorf("输出文件所在路径不是目录：%s", dir);
    case dirAccess::notWritable:
      return Errorf("输出文件所在目录不可写入：%s", dir);
  }
  // Else the whole download would be done before the rename into place
  // failed on the name.
  if (const nameLimit n = fileNameLimit(dir, fromPath(name)); n.length > n.limit) {
    return Errorf("输出文件名过长，文件系统不接受：%q（长度 %d，上限 %d）", fromPath(name), n.length, n.limit);
  }
  return Error();
}

}  // namespace

Error Check(Options* opts) { return checkOptions(opts, false); }

std::pair<Outcome, Error> runWithLimits(const Context& ctx, Options opts, const limits& lim) {
  if (Error err = checkOptions(&opts, true)) return {Outcome{}, err};
  // One download per output at a time, from here to the end: two would
  // write into each other's partial file.
  std::shared_ptr<OutputLock> lock = opts.Lock;
  if (!lock) {
    auto [taken, lerr] = LockOutput(opts.Output);
    if (lerr) return {Outcome{}, lerr};
    lock = std::move(taken);
  }
  // Another run may have finished this output between the check and the lock.
  if (!opts.Force && pathExists(opts.Output)) {
    return {Outcome{}, Errorf("输出文件已存在：%s（使用 --force 覆盖）", opts.Output)};
  }

  status(opts, "读取远端文件信息");
  if (!opts.Links) opts.Links = std::make_shared<probe::EdgeLinks>(opts.URL);
  metadata meta;
  if (opts.Known) {
    // The samples' answers told it: no edge is asked again.
    meta.Size = opts.Known->Size;
    meta.ETag = opts.Known->ETag;
    meta.LastModified = opts.Known->LastModified;
    meta.Ranges = opts.Known->Ranges;
    auto at = std::find(opts.Candidates.begin(), opts.Candidates.end(), opts.Known->IP);
    meta.CandidateIdx = at == opts.Candidates.end() ? 0 : static_cast<int>(at - opts.Candidates.begin());
  } else {
    auto [m, ierr] = inspect(ctx, opts.URL, opts.Candidates, lim, opts.Links.get());
    if (ierr && ctx.Done()) return {Outcome{}, interruptedError("尚未写入任何数据")};
    if (ierr) return {Outcome{}, ierr};
    meta = m;
  }
  if (meta.Size < 0) return {Outcome{}, Error::New("服务器没有提供有效的文件大小")};
  if (Error e = expectedSizeError(opts, meta.Size)) return {Outcome{}, e};
  {
    // The size is only the server's word: before any file is made it has to
    // fit the disk. Where the free space cannot be learnt, the writes
    // themselves report a full disk.
    auto [free, ferr] = freeSpace(opts.Output.substr(0, nameStart(opts.Output)));
    if (ferr) free = std::numeric_limits<int64_t>::max();
    const int64_t held = storedBytes(sideFiles(opts.Output).part);
    if (Error e = checkClaimedSize(opts.Output, meta.Size, free, held)) return {Outcome{}, e};
  }
  opts.Workers = effectiveWorkers(opts.Workers, meta.Size);
  const int64_t chunk = selectChunkSize(meta.Size);

  const Clock::time_point start = Clock::now();
  std::pair<Outcome, Error> done;
  if (meta.Ranges && meta.Size > chunk) {
    status(opts, Sprintf("启用 %d 路动态分片（每片 %s）、跨入口调度、连接复用与断点续传", opts.Workers,
                         formatSize(chunk)));
    done = downloadRanges(ctx, meta, chunk, opts, lim);
  } else {
    status(opts, "服务器未启用分片或文件较小，使用单连接下载");
    done = downloadSingle(ctx, meta, opts, lim);
  }
  if (done.second) return {Outcome{}, done.second};
  // The file is in place: whatever an earlier run left beside it (a resume
  // state of a chunked run that this time went over one connection, say)
  // describes nothing any more.
  const sidePaths side = sideFiles(opts.Output);
  for (const std::string* path : {&side.part, &side.state, &side.stateTmp}) (void)removeFile(*path);
  Outcome out = std::move(done.first);
  out.Duration = Clock::now() - start;
  out.Workers = opts.Workers;
  out.ChunkSize = chunk;
  return {out, Error()};
}

std::pair<Outcome, Error> Run(const Context& ctx, Options opts) { return runWithLimits(ctx, std::move(opts), limits{}); }

Error DiscardPartial(const std::string& output) {
  const sidePaths side = sideFiles(output);
  for (const std::string* path : {&side.part, &side.state, &side.stateTmp}) {
    if (!pathExists(*path)) continue;
    if (Error e = removeFile(*path)) return e;
  }
  return Error();
}

}  // namespace velquist::download
