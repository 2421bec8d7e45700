#pragma once

#include <map>
#include <string>

#include "platform/environment.h"

namespace nimbrel::testing {

// An environment holding only `variables`, so that no test depends on the proxy variables (or any
// other) of the process that runs it. An empty value reads as unset, as in the real environment.
Environment environmentOf(std::map<std::string, std::string> variables);

}  // namespace nimbrel::testing
