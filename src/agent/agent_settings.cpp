#include "agent/agent_settings.h"

namespace nimbrel {

ServerDialer webSocketDialer() {
  return [](const URL& url, const WebSocketDialLimits& limits, const OutsideWorld& world,
            const Interrupt* interrupt, DialTrace* trace) {
    return dialWebSocket(url, limits, world, interrupt, trace);
  };
}

}  // namespace nimbrel
