/*
 * Collects the program's version and flavour, the versions its libraries report at run time and
 * the trust store selected for the given environment into one step of the check.
 */
#include "build_facts.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include "net/tls/trust_store.h"

namespace nimbrel::check {
namespace {

#ifdef NIMBREL_STATIC
constexpr const char* kFlavour = "static";
#else
constexpr const char* kFlavour = "dynamic";
#endif

// Null and empty both give "none"; null is tested first because the second test dereferences the
// pointer.
std::string orNone(const char* text) {
  return text == nullptr || *text == '\0' ? std::string("none") : std::string(text);
}

}  // namespace

Step buildStep(const Environment& environment) {
  Step step{"build"};
  // The age field tells which members of the returned struct exist. ares came with
  // CURLVERSION_SECOND, so it is read only after that comparison.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  // libcurl names the c-ares it resolves with only when it was built with one.
  const std::string cares = curl->age >= CURLVERSION_SECOND ? orNone(curl->ares) : "none";
  step.summary = fmt::format("nimbrel {} ({}), {}, libcurl {}", NIMBREL_VERSION, kFlavour,
                             OpenSSL_version(OPENSSL_VERSION), curl->version);
  step.details = {
      {"version", NIMBREL_VERSION},
      {"flavour", kFlavour},
      {"openssl", OpenSSL_version(OPENSSL_VERSION)},
      {"libcurl", fmt::format("{} ({})", curl->version, orNone(curl->ssl_version))},
      {"c_ares", cares},
      {"zlib", zlibVersion()},
  };
#ifdef NIMBREL_STATIC_SOURCES
  step.details.push_back({"debian_sources", NIMBREL_STATIC_SOURCES});
#endif
  step.details.push_back({"trust_store", describeTrustStore(selectTrustStore(environment))});
  return step;
}

}  // namespace nimbrel::check
