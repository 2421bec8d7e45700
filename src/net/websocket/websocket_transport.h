#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/result.h"
#include "net/http/curl_handle.h"
#include "net/http/proxy_selection.h"
#include "net/tls/client_credential.h"
#include "net/tls/trust_store.h"
#include "net/websocket/dial_trace.h"

// The transport under the agent's WebSocket: name resolution, TCP, the proxy exchange and TLS are
// libcurl's, asked to connect only; the bytes over it (the upgrade, the frames) are the caller's,
// through curl_easy_send and curl_easy_recv.

namespace nimbrel {

// A connected libcurl handle and its socket.
struct Transport {
  using Clock = std::chrono::steady_clock;

  CurlEasyHandle curl;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  // Sends every byte before `deadline` (failing with `timeoutText`, a time-out, after it), unless
  // `interrupt` is raised while the send waits for room ("the write was interrupted", stopped).
  Status sendAll(std::string_view bytes, Clock::time_point deadline, std::string_view timeoutText,
                 const Interrupt* interrupt = nullptr);
  // Appends what is there, waiting for some when nothing is; false on the peer's close. Past
  // `deadline`: "handshake timed out".
  Result<bool> receiveSome(std::string& into, Clock::time_point deadline);
};

// What connectTransport is to reach, and within which limits: all of it the dial's, given whole.
struct TransportRequest {
  bool secure;           // TLS over the connection (wss)
  std::string hostname;  // without brackets
  std::string port;
  std::optional<ProxyURL> proxy;  // none for a direct connection
  TrustStore trustStore;          // the anchors of a secure connection
  // Presented when a secure connection's server asks for a certificate; none when null.
  const ClientCredential* credential;
  // Data unacknowledged this long fails the connection, and an idle one is probed on this scale.
  std::chrono::milliseconds acknowledgementTimeout;
  Transport::Clock::time_point start;     // when the dial began
  Transport::Clock::time_point deadline;  // when the whole dial must be done
  DialTrace* trace;                       // filled as the connect goes, when given
};

// Resolution, TCP, the proxy and TLS, within the time left before `request.deadline`. An http
// proxy's refusal of the tunnel is its reason phrase (refused); other failures are libcurl's texts,
// a time-out or a refused connection told by their kind.
Result<std::unique_ptr<Transport>> connectTransport(const TransportRequest& request);

}  // namespace nimbrel
