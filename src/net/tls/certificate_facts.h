#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>

// What a certificate says about itself, for people: the server's as the dial saw it, the agent's
// own client certificate.

namespace nimbrel {

struct CertificateFacts {
  std::string subject;     // RFC 2253, "CN=web-1,O=Example"
  std::string commonName;  // the subject's CN
  std::string issuer;
  std::chrono::system_clock::time_point notAfter;
  std::string notAfterText;  // UTC, "2030-01-31T12:00:00Z"; empty when it does not parse
};
CertificateFacts certificateFacts(const X509* certificate);

// A name as RFC 2253 writes it.
std::string distinguishedName(const X509_NAME* name);

}  // namespace nimbrel
