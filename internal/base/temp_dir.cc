/*
 * Makes a directory under the system's temporary directory, drawing random names until one is
 * free; it gives up after 100 names or at the first error.
 */
#include "internal/base/temp_dir.h"

#include <filesystem>
#include <random>

namespace velquist {

std::string MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return "";
  std::mt19937_64 rng(std::random_device{}());
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = prefix;
    // sizeof counts the closing NUL, so 1 is taken off to leave the 36 letters and digits.
    for (int i = 0; i < 10; i++) name += kChars[rng() % (sizeof kChars - 1)];
    // create_directory is false when the name exists already: try another.
    if (fs::create_directory(base / name, ec)) return (base / name).string();
    if (ec) return "";
  }
  return "";
}

}  // namespace velquist
