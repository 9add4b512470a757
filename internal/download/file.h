// The file operations of a download, one implementation per platform.
// Paths are UTF-8.
#ifndef VELQUIST_DOWNLOAD_FILE_H_
#define VELQUIST_DOWNLOAD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace velquist::download {

// An open file. Positioned writes through one handle may come from several
// threads at once (file_posix.cc lets two of them into the kernel at a time).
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
// Passes the bytes [offset, offset + length) to `take` in order, a piece at
// a time with the offset of its first byte. Where the platform can map the
// file they come straight from the system's cache, not copied into a buffer
// first: the copy cost a download on paced edges a seventh of its CPU. Fails
// like readAt when the file ends before them, also when it is cut while
// being read (never a crash).
Error scanAt(fileHandle f, int64_t offset, int64_t length,
             const std::function<void(int64_t, const char*, size_t)>& take);
// Writes all `n` bytes at `offset`, or fails.
Error writeAt(fileHandle f, const char* data, size_t n, int64_t offset);
// Flushes the file's data to the storage device.
Error syncFile(fileHandle f);
// Asks the system to start writing `len` bytes at `offset` to the storage
// device without waiting, so a later syncFile has less left to do. Only a
// hint: where the platform has no such call it does nothing.
void startWriteback(fileHandle f, int64_t offset, int64_t len);
// Asks the file system to allocate the blocks of the first `size` bytes
// now, where it does so without writing them (ext4, XFS): the writes then
// skip the block-by-block reservation of delayed allocation, a good part of
// their cost. Elsewhere (tmpfs, say, which would zero every page at once)
// it does nothing; only a hint, failures are ignored.
void preallocate(fileHandle f, int64_t size);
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
// The size of a regular file, or -1 when `path` is missing or not one; a
// link is not followed (a link, even to a regular file, gives -1).
int64_t regularFileSize(const std::string& path);
// Reads a whole regular file of at most `max` bytes.
std::pair<std::string, Error> readSmallFile(const std::string& path, int64_t max);
// Writes `data` to `path`, creating it with `perm` or emptying it first.
Error writeWholeFile(const std::string& path, const std::string& data, int perm);

// ---- files beside the output ----
//
// Whatever else may have put an entry at one of these names (a symbolic
// link or a hard link leading elsewhere) is replaced, never written through.

// Creates `path` as a new, empty file for reading and writing with `perm`.
// Any entry of that name other than a directory is removed first; a
// directory is an error ("open PATH: is a directory").
std::pair<fileHandle, Error> createFresh(const std::string& path, int perm);
// Opens `path` for reading and writing, keeping its content when it is a
// regular file with no other name; anything else there is replaced as by
// createFresh. Created with `perm` when missing.
std::pair<fileHandle, Error> openOwn(const std::string& path, int perm);
// Writes `data` to a file made by createFresh.
Error writeFreshFile(const std::string& path, const std::string& data, int perm);

// Where the last component of `path` begins (0 without a directory part).
size_t nameStart(const std::string& path);
// Bytes the file system lets this user add in directory `dir`.
std::pair<int64_t, Error> freeSpace(const std::string& dir);
// Bytes of storage a regular file at `path` (not a link) occupies, which
// replacing it would give back; 0 when there is none.
int64_t storedBytes(const std::string& path);

// Takes an exclusive lock on the file `path`, creating it, without waiting.
// The lock belongs to the returned handle and ends when it is closed, also
// when the process dies. `busy` is set when another handle holds it.
std::pair<fileHandle, Error> lockFile(const std::string& path, bool* busy);
// Removes the lock file (when `path` still names it) and releases the lock,
// in that order, so that a run waiting for it never keeps a lock on a file
// that is no longer at `path`.
void unlockFile(fileHandle* f, const std::string& path);

// What stands at a path, its final link not followed: nothing, a
// directory, a device, FIFO or socket (`special`: replacing it would take
// the name from something that is no file's data), or anything else (a
// regular file, or a link, which replacing removes and never follows).
enum class pathKind { missing, directory, special, other };
pathKind pathKindOf(const std::string& path);
// True when an entry is at `path` (a link itself, not followed) and belongs
// to another user than the one this process acts as, so that its content is
// not this user's to trust. Always false where files have no such owner
// (Windows).
bool ownedByAnotherUser(const std::string& path);
// Whether a new file can be created in the directory `dir` (following
// links): ok, or why not.
enum class dirAccess { ok, missing, notDirectory, notWritable };
dirAccess directoryAccess(const std::string& dir);
// The longest file name the file system holding `dir` takes, in its own
// units (bytes on POSIX, UTF-16 code units on Windows), and `name`'s length
// in them.
struct nameLimit {
  size_t length = 0;
  size_t limit = 0;
};
nameLimit fileNameLimit(const std::string& dir, const std::string& name);

}  // namespace velquist::download

#endif  // VELQUIST_DOWNLOAD_FILE_H_
