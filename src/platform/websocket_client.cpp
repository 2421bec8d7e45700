#include "platform/websocket_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/curl_global.h"
#include "platform/curl_proxy.h"
#include "platform/http_head_reader.h"
#include "platform/permessage_deflate.h"
#include "platform/trust_store.h"
#include "platform/websocket_frame.h"
#include "platform/websocket_handshake.h"

// The transport (name resolution, TCP, the proxy exchange and TLS) is libcurl's, asked to connect
// only; the upgrade request, the answer and the frames are ours, over curl_easy_send/recv.

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

// An upgrade answer is a few hundred bytes; 64 KiB leaves room for servers and proxies that add
// headers of their own, and stops one that never ends its head from filling memory.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr std::string_view kMalformedURL = "malformed ws or wss URL";
constexpr std::string_view kTimeout = "handshake timed out";
constexpr std::string_view kWriteTimeout = "write timed out";
constexpr std::string_view kInterrupted = "the write was interrupted";

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// libcurl's detailed message when it left one, else the text of the code.
std::string curlErrorText(CURLcode code, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(code);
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

// The transport under the WebSocket: a connected libcurl handle and its socket.
struct Transport {
  CurlHandle curl;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  bool interrupted = false;  // a send ended because its interrupt was raised

  // Sends every byte before `deadline` (failing with `timeoutText` after it), unless `interrupt`
  // is raised while the send waits for room.
  Status sendAll(std::string_view bytes, Clock::time_point deadline, std::string_view timeoutText,
                 const Interrupt* interrupt = nullptr) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      errorBuffer[0] = '\0';
      const CURLcode code = curl_easy_send(curl.get(), bytes.data(), bytes.size(), &sent);
      if (code == CURLE_AGAIN) {
        const Wait waited = waitForSocket(socket, POLLOUT, deadline, interrupt);
        if (waited == Wait::kTimedOut) return Error{std::string(timeoutText)};
        if (waited == Wait::kInterrupted) {
          interrupted = true;
          return Error{std::string(kInterrupted)};
        }
        continue;
      }
      if (code != CURLE_OK) return Error{curlErrorText(code, errorBuffer.data())};
      bytes.remove_prefix(sent);
    }
    return {};
  }

  // Appends what is there, waiting for some when nothing is; false on the peer's close.
  Result<bool> receiveSome(std::string& into, Clock::time_point deadline) {
    std::array<char, 4096> chunk;
    for (;;) {
      std::size_t received = 0;
      errorBuffer[0] = '\0';
      // Decrypted bytes may already wait inside the TLS layer: ask before polling the socket.
      const CURLcode code = curl_easy_recv(curl.get(), chunk.data(), chunk.size(), &received);
      if (code == CURLE_AGAIN) {
        if (waitForSocket(socket, POLLIN, deadline, nullptr) != Wait::kReady) {
          return Error{std::string(kTimeout)};
        }
        continue;
      }
      if (code != CURLE_OK) return Error{curlErrorText(code, errorBuffer.data())};
      into.append(chunk.data(), received);
      return received > 0;
    }
  }
};

class CurlWebSocketConnection final : public WebSocketConnection {
 public:
  CurlWebSocketConnection(std::unique_ptr<Transport> transport, bool compress,
                          const WebSocketDialOptions& options)
      : transport_(std::move(transport)),
        compress_(compress),
        random_(options.random),
        writeTimeout_(options.writeTimeout),
        interrupt_(options.interrupt) {}
  ~CurlWebSocketConnection() override { close(); }

  Status writeText(std::string_view message) override {
    if (!transport_) return Error{"the connection is closed"};
    // A failed write may have left part of a frame on the wire: nothing can follow it.
    if (broken_) return Error{"the connection is unusable after a failed write"};
    Result<std::string> bytes = encodeClientTextMessage(message, compress_, random_);
    if (!bytes.ok()) return bytes.error();
    Status written =
        transport_->sendAll(bytes.value(), Clock::now() + writeTimeout_, kWriteTimeout, interrupt_);
    broken_ = !written.ok();
    interrupted_ = transport_->interrupted;
    return written;
  }

