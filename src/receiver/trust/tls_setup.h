#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "receiver/trust/client_trust.h"

namespace nimbrel::receiver {

// What TLS serves with: the server's certificate (-cert, -key) and, with -client-ca, the CAs and
// CRL the agents' certificates are verified against. Loaded at start and by each reload; a
// connection keeps the one it began with until its handshake is done, no longer: the CRLs are
// the setup's alone (the context holds none), so a reload leaves no copy of them behind for the
// connections that stay.
struct TLSSetup {
  std::unique_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<const ClientTrust> clientTrust;  // with -client-ca
  std::vector<std::string> dnsNames;               // the certificate's, lowercase
  std::vector<std::string> warnings;               // dates passed or not reached, to log
};

// The files TLS serves with: the server's certificate and key (-cert, -key) and, when
// `clientCA` is not empty, the CAs the agents' certificates are verified against (-client-ca)
// with the CRL of their revocations (-crl, may be empty).
struct TLSFiles {
  std::string certificate;
  std::string key;
  std::string clientCA;
  std::string crl;
};

// Loads every TLS file of `files`. With -client-ca, the handshake asks the client for a
// certificate of those CAs: one that does not verify (another CA's, expired, revoked) fails the
// handshake; a client that sends none is served, and the WebSocket path refuses it. Sessions are
// never resumed, so that every connection's certificate is checked against the CRL in force.
Result<std::shared_ptr<TLSSetup>> loadTLSSetup(const TLSFiles& files, SystemTime now);

// Asks no certificate of the client of `ssl`: on an address that serves no agent, a browser is not
// to be prompted for one.
void askNoClientCertificate(SSL* ssl);

// Verifies the client's certificate of `ssl` at `now` rather than at the system's time.
void verifyAt(SSL* ssl, SystemTime now);

}  // namespace nimbrel::receiver
