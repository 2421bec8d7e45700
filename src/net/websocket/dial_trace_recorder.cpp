#include "net/websocket/dial_trace_recorder.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "net/tls/certificate_facts.h"

namespace nimbrel {
namespace {

int traceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

DialTrace* traceOf(const SSL* ssl) {
  return static_cast<DialTrace*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), traceIndex()));
}

// Sees each step of the certificate check and leaves its verdict as it is: records the
// certificate the server presented and the first reason it failed.
int observeVerification(int verified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  DialTrace* trace = ssl == nullptr ? nullptr : traceOf(ssl);
  if (trace == nullptr) return verified;
  trace->tlsVersion = SSL_get_version(ssl);
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
    const CertificateFacts facts = certificateFacts(leaf);
    trace->certificateSubject = facts.subject;
    trace->certificateIssuer = facts.issuer;
    trace->certificateExpiry = facts.notAfterText;
  }
  if (!verified && trace->verifyError.empty()) {
    trace->verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return verified;
}

// Called when the server has asked for a client certificate, before one is chosen; changes
// nothing.
int observeCertificateRequest(SSL* ssl, void*) {
  DialTrace* trace = traceOf(ssl);
  if (trace == nullptr) return 1;
  trace->clientCertificateRequested = true;
  trace->acceptedIssuers.clear();
  const STACK_OF(X509_NAME)* issuers = SSL_get0_peer_CA_list(ssl);
  for (int i = 0; issuers != nullptr && i < sk_X509_NAME_num(issuers); ++i) {
    if (!trace->acceptedIssuers.empty()) trace->acceptedIssuers += "; ";
    trace->acceptedIssuers += distinguishedName(sk_X509_NAME_value(issuers, i));
  }
  return 1;
}

// Keeps the first fatal alert that the server sent.
void observeAlerts(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  DialTrace* trace = traceOf(ssl);
  constexpr int kFatal = 2;
  if (trace == nullptr || (value >> 8) != kFatal || !trace->serverAlert.empty()) return;
  trace->serverAlert = alertName(value & 0xff);
}

}  // namespace

std::string alertName(int description) {
  // The alerts a server sends about a certificate, and the general refusals around them.
  switch (description) {
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 43:
      return "unsupported_certificate";
    case 44:
      return "certificate_revoked";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 48:
      return "unknown_ca";
    case 49:
      return "access_denied";
    case 51:
      return "decrypt_error";
    case 116:
      return "certificate_required";
    default:
      return SSL_alert_desc_string_long(description);
  }
}

CURLcode installVerificationObserver(CURL*, void* context, void* trace) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  static_cast<DialTrace*>(trace)->tlsStarted = true;
  SSL_CTX_set_ex_data(ssl, traceIndex(), trace);
  SSL_CTX_set_verify(ssl, SSL_CTX_get_verify_mode(ssl), observeVerification);
  SSL_CTX_set_cert_cb(ssl, observeCertificateRequest, nullptr);
  SSL_CTX_set_info_callback(ssl, observeAlerts);
  return CURLE_OK;
}

void detachTrace(CURL* curl) {
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
    return;
  }
  SSL_CTX_set_ex_data(SSL_get_SSL_CTX(static_cast<SSL*>(session->internals)), traceIndex(),
                      nullptr);
}

DialPhase failedPhase(CURLcode code, bool secure, bool proxied, long connectCode, bool nameResolved,
                      DialTrace& trace) {
  trace.trustStoreUnusable = code == CURLE_SSL_CACERT_BADFILE;
  if (connectCode != 0 && connectCode != 200) return DialPhase::kTunnel;
  // A budget that ran out while the resolver had not answered is the resolution's, not the
  // connection's or the tunnel's.
  if (!nameResolved) return DialPhase::kResolve;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return DialPhase::kResolve;
    case CURLE_COULDNT_CONNECT:
      return DialPhase::kConnect;
    case CURLE_PROXY:
      return DialPhase::kTunnel;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return DialPhase::kTLS;
    default:
      // Through a proxy the TLS handshake begins once the tunnel is open: a failure before it (a
      // CONNECT answer over libcurl's size limit, say) is the tunnel's.
      if (secure && !(proxied && !trace.tlsStarted)) return DialPhase::kTLS;
      return proxied ? DialPhase::kTunnel : DialPhase::kConnect;
  }
}

bool nameResolved(CURL* curl) {
  curl_off_t microseconds = 0;
  return curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &microseconds) == CURLE_OK &&
         microseconds > 0;
}

void recordTransport(CURL* curl, DialTrace& trace, std::chrono::microseconds offset) {
  const auto time = [&](CURLINFO info) {
    curl_off_t microseconds = 0;
    curl_easy_getinfo(curl, info, &microseconds);
    return offset + std::chrono::microseconds(microseconds);
  };
  if (trace.reached > DialPhase::kResolve) trace.resolved = time(CURLINFO_NAMELOOKUP_TIME_T);
  if (trace.reached > DialPhase::kConnect) {
    trace.connected = time(CURLINFO_CONNECT_TIME_T);
    const char* address = nullptr;
    long port = 0;
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
    if (address != nullptr) trace.peerAddress = fmt::format("{} {}", address, port);
  }
  if (trace.reached > DialPhase::kTLS && !trace.tlsVersion.empty()) {
    trace.secured = time(CURLINFO_APPCONNECT_TIME_T);
  }
}

std::chrono::microseconds microsecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace nimbrel