  bool interrupted() const override { return interrupted_; }

  // curl_easy_cleanup shuts the TLS session down (close alert) before closing the socket.
  void close() override { transport_.reset(); }

 private:
  std::unique_ptr<Transport> transport_;
  bool compress_;
  RandomSource random_;
  std::chrono::milliseconds writeTimeout_;
  const Interrupt* interrupt_;
  bool broken_ = false;
  bool interrupted_ = false;
};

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

// --- The dial's trace (nimbrel-check). Nothing here changes what the dial does. ---

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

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

CURLcode installVerificationObserver(CURL*, void* context, void* trace) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_ex_data(ssl, traceIndex(), trace);
  SSL_CTX_set_verify(ssl, SSL_CTX_get_verify_mode(ssl), observeVerification);
  return CURLE_OK;
}

// The phase a failed connect stopped in, from libcurl's code and what it got through.
DialPhase failedPhase(CURLcode code, bool secure, bool proxied, long connectCode) {
  if (connectCode != 0 && connectCode != 200) return DialPhase::kTunnel;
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
      return secure ? DialPhase::kTLS : proxied ? DialPhase::kTunnel : DialPhase::kConnect;
  }
}

// The times and address libcurl measured, for the phases before `trace.reached`.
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

// Resolution, TCP, proxy and TLS, within the time left before `deadline`.
Result<std::unique_ptr<Transport>> connectTransport(bool secure, const std::string& hostname,
                                                    const std::string& port,
                                                    const std::optional<ProxyURL>& proxy,
                                                    const WebSocketDialOptions& options,
                                                    Clock::time_point deadline, DialTrace* trace,
                                                    Clock::time_point start) {
  initializeCurlOnce();
  auto transport = std::make_unique<Transport>();
  transport->curl.reset(curl_easy_init());
  CURL* curl = transport->curl.get();
  if (curl == nullptr) return Error{"curl_easy_init failed"};

  const bool literalIPv6 = hostname.find(':') != std::string::npos;
  const std::string target = std::string(secure ? "https://" : "http://") +
                             (literalIPv6 ? "[" + hostname + "]" : hostname) + ":" + port + "/";
  std::string connectStatusLine;
  const Status refused = applyProxy(curl, proxy);
  if (!refused.ok()) return refused.error();
  // Through an http proxy the connection is a CONNECT tunnel: the upgrade is ours, end to end.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  const long budget = std::max<long>(1, static_cast<long>(remaining(deadline).count()));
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
  const auto acknowledgement = options.acknowledgementTimeout.count();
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
  const TlsSetup tls{selectTrustStore(options.environment), deadline,
                     trace != nullptr ? installVerificationObserver : nullptr, trace};
  if (secure) {
    const Status anchors = applyTrustStore(curl, tls);
    if (!anchors.ok()) {
      if (trace != nullptr) trace->reached = DialPhase::kTLS;
      return anchors.error();
    }
  }

  const auto performOffset = since(start);
  const CURLcode code = curl_easy_perform(curl);
  long connectCode = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // Only a 200 opens the tunnel, whatever libcurl made of another answer.
  const Status tunnel =
      connectStatusLine.empty() ? Status{} : checkConnectAnswer(connectStatusLine);
  if (code != CURLE_OK || !tunnel.ok()) {
    if (trace != nullptr) {
      trace->reached = failedPhase(code, secure, proxy.has_value(), tunnel.ok() ? connectCode : -1);
      recordTransport(curl, *trace, performOffset);
    }
    if (!tunnel.ok()) return tunnel.error();
    return Error{curlErrorText(code, transport->errorBuffer.data())};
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
    return Error{"no socket after connect"};
  }
  return transport;
}

// Where a dial connects: the host without brackets and the port, the scheme's own when the URL
// names none.
struct DialTarget {
  bool secure = false;
  std::string hostname;
  std::string port;
};

