#pragma once

#include "base/environment.h"
#include "check_report.h"

namespace nimbrel::check {

// What this binary carries, so that an operator can answer a security scanner without unpacking
// it: the agent's version and flavour (static or linked against the system's libraries), the
// versions of OpenSSL, libcurl, c-ares and zlib in use, the Debian source packages a static build
// was made from, and the trust store a wss dial would use here. Always "ok": it only informs.
Step buildStep(const Environment& environment);

}  // namespace nimbrel::check
