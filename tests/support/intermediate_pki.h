#pragma once

#include <string>

// A PKI of an operator's own, made by the openssl command: a root CA, an intermediate CA it
// signs, and agents' certificates the intermediate issues (each file holding the agent's
// certificate and the intermediate's, as a client sends its chain). Each CA has its CRL.
namespace nimbrel::testing {

class IntermediatePKI {
 public:
  explicit IntermediatePKI(std::string directory);

  // Both CAs, root first (for -client-ca), and the root's alone.
  std::string casFile() const { return directory_ + "/cas.pem"; }
  std::string rootFile() const { return directory_ + "/root.pem"; }
  // Both CAs' CRLs (for -crl), and the intermediate's alone.
  std::string crlsFile() const { return directory_ + "/crls.pem"; }
  std::string intermediateCRLFile() const { return directory_ + "/intermediate/crl.pem"; }

  struct Agent {
    std::string chain;  // the agent's certificate, then the intermediate's
    std::string key;
  };
  // A certificate whose common name is `account`, issued by the intermediate.
  Agent issue(const std::string& account) const;
  // The root revokes the intermediate and writes its CRL, and crls.pem, anew.
  void revokeIntermediate() const;

 private:
  std::string directory_;
};

}  // namespace nimbrel::testing
