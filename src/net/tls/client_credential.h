#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/result.h"
#include "net/tls/certificate_facts.h"

// The client certificate a wss dial presents when the server asks for one: a PEM certificate
// (with any intermediates after it) and its PEM private key, named by two environment variables
// and read anew at every dial, so that replacing the files rotates the certificate.

namespace nimbrel {

inline constexpr std::string_view kClientCertificateVariable = "NIMBREL_CLIENT_CERT";
inline constexpr std::string_view kClientKeyVariable = "NIMBREL_CLIENT_KEY";

// The most read from the certificate file (a chain is a few kilobytes) and from the key file (an
// RSA key of 16384 bits is about 13 KB of PEM).
inline constexpr std::size_t kMaxClientCertificateBytes = 1024 * 1024;
inline constexpr std::size_t kMaxClientKeyBytes = 64 * 1024;

struct ClientCredentialPaths {
  std::string certificate;  // NIMBREL_CLIENT_CERT
  std::string key;          // NIMBREL_CLIENT_KEY

  bool anySet() const { return !certificate.empty() || !key.empty(); }
};
ClientCredentialPaths clientCredentialPaths(const Environment& environment);

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A certificate, its chain and the key that matches it, loaded for one dial.
struct ClientCredential {
  std::unique_ptr<X509, X509Free> certificate;
  std::vector<std::unique_ptr<X509, X509Free>> chain;  // what followed the first certificate
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  CertificateFacts facts;
};

// The credential the environment names: none when neither variable is set. Fails, naming the
// file (never what is in it), when only one is set, a file is missing, unreadable or holds no PEM
// certificate or key, the key is encrypted or does not match the certificate, or the certificate
// has expired at `now`. The key's bytes are read into a SecretBuffer and wiped once parsed.
Result<std::optional<ClientCredential>> loadClientCredential(
    const Environment& environment,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Has the TLS context present the credential whenever the server asks for a certificate; the
// context takes its own references. False when OpenSSL refuses it.
bool useClientCredential(SSL_CTX* context, const ClientCredential& credential);

// Whether users other than the owner (its group, others) may read the file: a key file should be
// the owner's alone. False when the file cannot be opened.
bool readableByOthers(const std::string& path);

}  // namespace nimbrel
