#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/environment.h"

namespace nimbrel::testing {

// An environment holding only `variables`, so that no test depends on the proxy variables (or any
// other) of the process that runs it. An empty value reads as unset, as in the real environment.
Environment environmentOf(std::map<std::string, std::string> variables);

}  // namespace nimbrel::testing

namespace nimbrel::testing {

// Sets `variables` in the process's real environment for the life of the object, every proxy
// variable not named there unset, and puts back what was there before: for the tests that must
// see what a library reading the environment by itself would see.
class ScopedProcessEnvironment {
 public:
  explicit ScopedProcessEnvironment(const std::map<std::string, std::string>& variables);
  ~ScopedProcessEnvironment();
  ScopedProcessEnvironment(const ScopedProcessEnvironment&) = delete;
  ScopedProcessEnvironment& operator=(const ScopedProcessEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace nimbrel::testing
