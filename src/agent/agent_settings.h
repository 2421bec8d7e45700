#pragma once

#include <chrono>

#include "metadata/collect_metadata.h"
#include "metadata/metadata_endpoint.h"
#include "platform/environment.h"
#include "platform/websocket_client.h"

namespace nimbrel {

// The run's delays, its number of attempts, its clock and where it reaches its peers. The defaults
// are the production values; tests shorten the delays to milliseconds, fix the clock and point the
// peers at loopback.
struct AgentSettings {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds retryPause{30000};
  std::chrono::milliseconds reportInterval{30000};
  int maxAttempts = 10;  // connection attempts in the whole run, the first one included
  Environment environment = processEnvironment();  // BASE_URL and WS_URL
  WebSocketDialOptions dial;
  MetadataEndpoint metadata;
  WallClock clock = systemWallClock();  // the reports' time stamps
};

}  // namespace nimbrel
