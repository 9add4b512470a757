// Where the per-user cache lives and how the history file is put there; one
// implementation per platform (cache_dir_posix.cc, cache_dir_windows.cc).
#ifndef VELQUIST_PROBE_CACHE_DIR_H_
#define VELQUIST_PROBE_CACHE_DIR_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velquist::probe {

// The per-user cache directory, or empty text when the system gives none.
std::string userCacheDir();

// `dir` followed by the platform's separator and `name`.
std::string joinPath(const std::string& dir, const std::string& name);

// The directory part of `path` (empty when it has none).
std::string parentDir(const std::string& path);

// Creates `dir` and any missing parents, each with permissions 0755 where the
// platform has them; ok when it already exists as a directory.
Error makeDirs(const std::string& dir);

// Reads the file at `path` into `out` when it is a regular file (a symbolic
// link to one counts) of at most `limit` bytes. Never blocks: a FIFO, a
// device, a directory or anything else is refused without being read. False
// when the file is missing, refused, larger than `limit` or unreadable.
bool readRegularFile(const std::string& path, size_t limit, std::string* out);

// Replaces the file at `path` by one holding `data`, readable and writable by
// the owner only. The data goes to a new file with a unique temporary name in
// the same directory, is flushed to the storage device, and is then renamed
// over `path`: readers, and a process killed at any instant, find either the
// old file or the whole new one. Whatever was at `path`, a symbolic link
// included, is replaced itself and never written through. The temporary file
// is removed on every failure. Errors name the operation, the file and the
// system's reason.
Error replaceOwnerFile(const std::string& path, std::string_view data);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CACHE_DIR_H_
