// For tests: a fresh directory of their own under the system's temporary
// directory.
#ifndef VELQUIST_BASE_TEMP_DIR_H_
#define VELQUIST_BASE_TEMP_DIR_H_

#include <string>

namespace velquist {

// Creates a new, empty directory named `prefix` and a random suffix, and
// returns its path; empty text when none could be made.
std::string MakeTempDir(const std::string& prefix);

}  // namespace velquist

#endif  // VELQUIST_BASE_TEMP_DIR_H_
