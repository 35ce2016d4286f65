/*
 * Saves a variable's value on construction and lets the test set or unset it; on destruction it
 * writes the saved value back or removes a variable that was absent.
 */
#pragma once
// Restores an environment variable when the test ends.
#include <stdlib.h>

#include <optional>
#include <string>

namespace kronvik::platform {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const char* value) { setenv(name_, value, 1); }
  void unset() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kronvik::platform
