#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace nimbrel::receiver {

// An agent as its certificate, verified in the TLS handshake, shows it: the account it may
// report for, and the chain, kept to be verified again when a reload changes the CAs or the CRL.
class ClientIdentity {
 public:
  ClientIdentity(std::string account, STACK_OF(X509) * chain)
      : account_(std::move(account)), chain_(chain) {}
  ~ClientIdentity() { sk_X509_pop_free(chain_, X509_free); }
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  const std::string& account() const { return account_; }
  STACK_OF(X509) * chain() const { return chain_; }

 private:
  std::string account_;
  STACK_OF(X509) * chain_;  // the agent's certificate first, its CA last
};

// The account a client certificate names: its subject's common name (CN), the one way an account
// is read from it, as Kubernetes reads a user. An error says why a subject names none: no CN,
// more than one, or one that could not be an account ID (empty, not UTF-8, a NUL in it, longer
// than a report's account_id may be).
Result<std::string> certificateAccount(X509* certificate);

// The identity of the peer of `ssl` after a handshake that verified its certificate; the error
// says what is missing ("no client certificate", or why its subject names no account).
Result<std::shared_ptr<const ClientIdentity>> clientIdentityOf(SSL* ssl);

}  // namespace nimbrel::receiver
