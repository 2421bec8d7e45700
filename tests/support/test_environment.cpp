/*
 * Controls what tests see as environment variables, either through a lookup function over a
 * private map or by changing the real process environment for a while. The second way collects the
 * affected names first, then saves and replaces each value; the destructor restores from the same
 * map.
 */
#include "support/test_environment.h"

#include <cstdlib>
#include <utility>

namespace nimbrel::testing {

Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

}  // namespace nimbrel::testing

namespace nimbrel::testing {

ScopedProcessEnvironment::ScopedProcessEnvironment(
    const std::map<std::string, std::string>& variables) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    saved_.emplace(name, std::nullopt);
  }
  // emplace keeps an existing entry, so a proxy variable that the caller also sets is listed once.
  for (const auto& [name, value] : variables) saved_.emplace(name, std::nullopt);
  for (auto& [name, before] : saved_) {
    // A name that was unset keeps nullopt, which is distinct from an empty string; the destructor
    // chooses between setenv and unsetenv by it.
    if (const char* value = std::getenv(name.c_str()); value != nullptr) before = value;
    const auto given = variables.find(name);
    if (given == variables.end()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), given->second.c_str(), 1);
    }
  }
}

ScopedProcessEnvironment::~ScopedProcessEnvironment() {
  for (const auto& [name, before] : saved_) {
    if (before) {
      setenv(name.c_str(), before->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace nimbrel::testing
