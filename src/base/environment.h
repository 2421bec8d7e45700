#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

// Looks up an environment variable; an unset variable reads as the empty text. Injected wherever
// the environment decides something, so tests supply their own instead of the process's.
using Environment = std::function<std::string(std::string_view name)>;

// The process's own environment.
Environment processEnvironment();

}  // namespace nimbrel
