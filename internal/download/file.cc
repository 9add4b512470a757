// The file operations built from the platform's ones (file_posix.cc,
// file_windows.cc).
#include "internal/base/format.h"
#include "internal/download/file.h"

namespace velquist::download {

// A failed write leaves the file empty or partly written; the old content is not restored.
Error writeWholeFile(const std::string& path, const std::string& data, int perm) {
  auto [f, err] = openReadWrite(path, true, perm);
  if (err) return err;
  Error werr = writeAt(f, data.data(), data.size(), 0);
  // Closes before werr is checked, so a failed write does not leak the handle.
  Error cerr = closeFile(&f);
  if (werr) return Error::Wrap(Sprintf("write %s: %s", path, werr.message()), werr);
  return cerr;
}

Error writeFreshFile(const std::string& path, const std::string& data, int perm) {
  auto [f, err] = createFresh(path, perm);
  if (err) return err;
  Error werr = writeAt(f, data.data(), data.size(), 0);
  Error cerr = closeFile(&f);
  // The write's error wins over the close's, and gains the path here, which writeAt never sees.
  if (werr) return Error::Wrap(Sprintf("write %s: %s", path, werr.message()), werr);
  return cerr;
}

}  // namespace velquist::download
