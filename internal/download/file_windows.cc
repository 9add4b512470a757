// The file operations of a download on Windows. Names are UTF-8 turned into
// UTF-16 for the wide-character API, so Chinese names work whatever the
// code page. Files are shared for reading, writing and deletion, as POSIX
// files are: a partial file can be renamed or removed while a reader has it.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/win_text.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile call is asked to move.
constexpr size_t kMaxIO = 1 << 30;

// "open out.bin.part: the system cannot find the file specified".
Error pathError(const char* op, const std::string& path, DWORD code) {
  return Error::New(Sprintf("%s %s: %s", op, path, systemMessage(code)));
}

Error handleError(const char* op, DWORD code) { return Error::New(Sprintf("%s: %s", op, systemMessage(code))); }

Error badName(const char* op, const std::string& path) {
  return Error::New(Sprintf("%s %s: file name is not valid UTF-8", op, path));
}

HANDLE handle(fileHandle f) { return reinterpret_cast<HANDLE>(f.h); }

fileHandle wrap(HANDLE h) { return fileHandle{reinterpret_cast<intptr_t>(h)}; }

// Opens `path` for `access`, following links unless `flags` hold
// FILE_FLAG_OPEN_REPARSE_POINT; an error names `op`.
std::pair<HANDLE, Error> openPath(const char* op, const std::string& path, DWORD access, DWORD disposition,
                                  DWORD flags = 0) {
  std::wstring w;
  if (!toWide(path, &w)) return {INVALID_HANDLE_VALUE, badName(op, path)};
  HANDLE h = CreateFileW(w.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {h, pathError(op, path, GetLastError())};
  return {h, Error()};
}

// True for an open handle on a file on a disk (not a directory, pipe,
// console or other device); its size goes to `size`.
bool regularFile(HANDLE h, int64_t* size) {
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER len;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(h, &len)) {
    return false;
  }
  *size = len.QuadPart;
  return true;
}

// True for a handle opened on a reparse point itself (a symbolic link, a
// junction); false also when the information cannot be read.
bool reparsePoint(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The offset of readAt and writeAt travels in an OVERLAPPED record, so
// callers on several threads never share a file position; the handle is
// synchronous, so each call has finished when it returns.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

std::pair<fileHandle, Error> openReadWrite(const std::string& path, bool truncate, int /*perm*/) {
  // The ACL inherited from the folder decides who may read the file; there
  // are no permission bits to apply.
  auto [h, err] = openPath("open", path, GENERIC_READ | GENERIC_WRITE, truncate ? CREATE_ALWAYS : OPEN_ALWAYS);
  if (err) return {fileHandle{}, err};
  return {wrap(h), Error()};
}

std::pair<fileHandle, Error> openRead(const std::string& path) {
  auto [h, err] = openPath("open", path, GENERIC_READ, OPEN_EXISTING);
  if (err) return {fileHandle{}, err};
  return {wrap(h), Error()};
}

std::pair<size_t, Error> readSome(fileHandle f, char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(handle(f), buf, static_cast<DWORD>(std::min(n, kMaxIO)), &got, nullptr)) {
    return {0, handleError("read", GetLastError())};
  }
  return {static_cast<size_t>(got), Error()};
}

Error setLength(fileHandle f, int64_t size) {
  // Leaves the file position alone, unlike SetEndOfFile; the new bytes read
  // as zeros.
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handle(f), FileEndOfFileInfo, &info, sizeof info)) {
    return handleError("truncate", GetLastError());
  }
  return Error();
}

std::pair<int64_t, Error> fileLength(fileHandle f) {
  LARGE_INTEGER len;
  if (!GetFileSizeEx(handle(f), &len)) return {0, handleError("stat", GetLastError())};
  return {len.QuadPart, Error()};
}

Error readAt(fileHandle f, char* buf, size_t n, int64_t offset) {
  while (n > 0) {
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    if (!ReadFile(handle(f), buf, static_cast<DWORD>(std::min(n, kMaxIO)), &got, &o)) {
      DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) return handleError("read", code);
    }
    if (got == 0) return Error::New("read: unexpected end of file");
    buf += got;
    n -= got;
    offset += got;
  }
  return Error();
}

