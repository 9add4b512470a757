#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/probe/cache_dir.h"

namespace velquist::probe {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Error pathError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

std::string userCacheDir() {
#if defined(__APPLE__)
  std::string home = env("HOME");
  return home.empty() ? std::string() : joinPath(home, "Library/Caches");
#else
  // A relative $XDG_CACHE_HOME is invalid by the XDG rules and is ignored.
  std::string xdg = env("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  return home.empty() ? std::string() : joinPath(home, ".cache");
#endif
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  while (!parent.empty() && parent != "/" && parent.back() == '/') parent.pop_back();
  if (!parent.empty() && parent != dir) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Lost a race with another creator, or "dir/" after "dir" was made.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, e);
  }
  return Error();
}

bool readRegularFile(const std::string& path, size_t limit, std::string* out) {
  // Look before opening: opening a device or a FIFO can block or have effects
  // of its own.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // The path may have been swapped since: decide on what was opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return false;
  }
  out->clear();
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    // A file that grows while it is read is held to the same limit.
    if (static_cast<size_t>(n) > limit - out->size()) {
      close(fd);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

Error replaceOwnerFile(const std::string& path, std::string_view data) {
  // mkostemp creates the file exclusively (never opening an existing file or
  // link) with permissions 0600.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("create", tmp, errno);
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return pathError(op, tmp, err);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Without this, a crash of the whole system soon after the rename could
  // leave the new name on a file whose data never reached the disk.
  if (fsync(fd) != 0) return fail("sync", errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Errorf("rename %s %s: %s", tmp, path, std::strerror(e));
  }
  return Error();
}

}  // namespace velquist::probe
