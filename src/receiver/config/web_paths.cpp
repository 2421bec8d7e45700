/*
 * Matches whole paths, except that /api also covers everything below it; /apix is not matched.
 */
#include "receiver/config/web_paths.h"

namespace nimbrel::receiver {

bool servedOverHTTP(std::string_view path) {
  return path == "/" || path == "/metrics" || path == "/healthz" || path == "/api" ||
         path.starts_with("/api/");
}

}  // namespace nimbrel::receiver
