#include "receiver/trust/tls_setup.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "receiver/trust/tls_certificate.h"

namespace nimbrel::receiver {
namespace {

// The handshake's verification, with the CRLs of the trust the context was loaded with. `trust`
// lives as long as the setup, which each connection keeps until its handshake is done.
int verifyWithCRLs(X509_STORE_CTX* context, void* trust) {
  return static_cast<const ClientTrust*>(trust)->verify(context);
}

}  // namespace

Result<std::shared_ptr<TLSSetup>> loadTLSSetup(const TLSFiles& files, SystemTime now) {
  Result<ServerCertificate> server = loadServerCertificate(files.certificate, files.key, now);
  if (!server.ok()) return server.error();
  auto setup = std::make_shared<TLSSetup>();
  setup->context = std::move(server.value().context);
  setup->dnsNames = std::move(server.value().dnsNames);
  if (server.value().warning) setup->warnings.push_back(*server.value().warning);
  if (files.clientCA.empty()) return setup;

  Result<LoadedClientTrust> loaded = loadClientTrust(files.clientCA, files.crl, now);
  if (!loaded.ok()) return loaded.error();
  setup->clientTrust = std::move(loaded.value().trust);
  for (std::string& warning : loaded.value().warnings)
    setup->warnings.push_back(std::move(warning));
  SSL_CTX* native = setup->context->native_handle();
  SSL_CTX_set1_cert_store(native, setup->clientTrust->store());
  for (X509* authority : setup->clientTrust->authorities())
    SSL_CTX_add_client_CA(native, authority);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, verifyIgnoringCRLDates);
  SSL_CTX_set_cert_verify_callback(native, verifyWithCRLs,
                                   const_cast<ClientTrust*>(setup->clientTrust.get()));
  // A resumed session would carry its certificate's check over from the first handshake, past a
  // revocation or an expiry: every handshake is a full one.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 0);
  ERR_clear_error();
  return setup;
}

void askNoClientCertificate(SSL* ssl) {
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
}

void verifyAt(SSL* ssl, SystemTime now) {
  X509_VERIFY_PARAM_set_time(
      SSL_get0_param(ssl),
      std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));
}

}  // namespace nimbrel::receiver
