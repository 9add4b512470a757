// For tests: sets an environment variable for the life of a scope and then
// restores what was there before.
#ifndef VELQUIST_BASE_SCOPED_ENV_H_
#define VELQUIST_BASE_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace velquist {

// Sets or removes a variable of the process's environment, where both the C
// library's getenv and the system see it. One implementation per platform
// (scoped_env_posix.cc, scoped_env_windows.cc).
void setEnvVar(const char* name, const std::string& value);
void unsetEnvVar(const char* name);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setEnvVar(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      setEnvVar(name_.c_str(), *old_);
    } else {
      unsetEnvVar(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velquist

#endif  // VELQUIST_BASE_SCOPED_ENV_H_
