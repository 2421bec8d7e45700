#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace nimbrel::receiver {

// The whole of a file an option names (the web users, the accounts, the client CAs, the CRL),
// read as every system file is (a regular file only, never waiting, at most `maxBytes`); the
// error is "PATH: why", in the system's words.
Result<std::string> readSettingsFile(const std::string& path, off_t maxBytes);

}  // namespace nimbrel::receiver
