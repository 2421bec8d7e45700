#include "net/websocket/websocket_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/http/curl_error_kind.h"
#include "net/http/curl_global.h"
#include "net/http/curl_proxy.h"
#include "net/websocket/dial_trace_recorder.h"

namespace nimbrel {
namespace {

using Clock = Transport::Clock;

constexpr std::string_view kHandshakeTimeout = "handshake timed out";
constexpr std::string_view kInterrupted = "the write was interrupted";

// libcurl's detailed message when it left one, else the text of the code; its kind from the code.
Error curlError(CURLcode code, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0')
    return Error{errorBuffer, errorKindOf(code)};
  return Error{curl_easy_strerror(code), errorKindOf(code)};
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

enum class Wait { kReady, kTimedOut, kInterrupted };

// Waits until the socket is ready for `events`, the deadline has passed or `interrupt` (when
// given) is raised, whichever comes first.
Wait waitForSocket(curl_socket_t socket, short events, Clock::time_point deadline,
                   const Interrupt* interrupt) {
  for (;;) {
    if (interrupt != nullptr && interrupt->isRaised()) return Wait::kInterrupted;
    const auto left = remaining(deadline).count();
    if (left <= 0) return Wait::kTimedOut;
    const int timeout = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
    // poll() skips the second entry while its descriptor is negative.
    pollfd entries[2] = {{socket, events, 0},
                         {interrupt != nullptr ? interrupt->descriptor() : -1, POLLIN, 0}};
    const int ready = poll(entries, 2, timeout);
    if ((entries[1].revents & POLLIN) != 0) return Wait::kInterrupted;
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kReady;  // let the next send or recv report it
  }
}

// Keeps the status line of the proxy's CONNECT answer and ends the dial at once when it is not
// a 200: the error comes from that line.
size_t keepStatusLine(char* data, size_t size, size_t count, void* userData) noexcept {
  const std::string_view line(data, size * count);
  if (!line.starts_with("HTTP/")) return size * count;
  try {
    *static_cast<std::string*>(userData) = std::string(line);
  } catch (...) {
    return 0;  // no exception crosses libcurl: the dial fails instead
  }
  return checkConnectAnswer(line).ok() ? size * count : 0;
}

// Data unacknowledged for `*userData` milliseconds fails the connection (to the server or to the
// proxy, whichever this socket reaches). Without it the kernel retransmits for a quarter of an hour
// while every write still lands in the socket buffer and looks sent.
int limitUnacknowledgedTime(void* userData, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const unsigned int milliseconds = *static_cast<const unsigned int*>(userData);
    // A kernel without the option keeps its own limit; the connection still works.
    (void)setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

Status Transport::sendAll(std::string_view bytes, Clock::time_point deadline,
                          std::string_view timeoutText, const Interrupt* interrupt) {
  while (!bytes.empty()) {
    std::size_t sent = 0;
    errorBuffer[0] = '\0';
    const CURLcode code = curl_easy_send(curl.get(), bytes.data(), bytes.size(), &sent);
    if (code == CURLE_AGAIN) {
      const Wait waited = waitForSocket(socket, POLLOUT, deadline, interrupt);
      if (waited == Wait::kTimedOut) return Error{std::string(timeoutText), ErrorKind::kTimeout};
      if (waited == Wait::kInterrupted)
        return Error{std::string(kInterrupted), ErrorKind::kStopped};
      continue;
    }
    if (code != CURLE_OK) return curlError(code, errorBuffer.data());
    bytes.remove_prefix(sent);
  }
  return {};
}

Result<bool> Transport::receiveSome(std::string& into, Clock::time_point deadline) {
  std::array<char, 4096> chunk;
  for (;;) {
    std::size_t received = 0;
    errorBuffer[0] = '\0';
    // Decrypted bytes may already wait inside the TLS layer: ask before polling the socket.
    const CURLcode code = curl_easy_recv(curl.get(), chunk.data(), chunk.size(), &received);
    if (code == CURLE_AGAIN) {
      if (waitForSocket(socket, POLLIN, deadline, nullptr) != Wait::kReady) {
        return Error{std::string(kHandshakeTimeout), ErrorKind::kTimeout};
      }
      continue;
    }
    if (code != CURLE_OK) return curlError(code, errorBuffer.data());
    into.append(chunk.data(), received);
    return received > 0;
  }
}

Result<std::unique_ptr<Transport>> connectTransport(const TransportRequest& request) {
  DialTrace* trace = request.trace;
  initializeCurlOnce();
  auto transport = std::make_unique<Transport>();
  transport->curl.reset(curl_easy_init());
  CURL* curl = transport->curl.get();
  if (curl == nullptr) return Error{"curl_easy_init failed", ErrorKind::kResources};

  const bool literalIPv6 = request.hostname.find(':') != std::string::npos;
  const std::string target = std::string(request.secure ? "https://" : "http://") +
                             (literalIPv6 ? "[" + request.hostname + "]" : request.hostname) + ":" +
                             request.port + "/";
  std::string connectStatusLine;
  const Status refused = applyProxy(curl, request.proxy);
  if (!refused.ok()) return refused.error();
  // Through an http proxy the connection is a CONNECT tunnel: the upgrade is ours, end to end.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  const long budget = std::max<long>(1, static_cast<long>(remaining(request.deadline).count()));
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, budget);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget);
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transport->errorBuffer.data());
  // libcurl resolves names in a thread and by default waits for that thread when the budget runs
  // out, so a resolver that answers late would hold the dial past its budget. With this the thread
  // is left to finish on its own and frees what it holds.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  // A server gone without a reset is noticed on the scale of the acknowledgement time-out: data
  // it does not acknowledge fails the connection, and an idle connection is probed (when the
  // probes go unanswered the same time-out ends it).
  const auto acknowledgement = request.acknowledgementTimeout.count();
  unsigned int unacknowledgedMilliseconds =
      static_cast<unsigned int>(std::clamp<long long>(acknowledgement, 1, 24LL * 60 * 60 * 1000));
  const long probeSeconds = std::max<long>(1, static_cast<long>((acknowledgement + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, limitUnacknowledgedTime);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &unacknowledgedMilliseconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, probeSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, std::max<long>(1, probeSeconds / 3));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &connectStatusLine);
  // The TLS set-up outlives the connect, during which libcurl calls back into it.
  const TlsSetup tls{request.trustStore, request.deadline, request.credential,
                     trace != nullptr ? installVerificationObserver : nullptr, trace};
  if (request.secure) {
    const Status anchors = applyTrustStore(curl, tls);
    if (!anchors.ok()) {
      if (trace != nullptr) trace->reached = DialPhase::kTLS;
      return anchors.error();
    }
  }

