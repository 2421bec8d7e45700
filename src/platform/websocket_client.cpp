#include "platform/websocket_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <array>
#include <optional>

#include "platform/curl_global.h"
#include "platform/curl_proxy.h"
#include "platform/http_head_reader.h"
#include "platform/log_text.h"
#include "platform/permessage_deflate.h"
#include "platform/trust_store.h"
#include "platform/websocket_frame.h"
#include "platform/websocket_handshake.h"

// The transport (name resolution, TCP, the proxy exchange and TLS) is libcurl's, asked to connect
// only; the upgrade request, the answer and the frames are ours, over curl_easy_send/recv.

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// An upgrade answer is a few hundred bytes; 64 KiB leaves room for servers and proxies that add
// headers of their own, and stops one that never ends its head from filling memory.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr std::string_view kMalformedURL = "malformed ws or wss URL";
constexpr std::string_view kTimeout = "handshake timed out";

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

// Waits until the socket is ready for `events`; false when the deadline passed first.
bool waitForSocket(curl_socket_t socket, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = remaining(*deadline).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
    }
    pollfd entry{socket, events, 0};
    const int ready = poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next send or recv report it
  }
}

// The transport under the WebSocket: a connected libcurl handle and its socket.
struct Transport {
  CurlHandle curl;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  Status sendAll(std::string_view bytes, const Deadline& deadline) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      errorBuffer[0] = '\0';
      const CURLcode code = curl_easy_send(curl.get(), bytes.data(), bytes.size(), &sent);
      if (code == CURLE_AGAIN) {
        if (!waitForSocket(socket, POLLOUT, deadline)) return Error{std::string(kTimeout)};
        continue;
      }
      if (code != CURLE_OK) return Error{curlErrorText(code, errorBuffer.data())};
      bytes.remove_prefix(sent);
    }
    return {};
  }

  // Appends what is there, waiting for some when nothing is; false on the peer's close.
  Result<bool> receiveSome(std::string& into, const Deadline& deadline) {
    std::array<char, 4096> chunk;
    for (;;) {
      std::size_t received = 0;
      errorBuffer[0] = '\0';
      // Decrypted bytes may already wait inside the TLS layer: ask before polling the socket.
      const CURLcode code = curl_easy_recv(curl.get(), chunk.data(), chunk.size(), &received);
      if (code == CURLE_AGAIN) {
        if (!waitForSocket(socket, POLLIN, deadline)) return Error{std::string(kTimeout)};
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
  CurlWebSocketConnection(std::unique_ptr<Transport> transport, bool compress, RandomSource random)
      : transport_(std::move(transport)), compress_(compress), random_(std::move(random)) {}
  ~CurlWebSocketConnection() override { close(); }

  Status writeText(std::string_view message) override {
    if (!transport_) return Error{"the connection is closed"};
    Result<std::string> bytes = encodeClientTextMessage(message, compress_, random_);
    if (!bytes.ok()) return bytes.error();
    return transport_->sendAll(bytes.value(), std::nullopt);
  }

  // curl_easy_cleanup shuts the TLS session down (close alert) before closing the socket.
  void close() override { transport_.reset(); }

 private:
  std::unique_ptr<Transport> transport_;
  bool compress_;
  RandomSource random_;
};

// Keeps the status line of the proxy's CONNECT answer: its reason phrase is the dial's error.
size_t keepStatusLine(char* data, size_t size, size_t count, void* userData) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) *static_cast<std::string*>(userData) = std::string(line);
  return size * count;
}

std::string reasonPhrase(std::string_view statusLine) {
  while (!statusLine.empty() && (statusLine.back() == '\n' || statusLine.back() == '\r')) {
    statusLine.remove_suffix(1);
  }
  const std::size_t codeStart = statusLine.find(' ');
  if (codeStart == std::string_view::npos) return std::string(statusLine);
  const std::size_t reasonStart = statusLine.find(' ', codeStart + 1);
  if (reasonStart == std::string_view::npos) return "";
  return std::string(statusLine.substr(reasonStart + 1));
}

// Resolution, TCP, proxy and TLS, within the time left before `deadline`.
Result<std::unique_ptr<Transport>> connectTransport(bool secure, const std::string& hostname,
                                                    const std::string& port,
                                                    const std::optional<ProxyURL>& proxy,
                                                    const WebSocketDialOptions& options,
                                                    Clock::time_point deadline) {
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
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &connectStatusLine);
  if (secure) applyTrustStore(curl, selectTrustStore(options.environment));

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    long connectCode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode != 0 && connectCode != 200) {
      return Error{escapeForLog(reasonPhrase(connectStatusLine))};
    }
    return Error{curlErrorText(code, transport->errorBuffer.data())};
  }
  // The callbacks point at locals of this function: none is needed after the connect.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &transport->socket) != CURLE_OK ||
      transport->socket == CURL_SOCKET_BAD) {
    return Error{"no socket after connect"};
  }
  return transport;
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

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const URL& url,
                                                           const WebSocketDialOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.handshakeTimeout;
  const bool secure = url.scheme == "wss";
  if ((url.scheme != "ws" && !secure) || url.hasUserInfo || url.hostname().empty()) {
    return Error{std::string(kMalformedURL)};
  }
  const std::string hostname = url.hostname();
  std::string port = url.port();
  if (port.empty()) port = secure ? "443" : "80";

  Result<std::optional<ProxyURL>> proxy = selectProxy(secure, hostname, port, options.environment);
  if (!proxy.ok()) return proxy.error();
  Result<std::unique_ptr<Transport>> connected =
      connectTransport(secure, hostname, port, proxy.value(), options, deadline);
  if (!connected.ok()) return connected.error();
  Transport& transport = *connected.value();

  Result<std::string> key = newHandshakeKey(options.random);
  if (!key.ok()) return key.error();
  Result<std::string> request = upgradeRequest(url, key.value(), "Nimbrel/" NIMBREL_VERSION);
  if (!request.ok()) return request.error();
  const Status failed = transport.sendAll(request.value(), deadline);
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
  Result<UpgradeOutcome> outcome = validateUpgradeResponse(head.value(), key.value());
  if (!outcome.ok()) return outcome.error();
  return std::unique_ptr<WebSocketConnection>(std::make_unique<CurlWebSocketConnection>(
      std::move(connected).value(), outcome.value().compress, options.random));
}

}  // namespace nimbrel