Error scanAt(fileHandle f, int64_t offset, int64_t length,
             const std::function<void(int64_t, const char*, size_t)>& take) {
  constexpr size_t kPiece = 256 * 1024;
  auto buf = std::make_unique<char[]>(kPiece);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kPiece)));
    if (Error e = readAt(f, buf.get(), n, offset)) return e;
    take(offset, buf.get(), n);
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return Error();
}

Error writeAt(fileHandle f, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    if (!WriteFile(handle(f), data, static_cast<DWORD>(std::min(n, kMaxIO)), &done, &o)) {
      return handleError("write", GetLastError());
    }
    if (done == 0) return Error::New("write: no progress");
    data += done;
    n -= done;
    offset += done;
  }
  return Error();
}

Error syncFile(fileHandle f) {
  if (!FlushFileBuffers(handle(f))) return handleError("sync", GetLastError());
  return Error();
}

// Windows writes cached data back on its own schedule; FlushFileBuffers at
// the end waits for it.
void preallocate(fileHandle, int64_t) {}
void startWriteback(fileHandle, int64_t, int64_t) {}

Error closeFile(fileHandle* f) {
  if (!f->open()) return Error();
  HANDLE h = handle(*f);
  f->h = -1;
  if (!CloseHandle(h)) return handleError("close", GetLastError());
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  std::wstring wfrom, wto;
  if (!toWide(from, &wfrom) || !toWide(to, &wto)) {
    return Error::New(Sprintf("rename %s %s: file name is not valid UTF-8", from, to));
  }
  // Write-through: the rename has reached the disk when the call returns.
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::New(Sprintf("rename %s %s: %s", from, to, systemMessage(GetLastError())));
  }
  return Error();
}

Error removeFile(const std::string& path) {
  std::wstring w;
  if (!toWide(path, &w)) return badName("remove", path);
  if (!DeleteFileW(w.c_str())) return pathError("remove", path, GetLastError());
  return Error();
}

