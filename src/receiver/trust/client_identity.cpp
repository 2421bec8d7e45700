/*
 * Derives the account an agent may report for from its verified TLS certificate. The peer's
 * certificate and chain are taken from the connection, the account is read from the subject, and
 * both account and chain go into a shared identity that outlives the connection.
 */
#include "receiver/trust/client_identity.h"

#include <openssl/err.h>

#include "report/report_fields.h"

namespace nimbrel::receiver {

Result<std::string> certificateAccount(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (first < 0) {
    return Error{"the certificate's subject has no common name (CN), which names the account",
                 ErrorKind::kMalformed};
  }
  // The search resumes after `first`; a second CN would leave it open which account is meant.
  if (X509_NAME_get_index_by_NID(subject, NID_commonName, first) >= 0) {
    return Error{"the certificate's subject has more than one common name (CN)",
                 ErrorKind::kMalformed};
  }
  unsigned char* text = nullptr;
  // Converts the string's own encoding to UTF-8 in a buffer OpenSSL allocates, freed below; a
  // negative size means failure.
  const int size =
      ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first)));
  // Errors left in the thread's queue could be taken for those of a later TLS call.
  ERR_clear_error();
  if (size < 0)
    return Error{"the certificate's common name (CN) is not text", ErrorKind::kMalformed};
  // Built from the size, so an embedded NUL is kept for the check below instead of cutting the
  // name short.
  std::string account(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  OPENSSL_free(text);
  constexpr std::size_t longest = reportField(&InstanceMetadata::AccountID).maxSize;
  if (account.empty() || account.find('\0') != std::string::npos || account.size() > longest) {
    return Error{
        "the certificate's common name (CN) cannot be an account ID (empty, a NUL in "
        "it, or over " +
            std::to_string(longest) + " bytes)",
        ErrorKind::kMalformed};
  }
  return account;
}

Result<std::shared_ptr<const ClientIdentity>> clientIdentityOf(SSL* ssl) {
  // The handshake refused every certificate that did not verify; one without any passed.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  // The verify result is X509_V_OK even when the peer sent no certificate, so the pointers are
  // tested as well.
  if (certificate == nullptr || chain == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
    return Error{"no client certificate", ErrorKind::kRefused};
  }
  Result<std::string> account = certificateAccount(certificate);
  if (!account.ok()) return account.error();
  // The chain belongs to `ssl`; this copies the stack and takes a reference on each certificate,
  // which ClientIdentity's destructor releases.
  STACK_OF(X509)* kept = X509_chain_up_ref(chain);
  if (kept == nullptr) return Error{"out of memory", ErrorKind::kResources};
  return std::shared_ptr<const ClientIdentity>(
      std::make_shared<ClientIdentity>(std::move(account).value(), kept));
}

}  // namespace nimbrel::receiver
