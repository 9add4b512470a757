// The file operations of a download, one implementation per platform.
// Paths are UTF-8.
#ifndef VELQUIST_DOWNLOAD_FILE_H_
#define VELQUIST_DOWNLOAD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace velquist::download {

// An open file. Positioned writes through one handle may come from several
// threads at once.
struct fileHandle {
  intptr_t h = -1;
  bool open() const { return h != -1; }
};

// Opens `path` for reading and writing, creating it with `perm` (before the
// umask) when missing; `truncate` empties an existing file.
std::pair<fileHandle, Error> openReadWrite(const std::string& path, bool truncate, int perm);
// Opens an existing file for reading.
std::pair<fileHandle, Error> openRead(const std::string& path);
// Reads up to `n` bytes from the current position; 0 at the end.
std::pair<size_t, Error> readSome(fileHandle f, char* buf, size_t n);
// Sets the length, extending with zero bytes or cutting.
Error setLength(fileHandle f, int64_t size);
// The current length.
std::pair<int64_t, Error> fileLength(fileHandle f);
// Reads exactly `n` bytes at `offset`, or fails (also at the end of the file).
Error readAt(fileHandle f, char* buf, size_t n, int64_t offset);
// Writes all `n` bytes at `offset`, or fails.
Error writeAt(fileHandle f, const char* data, size_t n, int64_t offset);
// Flushes the file's data to the storage device.
Error syncFile(fileHandle f);
// Asks the system to start writing `len` bytes at `offset` to the storage
// device without waiting, so a later syncFile has less left to do. Only a
// hint: where the platform has no such call it does nothing.
void startWriteback(fileHandle f, int64_t offset, int64_t len);
// Closes the handle (which becomes invalid) and reports the close's error.
Error closeFile(fileHandle* f);

// Renames `from` to `to`, replacing `to` if it exists, in one step.
Error renameReplace(const std::string& from, const std::string& to);
// Removes a file; an error for a missing one too (callers that do not care
// ignore it).
Error removeFile(const std::string& path);
// True when the file system has information for `path` (file, directory or
// anything else; a dangling symbolic link counts).
bool pathExists(const std::string& path);
// The size of a regular file, or -1 when `path` is missing or not one.
int64_t regularFileSize(const std::string& path);
// Reads a whole regular file of at most `max` bytes.
std::pair<std::string, Error> readSmallFile(const std::string& path, int64_t max);
// Writes `data` to `path`, creating it with `perm` or emptying it first.
Error writeWholeFile(const std::string& path, const std::string& data, int perm);

// What stands at a path, its final link not followed.
enum class pathKind { missing, directory, other };
pathKind pathKindOf(const std::string& path);
// Whether a new file can be created in the directory `dir` (following
// links): ok, or why not.
enum class dirAccess { ok, missing, notDirectory, notWritable };
dirAccess directoryAccess(const std::string& dir);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_FILE_H_
