#include "agent/server_dialer.h"

namespace nimbrel {

Result<std::unique_ptr<WebSocketConnection>> WebSocketDialer::dial(
    const URL& url, const WebSocketDialLimits& limits, const OutsideWorld& world,
    const Interrupt* interrupt, DialTrace* trace) const {
  return dialWebSocket(url, limits, world, interrupt, trace);
}

std::shared_ptr<const ServerDialer> webSocketDialer() {
  return std::make_shared<const WebSocketDialer>();
}

}  // namespace nimbrel
