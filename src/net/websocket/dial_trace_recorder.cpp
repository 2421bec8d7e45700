#include "net/websocket/dial_trace_recorder.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

namespace nimbrel {
namespace {

std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string timeText(const ASN1_TIME* time) {
  std::tm fields{};
  if (ASN1_TIME_to_tm(time, &fields) != 1) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", fields.tm_year + 1900,
                     fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                     fields.tm_sec);
}

int traceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Sees each step of the certificate check and leaves its verdict as it is: records the
// certificate the server presented and the first reason it failed.
int observeVerification(int verified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* trace =
      ssl == nullptr
          ? nullptr
          : static_cast<DialTrace*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), traceIndex()));
  if (trace == nullptr) return verified;
  trace->tlsVersion = SSL_get_version(ssl);
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
    trace->certificateSubject = nameText(X509_get_subject_name(leaf));
    trace->certificateIssuer = nameText(X509_get_issuer_name(leaf));
    trace->certificateExpiry = timeText(X509_get0_notAfter(leaf));
  }
  if (!verified && trace->verifyError.empty()) {
    trace->verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return verified;
}

}  // namespace

CURLcode installVerificationObserver(CURL*, void* context, void* trace) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  static_cast<DialTrace*>(trace)->tlsStarted = true;
  SSL_CTX_set_ex_data(ssl, traceIndex(), trace);
  SSL_CTX_set_verify(ssl, SSL_CTX_get_verify_mode(ssl), observeVerification);
  return CURLE_OK;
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
