// The file operations of a download on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

// "open out.bin.part: no such file or directory".
Error pathError(const char* op, const std::string& path, int err) {
  return Error::New(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

Error fdError(const char* op, int err) { return Error::New(Sprintf("%s: %s", op, ErrnoText(err))); }

int fd(fileHandle f) { return static_cast<int>(f.h); }

// One write at a time through one descriptor. A buffered write holds the
// file's lock in the kernel (ext4, tmpfs and most others take it for every
// write), and a writer waiting for it there spins on its CPU: eight workers
// writing one 4 GiB file spent a third of all CPU time spinning, and even
// with only a second writer let in to spin, a 1 GiB download on tmpfs spent
// 15 % (both seen in profiles). Waiting here, writers sleep instead. On two
// cores that is also faster, as a spinning writer takes the CPU the others
// decrypt with. Descriptors share a lock by their number: writes to two
// files may wait for each other.
std::mutex& writeLockFor(int d) {
  static std::mutex locks[64];
  return locks[static_cast<unsigned>(d) % 64];
}

// How much of a file scanAt maps at a time: the pages mapped count towards
// the process's resident memory while they are.
constexpr size_t kScanWindow = 2 << 20;

// The window a thread is scanning, for the SIGBUS handler: touching a page
// the file no longer reaches (another process cut it) raises SIGBUS.
struct scanWindow {
  char* base = nullptr;  // page-aligned
  size_t len = 0;
  int64_t page = 0;
  volatile sig_atomic_t cut = 0;
};
thread_local scanWindow* tScanning = nullptr;
struct sigaction gPrevBus;

void onBus(int sig, siginfo_t* info, void* uctx) {
  scanWindow* w = tScanning;
  char* at = static_cast<char*>(info->si_addr);
  if (w && at >= w->base && at < w->base + w->len) {
    // Zero pages take the place of the rest of the window, so the read goes
    // on, and the scan reports the cut once it is done with the window.
    const uintptr_t page = static_cast<uintptr_t>(w->page);
    char* from = w->base + ((reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(w->base)) & ~(page - 1));
    const size_t rest = static_cast<size_t>(w->base + w->len - from);
    if (::mmap(from, rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      w->cut = 1;
      return;
    }
  }
  // Not a scan's fault: whatever handled SIGBUS before handles it.
  if (gPrevBus.sa_flags & SA_SIGINFO) return gPrevBus.sa_sigaction(sig, info, uctx);
  if (gPrevBus.sa_handler != SIG_DFL && gPrevBus.sa_handler != SIG_IGN) return gPrevBus.sa_handler(sig);
  // The fault repeats on return, now with the default action.
  ::signal(SIGBUS, SIG_DFL);
}

void catchCuts() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPrevBus);
  });
}

}  // namespace

std::pair<fileHandle, Error> openReadWrite(const std::string& path, bool truncate, int perm) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int d;
  do {
    d = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (d < 0 && errno == EINTR);
  if (d < 0) return {fileHandle{}, pathError("open", path, errno)};
  return {fileHandle{d}, Error()};
}

std::pair<fileHandle, Error> openRead(const std::string& path) {
  int d;
  do {
    d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (d < 0 && errno == EINTR);
  if (d < 0) return {fileHandle{}, pathError("open", path, errno)};
  return {fileHandle{d}, Error()};
}

std::pair<size_t, Error> readSome(fileHandle f, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd(f), buf, n);
    if (r >= 0) return {static_cast<size_t>(r), Error()};
    if (errno != EINTR) return {0, fdError("read", errno)};
  }
}

Error setLength(fileHandle f, int64_t size) {
  if (::ftruncate(fd(f), static_cast<off_t>(size)) != 0) return fdError("truncate", errno);
  return Error();
}

std::pair<int64_t, Error> fileLength(fileHandle f) {
  struct stat st;
  if (::fstat(fd(f), &st) != 0) return {0, fdError("stat", errno)};
  return {static_cast<int64_t>(st.st_size), Error()};
}

Error readAt(fileHandle f, char* buf, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd(f), buf, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fdError("read", errno);
    }
    if (r == 0) return Error::New("read: unexpected end of file");
    buf += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return Error();
}

Error scanAt(fileHandle f, int64_t offset, int64_t length,
             const std::function<void(int64_t, const char*, size_t)>& take) {
  auto [size, err] = fileLength(f);
  if (err) return err;
  if (offset < 0 || length < 0 || size - offset < length) return Error::New("read: unexpected end of file");
  catchCuts();
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  while (length > 0) {
    const int64_t start = offset - offset % page;
    const size_t lead = static_cast<size_t>(offset - start);
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kScanWindow - lead)));
    void* p = ::mmap(nullptr, lead + n, PROT_READ, MAP_SHARED, fd(f), static_cast<off_t>(start));
    if (p == MAP_FAILED) return fdError("read", errno);
    // Read once, in order: the pages need not stay in the cache's active
    // list for it.
    (void)::madvise(p, lead + n, MADV_SEQUENTIAL);
    scanWindow w{static_cast<char*>(p), lead + n, page};
    tScanning = &w;
    take(offset, w.base + lead, n);
    tScanning = nullptr;
    ::munmap(p, lead + n);
    if (w.cut) return Error::New("read: unexpected end of file");
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return Error();
}

namespace {

Error writeAll(fileHandle f, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd(f), data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fdError("write", errno);
    }
    if (w == 0) return Error::New("write: no progress");
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return Error();
}

}  // namespace

Error writeAt(fileHandle f, const char* data, size_t n, int64_t offset) {
  std::lock_guard<std::mutex> hold(writeLockFor(fd(f)));
  return writeAll(f, data, n, offset);
}

