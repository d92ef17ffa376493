#pragma once
// One environment variable set (or unset) for as long as a test or fixture lives, then put back
// exactly as it was. A test binary run whole keeps one environment for all its tests, so a value
// a test leaves behind would reach every later test in the process.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace qel::test_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is null.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_ ? old_->c_str() : nullptr); }

 private:
  void apply(const char* value) const {
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> old_;  // absent: the variable was not set
};

}  // namespace qel::test_support
