#pragma once

#include <string>
#include <vector>

// The fleet's CA as the README has operators make it: scripts/nimbrel-ca in a folder of the
// test's own, which issues the agents' certificates and the receiver's, and revokes them.
namespace nimbrel::testing {

// An agent's key and certificate, as `nimbrel-ca issue` writes them.
struct IssuedCertificate {
  std::string certificate;
  std::string key;
  std::string serial;
};

class AgentsCA {
 public:
  // Makes the CA and its (empty) CRL in `directory`.
  explicit AgentsCA(std::string directory);

  std::string caFile() const { return directory_ + "/ca.pem"; }
  std::string crlFile() const { return directory_ + "/crl.pem"; }

  // A certificate whose common name is `account`, valid for `days`.
  IssuedCertificate issue(const std::string& account, const std::string& days = "1") const;
  // One that expired long ago, signed by this CA all the same.
  IssuedCertificate issueExpired(const std::string& account) const;
  // The receiver's certificate for these DNS names and IP addresses.
  IssuedCertificate server(const std::vector<std::string>& names) const;
  // Revokes `issued` and writes the CRL anew.
  void revoke(const IssuedCertificate& issued) const;

 private:
  std::string directory_;
};

}  // namespace nimbrel::testing
