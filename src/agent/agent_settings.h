#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/run_clock.h"
#include "base/environment.h"
#include "base/result.h"
#include "base/url.h"
#include "metadata/collect_metadata.h"
#include "metadata/metadata_endpoint.h"
#include "metadata/metadata_service.h"
#include "net/websocket/websocket_client.h"

namespace nimbrel {

// Dials the server and upgrades the connection. The real one is dialWebSocket; a test gives one
// that hands out connections of its own, so that the run loop runs without a socket.
using ServerDialer = std::function<Result<std::unique_ptr<WebSocketConnection>>(
    const URL& url, const WebSocketDialOptions& options)>;

// The real dial: dialWebSocket, without a trace.
ServerDialer webSocketDialer();

// The run's delays, its number of attempts, its clock and where it reaches its peers. The defaults
// are the production values; tests shorten the delays to milliseconds, fix the clock and point the
// peers at loopback, or replace them.
struct AgentSettings {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds retryPause{30000};
  std::chrono::milliseconds reportInterval{30000};
  int maxAttempts = 10;  // connection attempts in the whole run, the first one included
  // The run's one environment: BASE_URL and WS_URL are read from it, and it is handed down to the
  // dial and to the metadata endpoint (the proxy variables, SSL_CERT_FILE / SSL_CERT_DIR) in place
  // of their own `environment`, which the run does not read.
  Environment environment = processEnvironment();
  WebSocketDialOptions dial;
  MetadataEndpoint metadata;
  WallClock clock = systemWallClock();       // the reports' time stamps
  RunClock steadyClock = processRunClock();  // the run's waits and the report ticks
  ServerDialer dialServer = webSocketDialer();
  MetadataServiceFactory newMetadataService = NewMetadataService;  // one client per report
};

}  // namespace nimbrel
