#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http/proxy_selection.h"

namespace nimbrel {

// The phases of the dial.
enum class DialPhase { kURL, kProxy, kResolve, kConnect, kTunnel, kTLS, kUpgrade, kDone };

// What one dial went through, for a caller that explains it (nimbrel-check); the agent asks for
// none. Times count from the start of the dial; a phase that was not reached keeps -1.
struct DialTrace {
  std::optional<ProxyURL> proxy;           // the proxy the dial went through; none for a direct one
  DialPhase reached = DialPhase::kURL;     // the phase that failed, or kDone
  std::chrono::microseconds resolved{-1};  // name resolution (of the proxy, through one)
  std::chrono::microseconds connected{-1};  // TCP (to the proxy, through one)
  std::chrono::microseconds secured{-1};    // TLS, after any tunnel
  std::chrono::microseconds upgraded{-1};   // the accepted answer
  std::string peerAddress;                  // the address connected to, "IP port"
  // TLS: the protocol and the server's certificate as presented, whether it verified or not.
  std::string tlsVersion;
  std::string certificateSubject;
  std::string certificateIssuer;
  std::string certificateExpiry;  // notAfter in UTC, "2030-01-31T12:00:00Z"
  std::string verifyError;        // why the certificate did not verify; empty when it did
  // The trust anchors could not be loaded (SSL_CERT_FILE or SSL_CERT_DIR names nothing usable):
  // the dial failed before the server's certificate was seen.
  bool trustStoreUnusable = false;
  bool tlsStarted = false;  // the TLS handshake with the server began (after any tunnel)
  // The server asked for a client certificate, naming these issuers ("; "-separated, RFC 2253;
  // empty when it named none).
  bool clientCertificateRequested = false;
  std::string acceptedIssuers;
  // The first fatal TLS alert the server sent, by its name in RFC 8446
  // ("certificate_expired", "unknown_ca"); empty when none came. With TLS 1.3 the server judges
  // the client's certificate after the client's side of the handshake is done, so its refusal
  // arrives on the first read: while the upgrade answer is awaited.
  std::string serverAlert;
  int upgradeStatus = 0;  // the status of the server's answer, 0 when none came
  bool compressionForced = false;
};

}  // namespace nimbrel
