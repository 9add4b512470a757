// Windows build: the cache is the local application data folder.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/base/format.h"
#include "internal/probe/cache_dir.h"

namespace velquist::probe {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n > 0 ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L'.')) w.pop_back();
  return narrow(w);
}

Error pathError(const char* op, const std::string& path, DWORD code) {
  return Errorf("%s %s: %s", op, path, systemMessage(code));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string userCacheDir() {
  const wchar_t* v = _wgetenv(L"LocalAppData");
  return v == nullptr ? std::string() : narrow(v);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSep(dir.back())) return dir + name;
  return dir + "\\" + name;
}

std::string parentDir(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return std::string();
  return path.substr(0, sep);
}

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  DWORD attr = GetFileAttributesW(widen(dir).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return pathError("mkdir", dir, ERROR_DIRECTORY);
  }
  std::string parent = parentDir(dir);
  // "C:" is a drive, not a directory to create.
  if (!parent.empty() && parent.back() != ':') {
    if (Error err = makeDirs(parent)) return err;
  }
  if (!CreateDirectoryW(widen(dir).c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return Error();
    return pathError("mkdir", dir, code);
  }
  return Error();
}

bool readWholeFile(const std::string& path, std::string* out) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    out->append(buf, n);
  }
  CloseHandle(h);
  return true;
}

// The ACL of the user's own profile folder already keeps the file private;
// there are no permission bits to set.
Error writeOwnerFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return pathError("write", path, code);
    }
    off += written;
  }
  if (!CloseHandle(h)) return pathError("close", path, GetLastError());
  return Error();
}

}  // namespace velquist::probe
