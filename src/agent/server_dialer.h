#pragma once

#include <memory>

#include "base/interrupt.h"
#include "base/outside_world.h"
#include "base/result.h"
#include "base/url.h"
#include "net/websocket/dial_trace.h"
#include "net/websocket/websocket_client.h"

namespace nimbrel {

// Dials the server and upgrades the connection, as dialWebSocket does. The real one is
// WebSocketDialer; a test gives one that hands out connections of its own, so that the run loop
// runs without a socket.
class ServerDialer {
 public:
  virtual ~ServerDialer() = default;
  virtual Result<std::unique_ptr<WebSocketConnection>> dial(const URL& url,
                                                            const WebSocketDialLimits& limits,
                                                            const OutsideWorld& world,
                                                            const Interrupt* interrupt,
                                                            DialTrace* trace) const = 0;
};

// The real dial: dialWebSocket.
class WebSocketDialer final : public ServerDialer {
 public:
  Result<std::unique_ptr<WebSocketConnection>> dial(const URL& url,
                                                    const WebSocketDialLimits& limits,
                                                    const OutsideWorld& world,
                                                    const Interrupt* interrupt,
                                                    DialTrace* trace) const override;
};

// The real dial, as the run is given it.
std::shared_ptr<const ServerDialer> webSocketDialer();

}  // namespace nimbrel
