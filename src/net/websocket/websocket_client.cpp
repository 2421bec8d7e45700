#include "net/websocket/websocket_client.h"

#include <array>
#include <optional>

#include "base/base64.h"
#include "net/http/http_head_reader.h"
#include "net/websocket/dial_trace_recorder.h"
#include "net/websocket/permessage_deflate.h"
#include "net/websocket/websocket_frame.h"
#include "net/websocket/websocket_handshake.h"
#include "net/websocket/websocket_transport.h"

// The transport (name resolution, TCP, the proxy exchange and TLS) is libcurl's
// (websocket_transport.h); the upgrade request, the answer and the frames are ours.

namespace nimbrel {
namespace {

using Clock = Transport::Clock;

// An upgrade answer is a few hundred bytes; 64 KiB leaves room for servers and proxies that add
// headers of their own, and stops one that never ends its head from filling memory.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr std::string_view kMalformedURL = "malformed ws or wss URL";
constexpr std::string_view kTimeout = "handshake timed out";
constexpr std::string_view kWriteTimeout = "write timed out";
constexpr std::string_view kBadHandshake = "websocket: bad handshake";
// What a diagnosis reads of the server while it waits for a close: a close frame is at most 125
// bytes, and a server that sends messages instead is read past up to this much, then left.
constexpr std::size_t kMaxAnswerRead = 64 * 1024;

// The close that `frame`, a close frame, carries: a code of two bytes, then the reason.
Result<ServerClose> closeOf(const Frame& frame) {
  const std::string& payload = frame.payload;
  if (payload.empty()) return ServerClose{};
  if (payload.size() == 1) {
    return Error{"websocket: close frame with a one-byte payload", ErrorKind::kMalformed};
  }
  const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
  return ServerClose{code, payload.substr(2)};
}

class CurlWebSocketConnection final : public WebSocketConnection {
 public:
  CurlWebSocketConnection(std::unique_ptr<Transport> transport, std::string received, bool compress,
                          const WebSocketDialLimits& limits, const OutsideWorld& world,
                          const Interrupt* interrupt)
      : transport_(std::move(transport)),
        received_(std::move(received)),
        compress_(compress),
        random_(world.random),
        writeTimeout_(limits.writeTimeout),
        interrupt_(interrupt) {}
  ~CurlWebSocketConnection() override { close(); }

  Status writeText(std::string_view message) override {
    if (!transport_) return Error{"the connection is closed", ErrorKind::kOther};
    // A failed write may have left part of a frame on the wire: nothing can follow it.
    if (broken_) return Error{"the connection is unusable after a failed write", brokenBy_};
    Result<std::string> bytes = encodeClientTextMessage(message, compress_, random_);
    if (!bytes.ok()) return bytes.error();
    Status written =
        transport_->sendAll(bytes.value(), Clock::now() + writeTimeout_, kWriteTimeout, interrupt_);
    broken_ = !written.ok();
    if (broken_) brokenBy_ = written.error().kind;
    return written;
  }

  Result<std::optional<ServerClose>> awaitServerClose(std::chrono::milliseconds wait) override {
    if (!transport_) return Error{"the connection is closed", ErrorKind::kOther};
    const Clock::time_point deadline = Clock::now() + wait;
    // Server frames are never masked; a control frame carries at most 125 bytes.
    FrameDecoder decoder(FrameDecoder::Side::kClient, kMaxAnswerRead, true);
    std::size_t read = received_.size();
    decoder.feed(received_);
    received_.clear();
    for (;;) {
      Result<std::optional<Frame>> frame = decoder.next();
      if (!frame.ok()) return frame.error();
      if (frame.value()) {
        if (frame.value()->opcode != Opcode::kClose) continue;
        Result<ServerClose> close = closeOf(*frame.value());
        if (!close.ok()) return close.error();
        return std::optional<ServerClose>(std::move(close).value());
      }
      if (read >= kMaxAnswerRead) return std::optional<ServerClose>();
      std::string bytes;
      const Result<bool> more = transport_->receiveSome(bytes, deadline);
      if (!more.ok()) {
        if (more.error().kind == ErrorKind::kTimeout) return std::optional<ServerClose>();
        return more.error();
      }
      if (!more.value()) {
        return Error{"the server closed the connection without a close frame", ErrorKind::kRefused};
      }
      read += bytes.size();
      decoder.feed(bytes);
    }
  }

  // curl_easy_cleanup shuts the TLS session down (close alert) before closing the socket.
  void close() override { transport_.reset(); }

