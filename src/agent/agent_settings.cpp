/*
 * Supplies a dialer that passes its URL and options to dialWebSocket.
 */
#include "agent/agent_settings.h"

namespace nimbrel {

ServerDialer webSocketDialer() {
  return [](const URL& url, const WebSocketDialOptions& options) {
    return dialWebSocket(url, options);
  };
}

}  // namespace nimbrel
