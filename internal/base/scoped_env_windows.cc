// Windows: _putenv_s changes the C library's copy and the process's own
// environment together; an empty value removes the variable.
#include <cstdlib>

#include "internal/base/scoped_env.h"

namespace velquist {

void setEnvVar(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

void unsetEnvVar(const char* name) { _putenv_s(name, ""); }

}  // namespace velquist
