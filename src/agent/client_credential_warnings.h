#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"

namespace nimbrel {

// The warnings about the client certificate's settings that hold for the whole run, logged once
// after the server URL is known: the variables are unused unless the URL is wss, and a key file
// that its group or others can read is no secret. Errors in the files themselves fail each dial
// instead, since the files are read anew at every dial.
std::vector<std::string> clientCredentialWarnings(const std::string& wsURL,
                                                  const Environment& environment);

}  // namespace nimbrel