Result<DialTarget> dialTargetOf(const URL& url) {
  const bool secure = url.scheme == "wss";
  if ((url.scheme != "ws" && !secure) || url.hasUserInfo || url.hostname().empty()) {
    return Error{std::string(kMalformedURL)};
  }
  std::string port = url.port();
  if (port.empty()) port = secure ? "443" : "80";
  return DialTarget{secure, url.hostname(), std::move(port)};
}

Result<std::string> newHandshakeKey(const RandomSource& random) {
  std::array<std::uint8_t, 16> nonce;
  const Status failed = random(nonce);
  if (!failed.ok()) return failed.error();
  return base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

}  // namespace

WebSocketConnection::~WebSocketConnection() = default;

Result<std::string> encodeClientTextMessage(std::string_view message, bool compress,
                                            const RandomSource& random) {
  std::string compressed;
  if (compress) {
    Result<std::string> deflated = deflateMessage(message);
    if (!deflated.ok()) return deflated.error();
    compressed = std::move(deflated).value();
    message = compressed;
  }
  std::string bytes;
  Status failure;
  fragmentMessage(message, Opcode::kText, compress, kMaxFramePayload, [&](const Frame& frame) {
    MaskingKey mask;
    if (failure.ok()) failure = random(mask);
    if (failure.ok()) bytes += encodeFrame(frame, mask);
  });
  if (!failure.ok()) return failure.error();
  return bytes;
}

Result<std::optional<ProxyURL>> webSocketProxyFor(const URL& url, const Environment& environment) {
  const Result<DialTarget> target = dialTargetOf(url);
  if (!target.ok()) return target.error();
  return selectProxy(target.value().secure, target.value().hostname, target.value().port,
                     environment);
}

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const URL& url,
                                                           const WebSocketDialOptions& options,
                                                           DialTrace* trace) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + options.handshakeTimeout;
  const Result<DialTarget> target = dialTargetOf(url);
  if (!target.ok()) return target.error();
  const auto& [secure, hostname, port] = target.value();

  if (trace != nullptr) trace->reached = DialPhase::kProxy;
  Result<std::optional<ProxyURL>> proxy = selectProxy(secure, hostname, port, options.environment);
  if (!proxy.ok()) return proxy.error();
  if (trace != nullptr) {
    trace->proxy = proxy.value();
    trace->reached = DialPhase::kResolve;
  }
  Result<std::unique_ptr<Transport>> connected =
      connectTransport(secure, hostname, port, proxy.value(), options, deadline, trace, start);
  if (!connected.ok()) return connected.error();
  Transport& transport = *connected.value();

  Result<std::string> key = newHandshakeKey(options.random);
  if (!key.ok()) return key.error();
  Result<std::string> request = upgradeRequest(url, key.value(), "Nimbrel/" NIMBREL_VERSION);
  if (!request.ok()) return request.error();
  const Status failed = transport.sendAll(request.value(), deadline, kTimeout);
  if (!failed.ok()) return failed.error();

  // What the server sends after its answer (its first frames) is never read: the client only
  // writes.
  std::string received;
  const Result<HeadRead> read = readHead(
      received, kMaxResponseHead,
      [&](std::string& into) -> Result<bool> { return transport.receiveSome(into, deadline); });
  if (!read.ok()) return read.error();
  if (read.value().end == HeadEnd::kTooLarge) return Error{"websocket: bad handshake"};
  if (read.value().end == HeadEnd::kClosed) {
    return Error{"the server closed the connection during the handshake"};
  }
  Result<HTTPHead> head = parseHTTPHead(read.value().head);
  if (!head.ok()) return Error{"websocket: bad handshake"};
  if (trace != nullptr) trace->upgradeStatus = responseStatus(head.value()).value_or(0);
  Result<UpgradeOutcome> outcome = validateUpgradeResponse(head.value(), key.value());
  if (!outcome.ok()) return outcome.error();
  if (trace != nullptr) {
    trace->reached = DialPhase::kDone;
    trace->upgraded = since(start);
    trace->compressionForced = outcome.value().compress;
  }
  return std::unique_ptr<WebSocketConnection>(std::make_unique<CurlWebSocketConnection>(
      std::move(connected).value(), outcome.value().compress, options));
}

}  // namespace nimbrel