void preallocate(fileHandle f, int64_t size) {
#ifdef __linux__
  struct statfs st;
  if (::fstatfs(fd(f), &st) != 0) return;
  if (st.f_type != EXT4_SUPER_MAGIC && st.f_type != XFS_SUPER_MAGIC) return;
  (void)::fallocate(fd(f), 0, 0, static_cast<off_t>(size));
#else
  (void)f;
  (void)size;
#endif
}

void startWriteback(fileHandle f, int64_t offset, int64_t len) {
#ifdef __linux__
  (void)::sync_file_range(fd(f), static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
  (void)offset;
  (void)len;
#endif
}

Error syncFile(fileHandle f) {
  if (::fsync(fd(f)) != 0) return fdError("sync", errno);
  return Error();
}

Error closeFile(fileHandle* f) {
  if (!f->open()) return Error();
  int d = fd(*f);
  f->h = -1;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(d) != 0 && errno != EINTR) return fdError("close", errno);
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno)));
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return Error();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t regularFileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::pair<std::string, Error> readSmallFile(const std::string& path, int64_t max) {
  // Non-blocking, so a FIFO in the file's place cannot hold the caller.
  int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return {"", pathError("open", path, errno)};
  struct stat st;
  if (::fstat(d, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) {
    ::close(d);
    return {"", Error::New(Sprintf("read %s: not a regular file of at most %d bytes", path, max))};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(d, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(d);
      return {"", pathError("read", path, err)};
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (static_cast<int64_t>(out.size()) > max) {
      ::close(d);
      return {"", Error::New(Sprintf("read %s: larger than %d bytes", path, max))};
    }
  }
  ::close(d);
  return {out, Error()};
}

std::pair<fileHandle, Error> createFresh(const std::string& path, int perm) {
  // Unlinking a link removes the link itself, never what it leads to. A
  // directory cannot be unlinked (EISDIR), which is reported as the reason
  // the file could not be made.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {fileHandle{}, pathError("open", path, errno)};
  int d;
  do {
    d = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (d < 0 && errno == EINTR);
  if (d < 0) return {fileHandle{}, pathError("open", path, errno)};
  return {fileHandle{d}, Error()};
}

std::pair<fileHandle, Error> openOwn(const std::string& path, int perm) {
  int d;
  // Non-blocking, so a FIFO in the file's place cannot hold the open; it
  // changes nothing for a regular file.
  do {
    d = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (d < 0 && errno == EINTR);
  if (d < 0) {
    if (errno == ELOOP) return createFresh(path, perm);  // a symbolic link
    return {fileHandle{}, pathError("open", path, errno)};
  }
  struct stat st;
  if (::fstat(d, &st) != 0) {
    int err = errno;
    ::close(d);
    return {fileHandle{}, pathError("stat", path, err)};
  }
  // A second name means the bytes are shared with a file elsewhere.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) return {fileHandle{d}, Error()};
  ::close(d);
  return createFresh(path, perm);
}

size_t nameStart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::pair<int64_t, Error> freeSpace(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  struct statvfs st;
  if (::statvfs(d.c_str(), &st) != 0) return {0, pathError("statvfs", d, errno)};
  const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  return {static_cast<int64_t>(bytes > kMax ? kMax : bytes), Error()};
}

int64_t storedBytes(const std::string& path) {
  struct stat st;
  // A file with another name keeps its blocks when this name is replaced.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

std::pair<fileHandle, Error> lockFile(const std::string& path, bool* busy) {
  *busy = false;
  // Each retry follows a change at `path` made by another run (a lock file
  // removed, a link replaced); a path that keeps changing is given up.
  constexpr int kTries = 100;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTries) return {fileHandle{}, Error::New(Sprintf("lock %s: the file keeps changing", path))};
    int d = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (d < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // A lock file is never a link: one planted there goes.
      if (err == ELOOP && ::unlink(path.c_str()) == 0) continue;
      return {fileHandle{}, pathError("open", path, err)};
    }
    int r;
    do {
      r = ::flock(d, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      int err = errno;
      ::close(d);
      *busy = err == EWOULDBLOCK;
      return {fileHandle{}, pathError("lock", path, err)};
    }
    // The holder before us removes the file before it lets go, so the lock
    // may now be on a file that no longer has this name; another run may
    // already hold the file that has. Only the file at `path` counts.
    struct stat held, named;
    if (::fstat(d, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        ::close(d);
        return {fileHandle{}, Error::New(Sprintf("lock %s: not a regular file", path))};
      }
      return {fileHandle{d}, Error()};
    }
    ::close(d);
  }
}

void unlockFile(fileHandle* f, const std::string& path) {
  if (!f->open()) return;
  // Only our own file goes: one that someone removed and another run made
  // anew under the name is that run's lock.
  struct stat held, named;
  if (::fstat(fd(*f), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    (void)::unlink(path.c_str());
  }
  (void)closeFile(f);
}

pathKind pathKindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathKind::missing;
  if (S_ISDIR(st.st_mode)) return pathKind::directory;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return pathKind::special;
  }
  return pathKind::other;
}

bool ownedByAnotherUser(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

dirAccess directoryAccess(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOTDIR ? dirAccess::notDirectory : dirAccess::missing;
  if (!S_ISDIR(st.st_mode)) return dirAccess::notDirectory;
  // Creating an entry takes write and search permission, checked with the
  // IDs the process acts with; a read-only mount fails here as well.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return dirAccess::notWritable;
  return dirAccess::ok;
}

nameLimit fileNameLimit(const std::string& dir, const std::string& name) {
  errno = 0;
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // No answer (or no limit) from the file system: the usual one.
  return {name.size(), max > 0 ? static_cast<size_t>(max) : size_t{NAME_MAX}};
}

}  // namespace velquist::download
