/*
 * Sets and removes environment variables through POSIX setenv and unsetenv, overwriting existing
 * values.
 */
#include <cstdlib>

#include "internal/base/scoped_env.h"

namespace velquist {

void setEnvVar(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void unsetEnvVar(const char* name) { unsetenv(name); }

}  // namespace velquist
