#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

struct LoadedClientTrust;

// The CAs whose certificates agents present (-client-ca) and the revocations of their
// certificates (-crl), which both the TLS handshakes and the re-check of the connections open
// after a reload verify against. Immutable once loaded. The CRLs are held here only, never in the
// store a TLS context shares: every connection's SSL keeps its context alive, and a context that
// held the CRLs would keep a copy of them per reload for as long as its oldest agent stays.
class ClientTrust {
 public:
  ~ClientTrust();
  ClientTrust(const ClientTrust&) = delete;
  ClientTrust& operator=(const ClientTrust&) = delete;

  // The CAs, with every certificate of a chain to be checked against its issuer's CRL when -crl
  // is given: a revoked intermediate CA takes every certificate it issued with it. Shared, never
  // changed; it holds no CRL (verify() brings them).
  X509_STORE* store() const { return store_; }
  // The CAs' subjects, which the server names to the client when it asks for a certificate.
  const std::vector<X509*>& authorities() const { return authorities_; }
  std::size_t revoked() const { return revoked_; }

  // Verifies the chain `context` was made with (against store()) with the CRLs: what a TLS
  // context's certificate verification callback does. 1 when it verifies.
  int verify(X509_STORE_CTX* context) const;

  // Why the chain the peer presented (its certificate first) does not verify at `now`, in
  // OpenSSL's words ("certificate revoked"); nothing when it verifies.
  std::optional<std::string> refusal(STACK_OF(X509) * chain, SystemTime now) const;

 private:
  friend Result<LoadedClientTrust> loadClientTrust(const std::string& caFile,
                                                   const std::string& crlFile, SystemTime now);
  ClientTrust() = default;

  X509_STORE* store_ = nullptr;
  std::vector<X509*> authorities_;
  STACK_OF(X509_CRL) * crls_ = nullptr;
  std::size_t revoked_ = 0;
};

// A CRL's next update only tells when its issuer meant to publish the next one. The receiver
// reads the CRL from a file the operator writes anew whenever a certificate is revoked, so a
// date passed takes nothing away from what it lists: it is applied all the same, with a warning
// at load. Used by the handshakes' verification and by ClientTrust::refusal.
int verifyIgnoringCRLDates(int verified, X509_STORE_CTX* context);

struct LoadedClientTrust {
  std::shared_ptr<const ClientTrust> trust;
  std::vector<std::string> warnings;
};

// Reads -client-ca (PEM certificates, one or more) and, when `crlFile` is not empty, -crl (PEM
// CRLs as `openssl ca -gencrl` writes them, each issued by one of those CAs: a CRL of an
// intermediate CA needs that CA in -client-ca, which signs it). The files are read
// whole into memory, however large a CRL grows, never through OpenSSL's own file opening. Each
// error names the file and says why. A CA or a CRL outside its dates at `now` is a warning, and so
// is a CA without a CRL when -crl is given: the certificates it issued are refused.
Result<LoadedClientTrust> loadClientTrust(const std::string& caFile, const std::string& crlFile,
                                          SystemTime now);

}  // namespace nimbrel::receiver
