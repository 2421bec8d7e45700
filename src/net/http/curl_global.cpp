#include "net/http/curl_global.h"

#include <curl/curl.h>

#include <mutex>

#ifndef NIMBREL_STATIC
#include <dlfcn.h>
#endif

namespace nimbrel {
namespace {

#ifdef NIMBREL_STATIC
// The static libcurl carries no GnuTLS: there is nothing to undo.
void releaseUnusedGnuTLS() {}
#else

// Debian's libcurl links librtmp, and with it GnuTLS, which sets itself up as it is loaded: about
// 100 kB of ASN.1 tables, held for the life of the process, that nothing of ours ever uses (every
// handle is limited to http and https, and TLS is OpenSSL's). Undoing that set-up gives the memory
// back. Looked up by name, so that a libcurl without GnuTLS behind it needs nothing here; GnuTLS
// counts its set-ups, so its own clean-up at exit then has nothing left to do.
void releaseUnusedGnuTLS() {
  using Deinit = void (*)();
  if (const auto deinit = reinterpret_cast<Deinit>(dlsym(RTLD_DEFAULT, "gnutls_global_deinit"))) {
    deinit();
  }
}
#endif

}  // namespace

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    releaseUnusedGnuTLS();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace nimbrel
