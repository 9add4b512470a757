// Where the per-user cache lives and how the history file is put there; one
// implementation per platform (cache_dir_posix.cc, cache_dir_windows.cc).
#ifndef VELQUIST_PROBE_CACHE_DIR_H_
#define VELQUIST_PROBE_CACHE_DIR_H_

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

// Reads the whole file at `path` into `out`; false when it cannot be opened
// or read (a directory, a missing file).
bool readWholeFile(const std::string& path, std::string* out);

// Writes `data` to `path`, creating it (owner read and write only) or
// truncating it in place.
Error writeOwnerFile(const std::string& path, std::string_view data);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_CACHE_DIR_H_
