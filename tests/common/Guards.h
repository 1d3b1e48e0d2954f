// SPDX-License-Identifier: MIT
// Guards that set a process-wide switch for one scope and put the previous
// state back when the scope ends, also when an assertion returns early.
#ifndef TESTS_COMMON_GUARDS_H
#define TESTS_COMMON_GUARDS_H

#include <cstdlib>
#include <string>

// Sets environment variable `name` to `value`; restores its previous value,
// or removes it when it had none.
class CEnvironmentSetting {
 public:
  CEnvironmentSetting(const char* name, const std::string& value) : name_(name) {
    const char* previous = std::getenv(name);
    had_ = previous != nullptr;
    if (had_) previous_ = previous;
    setenv(name, value.c_str(), 1);
  }
  ~CEnvironmentSetting() {
    if (had_)
      setenv(name_.c_str(), previous_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  CEnvironmentSetting(const CEnvironmentSetting&) = delete;
  CEnvironmentSetting& operator=(const CEnvironmentSetting&) = delete;

 private:
  std::string name_, previous_;
  bool had_ = false;
};

#endif
