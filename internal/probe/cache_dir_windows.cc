// Windows build: the cache is the local application data folder.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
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

bool readRegularFile(const std::string& path, size_t limit, std::string* out) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Only a file on a disk: not a pipe, a console or another device.
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(h, &size) ||
      static_cast<uint64_t>(size.QuadPart) > limit) {
    CloseHandle(h);
    return false;
  }
  out->clear();
  out->reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (n > limit - out->size()) {
      CloseHandle(h);
      return false;
    }
    out->append(buf, n);
  }
  CloseHandle(h);
  return true;
}

// The ACL of the user's own profile folder already keeps the file private;
// there are no permission bits to set.
Error replaceOwnerFile(const std::string& path, std::string_view data) {
  std::mt19937_64 rng(std::random_device{}());
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens an existing file or link; retry on a name clash.
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; attempt++) {
    tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rng() % 1000000000);
    h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return pathError("create", tmp, GetLastError());
  auto fail = [&](const char* op, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(widen(tmp).c_str());
    return pathError(op, tmp, code);
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) return fail("write", GetLastError());
    off += written;
  }
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", GetLastError());
  if (!MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(widen(tmp).c_str());
    return Errorf("rename %s %s: %s", tmp, path, systemMessage(code));
  }
  return Error();
}

}  // namespace velquist::probe
