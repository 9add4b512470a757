// The file operations of a download on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/format.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

// The system's text for an errno value, starting in lower case as it does
// inside a longer message ("no such file or directory").
std::string errText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "open out.bin.part: no such file or directory".
Error pathError(const char* op, const std::string& path, int err) {
  return Error::New(Sprintf("%s %s: %s", op, path, errText(err)));
}

Error fdError(const char* op, int err) { return Error::New(Sprintf("%s: %s", op, errText(err))); }

int fd(fileHandle f) { return static_cast<int>(f.h); }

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

Error writeAt(fileHandle f, const char* data, size_t n, int64_t offset) {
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
    return Error::New(Sprintf("rename %s %s: %s", from, to, errText(errno)));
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
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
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

pathKind pathKindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathKind::missing;
  return S_ISDIR(st.st_mode) ? pathKind::directory : pathKind::other;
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

}  // namespace velquist::download
