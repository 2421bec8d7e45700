#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace nimbrel {

// What is wrong with the client certificate's settings for the whole run, logged once (after
// "Warning: ") when the server URL is known: the variables are unused unless the URL is wss, and a
// key file that its group or others can read is no secret. Errors in the files themselves fail
// each dial instead, since the files are read anew at every dial.
std::optional<std::string> clientCredentialWarning(const std::string& wsURL,
                                                   const Environment& environment);

}  // namespace nimbrel
