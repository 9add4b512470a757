#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool readWholeFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

Error writeOwnerFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return pathError("write", path, e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) return pathError("close", path, errno);
  return Error();
}

}  // namespace velquist::probe