bool pathExists(const std::string& path) {
  std::wstring w;
  // The attributes of a link itself: a dangling link counts.
  return toWide(path, &w) && GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int64_t regularFileSize(const std::string& path) {
  // No access asked for: only the file's information is read, from a link
  // itself when there is one.
  auto [h, err] = openPath("stat", path, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (err) return -1;
  int64_t size = -1;
  if (!regularFile(h, &size) || reparsePoint(h)) size = -1;
  CloseHandle(h);
  return size;
}

std::pair<std::string, Error> readSmallFile(const std::string& path, int64_t max) {
  auto [h, err] = openPath("open", path, GENERIC_READ, OPEN_EXISTING);
  if (err) return {"", err};
  int64_t size = 0;
  if (!regularFile(h, &size) || size > max) {
    CloseHandle(h);
    return {"", Error::New(Sprintf("read %s: not a regular file of at most %d bytes", path, max))};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return {"", pathError("read", path, code)};
    }
    if (got == 0) break;
    out.append(buf, got);
    if (static_cast<int64_t>(out.size()) > max) {
      CloseHandle(h);
      return {"", Error::New(Sprintf("read %s: larger than %d bytes", path, max))};
    }
  }
  CloseHandle(h);
  return {out, Error()};
}

std::pair<fileHandle, Error> createFresh(const std::string& path, int /*perm*/) {
  std::wstring w;
  if (!toWide(path, &w)) return {fileHandle{}, badName("open", path)};
  // Deleting a symbolic link removes the link itself, never what it leads
  // to; a directory cannot be deleted this way, which is reported as the
  // reason the file could not be made.
  if (!DeleteFileW(w.c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return {fileHandle{}, pathError("open", path, code)};
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {fileHandle{}, pathError("open", path, GetLastError())};
  return {wrap(h), Error()};
}

std::pair<fileHandle, Error> openOwn(const std::string& path, int perm) {
  auto [h, err] = openPath("open", path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
  if (err) return {fileHandle{}, err};
  BY_HANDLE_FILE_INFORMATION info;
  int64_t size = 0;
  // A second name means the bytes are shared with a file elsewhere.
  if (regularFile(h, &size) && GetFileInformationByHandle(h, &info) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && info.nNumberOfLinks == 1) {
    return {wrap(h), Error()};
  }
  CloseHandle(h);
  return createFresh(path, perm);
}

size_t nameStart(const std::string& path) {
  size_t sep = path.find_last_of("/\\:");
  return sep == std::string::npos ? 0 : sep + 1;
}

std::pair<int64_t, Error> freeSpace(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  std::wstring w;
  if (!toWide(d, &w)) return {0, badName("free space", d)};
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) return {0, pathError("free space", d, GetLastError())};
  constexpr ULONGLONG kMax = static_cast<ULONGLONG>(INT64_MAX);
  return {static_cast<int64_t>(avail.QuadPart > kMax ? kMax : avail.QuadPart), Error()};
}

int64_t storedBytes(const std::string& path) {
  std::wstring w;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!toWide(path, &w) || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return 0;
  }
  // The space on the disk, which for a sparse or compressed file is less
  // than its length.
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeW(w.c_str(), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

std::pair<fileHandle, Error> lockFile(const std::string& path, bool* busy) {
  *busy = false;
  std::wstring w;
  if (!toWide(path, &w)) return {fileHandle{}, badName("open", path)};
  // No sharing at all: while the handle is open nobody else opens the file,
  // and the system deletes it when the handle closes, also when the process
  // dies. A link in its place is opened (and so deleted) itself.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *busy = code == ERROR_SHARING_VIOLATION;
    return {fileHandle{}, pathError(*busy ? "lock" : "open", path, code)};
  }
  return {wrap(h), Error()};
}

// Closing the handle deletes the file (FILE_FLAG_DELETE_ON_CLOSE).
void unlockFile(fileHandle* f, const std::string& /*path*/) { (void)closeFile(f); }

pathKind pathKindOf(const std::string& path) {
  std::wstring w;
  if (!toWide(path, &w)) return pathKind::missing;
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathKind::missing;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return pathKind::directory;
  // A device or pipe name opens as something other than a file on a disk.
  // No access is asked for, so opening it changes nothing.
  auto [h, err] = openPath("stat", path, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (err) return pathKind::other;
  const bool special = GetFileType(h) != FILE_TYPE_DISK;
  CloseHandle(h);
  return special ? pathKind::special : pathKind::other;
}

bool ownedByAnotherUser(const std::string& path) {
  // A file's owner on Windows is a security identifier whose rights are set
  // by its access list, not by ownership; files in a user's own directory
  // are that user's to use. Nothing is refused for its owner here.
  (void)path;
  return false;
}

nameLimit fileNameLimit(const std::string& dir, const std::string& name) {
  std::wstring w;
  (void)toWide(name, &w);
  nameLimit out{w.size(), 255};
  // The volume's own limit, where it says.
  std::wstring wdir;
  wchar_t root[MAX_PATH];
  DWORD max = 0;
  if (toWide(dir, &wdir) && GetVolumePathNameW(wdir.c_str(), root, MAX_PATH) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, &max, nullptr, nullptr, 0) && max > 0) {
    out.limit = max;
  }
  return out;
}

dirAccess directoryAccess(const std::string& dir) {
  std::wstring w;
  if (!toWide(dir, &w)) return dirAccess::missing;
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return code == ERROR_DIRECTORY ? dirAccess::notDirectory : dirAccess::missing;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return dirAccess::notDirectory;
  // The read-only attribute says nothing about a directory and its access
  // list is hard to evaluate, so a hidden file is created and deleted when
  // its handle closes: the system removes it even if the process dies.
  if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w += L'\\';
  w += L".velquist-check-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ? dirAccess::notWritable : dirAccess::ok;
  }
  CloseHandle(h);
  return dirAccess::ok;
}

}  // namespace velquist::download
