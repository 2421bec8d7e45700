#pragma once

#include <openssl/asn1.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"

namespace nimbrel::receiver {

// The server's side of TLS, loaded once at start from -cert and -key.
struct ServerCertificate {
  std::unique_ptr<boost::asio::ssl::context> context;
  std::vector<std::string> dnsNames;   // the certificate's subjectAltName DNS names, lowercase
  std::optional<std::string> warning;  // it has expired, or is not valid yet, at `now`
};

// Loads the certificate chain (PEM, the server's certificate first) and its key (PEM). Never asks
// for a pass phrase: an encrypted key is refused. Each error names the file and says why: missing
// or unreadable, no certificate or key in it, an encrypted key, a key of another certificate.
// A certificate outside its validity at `now` is served all the same (replacing it must not
// stop the fleet), with a warning to log.
Result<ServerCertificate> loadServerCertificate(const std::string& certificateFile,
                                                const std::string& keyFile, SystemTime now);

// "2026-05-01T13:45:07Z", or "?" for a time OpenSSL cannot read.
std::string asn1DateText(const ASN1_TIME* time);

}  // namespace nimbrel::receiver
