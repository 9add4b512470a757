// The files that belong to one output: their names, the lock that keeps a
// second download away from them, and the check that the claimed size fits.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/download/download.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

constexpr const char* kPartSuffix = ".part";
constexpr const char* kStateSuffix = ".state.json";
constexpr const char* kTmpSuffix = ".tmp";
constexpr const char* kLockSuffix = ".lock";
// ".state.json.tmp", the longest suffix.
constexpr size_t kLongestSuffix = 15;
// "~" and eight hexadecimal digits.
constexpr size_t kHashMark = 9;

// UTF-8 continuation bytes have the top bits 10, that is 0x80 to 0xBF. The cast keeps the mask
// independent of whether char is signed.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// All four names come from one stem. When the longest would exceed the name limit, the stem is cut
// and marked with a hash of the full name, so long names that differ only at the end still get
// separate files.
sidePaths sideFiles(const std::string& output) {
  const size_t start = nameStart(output);
  std::string stem = output;
  if (output.size() - start + kLongestSuffix > kMaxNameBytes) {
    const std::string name = output.substr(start);
    // Leaves room for the mark and the longest suffix: with a limit of 255, keep starts at 231,
    // and 231 + 9 + 15 is 255 again.
    size_t keep = kMaxNameBytes - kLongestSuffix - kHashMark;
    // Never half a character: the cut name must stay valid UTF-8 when the
    // whole name was.
    while (keep > 0 && continuationByte(name[keep])) --keep;
    sha256Hasher h;
    h.Update(name.data(), name.size());
    stem = output.substr(0, start) + name.substr(0, keep) + "~" + h.HexDigest().substr(0, kHashMark - 1);
  }
  sidePaths p;
  p.part = stem + kPartSuffix;
  p.state = stem + kStateSuffix;
  p.stateTmp = p.state + kTmpSuffix;
  p.lock = stem + kLockSuffix;
  return p;
}

std::string describeBytes(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  // Stops at the last unit however large v is; 1536 becomes 1.5 KiB.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return Sprintf("%d 字节（%.1f %s）", n, v, kUnits[u]);
}

Error checkClaimedSize(const std::string& output, int64_t size, int64_t free, int64_t held) {
  if (size > kMaxFileSize) {
    return Errorf("服务器声明的文件大小为 %s，超出上限 %s", describeBytes(size), describeBytes(kMaxFileSize));
  }
  // Bytes already held need no new space: size 100 with 30 held needs 70, and more held than
  // claimed needs 0. size must not be negative, or the clamp bounds are reversed.
  const int64_t needed = size - std::clamp<int64_t>(held, 0, size);
  if (needed > free) {
    return Errorf("磁盘空间不足：%s 还需要 %s，所在文件系统只有 %s可用", output, describeBytes(needed),
                  describeBytes(free));
  }
  return Error();
}

OutputLock::~OutputLock() { release(); }

OutputLock::OutputLock(OutputLock&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  // -1 marks an object that holds no lock, so the moved-from one does not give up the lock now
  // owned here.
  other.handle_ = -1;
}

OutputLock& OutputLock::operator=(OutputLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, as its handle is overwritten below.
    release();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void OutputLock::release() {
  fileHandle f{handle_};
  // Cleared before unlocking, so a repeated release passes -1 and not a stale handle that may
  // since have been reused.
  handle_ = -1;
  unlockFile(&f, path_);
}

std::pair<std::unique_ptr<OutputLock>, Error> LockOutput(const std::string& output) {
  const std::string path = sideFiles(output).lock;
  bool busy = false;
  auto [f, err] = lockFile(path, &busy);
  // Tested before err so that contention gets its own message.
  if (busy) return {nullptr, Errorf("另一个下载正在写入此输出文件：%s", output)};
  if (err) return {nullptr, Errorf("无法锁定输出文件 %s：%w", output, err)};
  return {std::unique_ptr<OutputLock>(new OutputLock(path, f.h)), Error()};
}

}  // namespace velquist::download