  const auto performOffset = microsecondsSince(request.start);
  const CURLcode code = curl_easy_perform(curl);
  long connectCode = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // Only a 200 opens the tunnel, whatever libcurl made of another answer.
  const Status tunnel =
      connectStatusLine.empty() ? Status{} : checkConnectAnswer(connectStatusLine);
  if (code != CURLE_OK || !tunnel.ok()) {
    if (trace != nullptr) {
      trace->reached = failedPhase(code, request.secure, request.proxy.has_value(),
                                   tunnel.ok() ? connectCode : -1, nameResolved(curl), *trace);
      recordTransport(curl, *trace, performOffset);
    }
    if (!tunnel.ok()) return Error{tunnel.error().message, ErrorKind::kRefused};
    // Only the anchors' set-up fails this way; libcurl would name just its callback.
    if (code == CURLE_SSL_CACERT_BADFILE) {
      return Error{"error setting certificate file: " + request.trustStore.caFile,
                   ErrorKind::kOther};
    }
    return curlError(code, transport->errorBuffer.data());
  }
  if (trace != nullptr) {
    trace->reached = DialPhase::kUpgrade;
    recordTransport(curl, *trace, performOffset);
  }
  // The callbacks point at locals of this function: none is needed after the connect.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &transport->socket) != CURLE_OK ||
      transport->socket == CURL_SOCKET_BAD) {
    return Error{"no socket after connect", ErrorKind::kOther};
  }
  return transport;
}

}  // namespace nimbrel
