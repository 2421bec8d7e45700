#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace nimbrel {

// What kind of failure a libcurl code is, the same for every client: a deadline that ran out, a
// peer or proxy that would not take the connection, an answer that does not parse; everything
// else is kOther.
ErrorKind errorKindOf(CURLcode code);

}  // namespace nimbrel
