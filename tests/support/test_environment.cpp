#include "support/test_environment.h"

#include <utility>

namespace nimbrel::testing {

Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

}  // namespace nimbrel::testing
