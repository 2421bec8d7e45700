#pragma once

#include <string>

// Certificates for the client-certificate tests, made with the openssl command: a CA that signs
// the server's certificate (for 127.0.0.1 and localhost) and the clients', and a second CA that no
// server trusts.
namespace nimbrel::testing {

struct ClientCertificateFiles {
  std::string certificate;
  std::string key;
};

class ClientCertificateAuthority {
 public:
  explicit ClientCertificateAuthority(const std::string& directory);

  const std::string& caFile() const { return caFile_; }
  const std::string& serverCertificate() const { return serverCertificate_; }
  const std::string& serverKey() const { return serverKey_; }

  // A client certificate for the common name `name`, valid for `days`, its key (mode 0600) beside
  // it as NAME.pem and NAME.key; signed by the other CA when `untrusted`.
  ClientCertificateFiles issue(const std::string& name, bool untrusted = false, int days = 2) const;
  // The key of `files` under a passphrase, as NAME.encrypted.key.
  std::string encryptedKey(const ClientCertificateFiles& files) const;
  // Revokes the certificate of `files` (signed by the CA) and returns the CA's CRL, which lists
  // every certificate revoked so far.
  std::string revoke(const ClientCertificateFiles& files) const;

 private:
  std::string directory_;
  std::string caFile_, caKey_, otherCAFile_, otherCAKey_;
  std::string serverCertificate_, serverKey_;
};

}  // namespace nimbrel::testing
