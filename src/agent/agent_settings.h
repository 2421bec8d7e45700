#pragma once

#include <chrono>

#include "metadata/metadata_service.h"
#include "platform/environment.h"
#include "platform/websocket_client.h"

namespace nimbrel {

// The run's delays, its number of attempts and where it reaches its peers. The defaults are the
// production values; tests shorten the delays to milliseconds and point the peers at loopback.
struct AgentSettings {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds retryPause{30000};
  std::chrono::milliseconds reportInterval{30000};
  int maxRetries = 10;
  Environment environment = processEnvironment();  // BASE_URL and WS_URL
  WebSocketDialOptions dial;
  MetadataEndpoint metadata;
};

}  // namespace nimbrel
