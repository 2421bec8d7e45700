#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/interrupt.h"
#include "base/outside_world.h"
#include "base/random_source.h"
#include "base/result.h"
#include "base/url.h"
#include "net/http/proxy_selection.h"
#include "net/websocket/dial_trace.h"

namespace nimbrel {

// The dial's own limits, which default to the agent's. What it reads of the outside world comes
// apart, in an OutsideWorld: the proxy variables, SSL_CERT_FILE / SSL_CERT_DIR and
// NIMBREL_CLIENT_CERT / NIMBREL_CLIENT_KEY from its environment, whether the client certificate has
// expired by its clock, the key of the upgrade request and every frame's masking key from its
// random source.
struct WebSocketDialLimits {
  // One budget from the start of the dial: resolution, TCP, proxy, TLS and the upgrade exchange.
  std::chrono::milliseconds handshakeTimeout{30000};
  // A write that cannot hand its whole message to the kernel within this long fails: a server
  // that stops reading must not hold the writer for good.
  std::chrono::milliseconds writeTimeout{30000};
  // Data that the peer has not acknowledged for this long fails the connection (TCP_USER_TIMEOUT),
  // and an idle connection is probed (TCP keep-alive) on the same scale, so that a server that
  // vanished without a reset is noticed within about this long rather than after the kernel's
  // quarter of an hour of retransmissions.
  std::chrono::milliseconds acknowledgementTimeout{30000};
};

// The close frame a server sent: its status code (none when the frame carried none) and reason.
struct ServerClose {
  std::optional<std::uint16_t> code;
  std::string reason;
};

// A client connection after a successful upgrade. The agent only writes: nothing from the server is
// read, so a server that has gone is noticed when a later write fails. Only a diagnosis asks what
// the server answered (awaitServerClose).
//
// Abstract so that libcurl stays out of this header, and so that code which writes reports can be
// tested against a connection of the test's own (one that records or fails writes).
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection();  // closes (without a close frame) if not closed
  // Writes one complete text message in masked frames of at most 4096 payload bytes, within the
  // write time-out and unless the interrupt is raised while it waits. A failed write may have left
  // part of a frame on the wire, so every later write fails at once.
  virtual Status writeText(std::string_view message) = 0;
  // Reads what the server sends, for up to `wait`, until its close frame: that close, or none when
  // the server sent none within the wait. Messages and pings are read past, unanswered. A
  // connection that ends without a close frame, or a frame that breaks the protocol, is the error.
  virtual Result<std::optional<ServerClose>> awaitServerClose(std::chrono::milliseconds wait) = 0;
  // Releases the network connection; for wss the TLS close alert goes first. No close frame.
  virtual void close() = 0;
};

// The largest payload of one frame that the client writes.
inline constexpr std::size_t kMaxFramePayload = 4096;

// Dials a ws or wss URL and upgrades the connection. The URL must be ws or wss with a host and no
// user information, else "malformed ws or wss URL". Name resolution, TCP, the proxy (chosen by
// selectProxy from `world.environment`: an http proxy through a CONNECT tunnel, a socks5
// proxy that resolves the name) and TLS (system roots, or SSL_CERT_FILE / SSL_CERT_DIR, no ALPN;
// the client certificate of NIMBREL_CLIENT_CERT / NIMBREL_CLIENT_KEY, loaded anew for each wss
// dial, when the server asks for one) are libcurl's; the upgrade request and the reading of the
// answer are ours. The request carries exactly Host, User-Agent "Nimbrel/<version>", Connection,
// Sec-WebSocket-Key (16 bytes from `world.random`), Sec-WebSocket-Version and Upgrade, and offers
// no extension. The answer must be a 101 with the Upgrade and Connection tokens and the accept
// value for the key, with a head of at most 64 KiB, else "websocket: bad handshake"; a server that
// forces permessage-deflate must name both no-context-takeover parameters ("websocket: invalid
// compression negotiation"), and then every message is compressed on its own. Everything up to the
// accepted answer shares one budget, `limits.handshakeTimeout` ("handshake timed out"); an http
// proxy's refusal is its reason phrase, other transport errors are libcurl's texts. Each error
// carries its kind: a time-out (the budget, libcurl's own), refused (the connection, the proxy's
// tunnel), malformed (the URL, an answer that is no accepted upgrade), too large (an answer head
// over 64 KiB); a write's failure is a time-out or, when `interrupt` ended it, stopped. When
// `interrupt` (which must outlive the connection) is raised, a write that is waiting for its peer
// ends at once and the connection is unusable; the dial does not watch it: it runs to its own
// budget. `trace`, when given, is filled as the dial goes; nothing in it changes what the dial
// does.
Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const URL& url,
                                                           const WebSocketDialLimits& limits,
                                                           const OutsideWorld& world,
                                                           const Interrupt* interrupt = nullptr,
                                                           DialTrace* trace = nullptr);

// The proxy that dialWebSocket would go through for `url` (none for a direct connection), chosen
// the same way; fails as the dial would on a URL it cannot dial or a proxy variable that does not
// parse.
Result<std::optional<ProxyURL>> webSocketProxyFor(const URL& url, const Environment& environment);

// The bytes of one client text message: compressed first when `compress`, then split into masked
// frames with a fresh key from `random` each.
Result<std::string> encodeClientTextMessage(std::string_view message, bool compress,
                                            const RandomSource& random);

}  // namespace nimbrel
