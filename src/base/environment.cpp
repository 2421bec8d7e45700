#include "base/environment.h"

#include <cstdlib>

namespace nimbrel {

Environment processEnvironment() {
  return [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
}

}  // namespace nimbrel