 private:
  std::unique_ptr<Transport> transport_;
  std::string received_;  // what arrived behind the upgrade answer, unread
  bool compress_;
  RandomSource random_;
  std::chrono::milliseconds writeTimeout_;
  const Interrupt* interrupt_;
  bool broken_ = false;
  ErrorKind brokenBy_ = ErrorKind::kOther;  // the kind of the write that broke the connection
};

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
    return Error{std::string(kMalformedURL), ErrorKind::kMalformed};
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

// The error of a read of what already waits, when that read fails (a TLS alert), else `failed`.
Error refusalBehind(Transport& transport, const Error& failed) {
  std::string ignored;
  const Result<bool> read = transport.receiveSome(ignored, Clock::now());
  return read.ok() || read.error().kind == ErrorKind::kTimeout ? failed : read.error();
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
                                                           const WebSocketDialLimits& limits,
                                                           const OutsideWorld& world,
                                                           const Interrupt* interrupt,
                                                           DialTrace* trace) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limits.handshakeTimeout;
  const Result<DialTarget> target = dialTargetOf(url);
  if (!target.ok()) return target.error();
  const auto& [secure, hostname, port] = target.value();

  if (trace != nullptr) trace->reached = DialPhase::kProxy;
  Result<std::optional<ProxyURL>> proxy = selectProxy(secure, hostname, port, world.environment);
  if (!proxy.ok()) return proxy.error();
  if (trace != nullptr) {
    trace->proxy = proxy.value();
    trace->reached = DialPhase::kResolve;
  }
  // Read anew at every dial, so that replacing the files rotates the certificate.
  Result<std::optional<ClientCredential>> credential =
      secure ? loadClientCredential(world.environment, world.clock())
             : std::optional<ClientCredential>();
  if (!credential.ok()) {
    if (trace != nullptr) trace->reached = DialPhase::kTLS;
    return credential.error();
  }
  Result<std::unique_ptr<Transport>> connected =
      connectTransport(TransportRequest{secure, hostname, port, proxy.value(),
                                        secure ? selectTrustStore(world.environment) : TrustStore{},
                                        credential.value() ? &*credential.value() : nullptr,
                                        limits.acknowledgementTimeout, start, deadline, trace});
  if (!connected.ok()) return connected.error();
  Transport& transport = *connected.value();
  // The TLS session outlives the dial; the trace is the caller's only until the dial returns.
  struct TraceDetacher {
    CURL* curl;
    ~TraceDetacher() {
      if (curl != nullptr) detachTrace(curl);
    }
  } detacher{trace != nullptr ? transport.curl.get() : nullptr};

  Result<std::string> key = newHandshakeKey(world.random);
  if (!key.ok()) return key.error();
  Result<std::string> request = upgradeRequest(url, key.value(), "Nimbrel/" NIMBREL_VERSION);
  if (!request.ok()) return request.error();
  const Status failed = transport.sendAll(request.value(), deadline, kTimeout);
  if (!failed.ok()) {
    // With TLS 1.3 a server that refuses the client certificate sends its alert and closes after
    // the client's side of the handshake is done; the request that crossed it is answered with a
    // reset, and the alert waits unread behind it: read, it tells why.
    const bool presented = credential.value().has_value();
    return presented || trace != nullptr ? refusalBehind(transport, failed.error())
                                         : failed.error();
  }

  // What the server sends after its answer (its first frames) stays unread: the agent only writes.
  std::string received;
  const Result<HeadRead> read = readHead(
      received, kMaxResponseHead,
      [&](std::string& into) -> Result<bool> { return transport.receiveSome(into, deadline); });
  if (!read.ok()) return read.error();
  if (read.value().end == HeadEnd::kTooLarge) {
    return Error{std::string(kBadHandshake), ErrorKind::kTooLarge};
  }
  if (read.value().end == HeadEnd::kClosed) {
    return Error{"the server closed the connection during the handshake", ErrorKind::kRefused};
  }
  Result<HTTPHead> head = parseHTTPHead(read.value().head);
  if (!head.ok()) return Error{std::string(kBadHandshake), ErrorKind::kMalformed};
  if (trace != nullptr) trace->upgradeStatus = responseStatus(head.value()).value_or(0);
  Result<UpgradeOutcome> outcome = validateUpgradeResponse(head.value(), key.value());
  // Every answer that is not an accepted upgrade is malformed to the client.
  if (!outcome.ok()) return Error{outcome.error().message, ErrorKind::kMalformed};
  if (trace != nullptr) {
    trace->reached = DialPhase::kDone;
    trace->upgraded = microsecondsSince(start);
    trace->compressionForced = outcome.value().compress;
  }
  return std::unique_ptr<WebSocketConnection>(std::make_unique<CurlWebSocketConnection>(
      std::move(connected).value(), std::move(received), outcome.value().compress, limits, world,
      interrupt));
}

}  // namespace nimbrel
