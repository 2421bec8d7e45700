#include "agent/client_credential_warning.h"

#include <fmt/format.h>

#include "base/log_text.h"
#include "base/url.h"
#include "net/tls/client_credential.h"

namespace nimbrel {
namespace {

// systemd hands a credential (LoadCredential=) to this service alone, in a folder no other user
// can open, whatever the file's own mode: systemd 254 and later make it readable by the service's
// group.
bool handedOverBySystemd(const std::string& key, const Environment& environment) {
  const std::string folder = environment("CREDENTIALS_DIRECTORY");
  return !folder.empty() && key.starts_with(folder + "/");
}

}  // namespace

std::optional<std::string> clientCredentialWarning(const std::string& wsURL,
                                                   const Environment& environment) {
  const ClientCredentialPaths paths = clientCredentialPaths(environment);
  if (!paths.anySet()) return std::nullopt;
  const Result<URL> url = parseURL(wsURL);
  if (!url.ok() || url.value().scheme != "wss") {
    const std::string names =
        !paths.certificate.empty() && !paths.key.empty()
            ? fmt::format("{} and {} are", kClientCertificateVariable, kClientKeyVariable)
            : fmt::format("{} is",
                          paths.key.empty() ? kClientCertificateVariable : kClientKeyVariable);
    return fmt::format("{} not used: the server URL is not wss", names);
  }
  if (!paths.key.empty() && !handedOverBySystemd(paths.key, environment) &&
      readableByOthers(paths.key)) {
    return fmt::format(
        "the client key {} can be read by its group or others: make it its owner's alone (chmod "
        "600)",
        escapeForLog(paths.key));
  }
  return std::nullopt;
}

}  // namespace nimbrel
