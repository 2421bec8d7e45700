/*
 * Runs libcurl's global set-up once per process, even with concurrent callers.
 */
#include "platform/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace nimbrel {

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace nimbrel
