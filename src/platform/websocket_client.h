#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/environment.h"
#include "platform/random_source.h"
#include "platform/result.h"
#include "platform/url.h"

namespace nimbrel {

struct WebSocketDialOptions {
  // One budget from the start of the dial: resolution, TCP, proxy, TLS and the upgrade exchange.
  std::chrono::milliseconds handshakeTimeout{30000};
  // The proxy variables and SSL_CERT_FILE / SSL_CERT_DIR are read from here.
  Environment environment = processEnvironment();
  // The key of the upgrade request and every frame's masking key are drawn from here.
  RandomSource random = cryptographicRandom();
};

// A client connection after a successful upgrade. It only writes: nothing from the server is read.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection();  // closes (without a close frame) if not closed
  // Writes one complete text message in masked frames of at most 4096 payload bytes. There is no
  // write deadline.
  virtual Status writeText(std::string_view message) = 0;
  // Releases the network connection; for wss the TLS close alert goes first. No close frame.
  virtual void close() = 0;
};

// The largest payload of one frame that the client writes.
inline constexpr std::size_t kMaxFramePayload = 4096;

// Dials a ws or wss URL (see the exchange rules in websocket_client.cpp).
Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(
    const URL& url, const WebSocketDialOptions& options = {});

// The bytes of one client text message: compressed first when `compress`, then split into masked
// frames with a fresh key from `random` each.
Result<std::string> encodeClientTextMessage(std::string_view message, bool compress,
                                            const RandomSource& random);

}  // namespace nimbrel
