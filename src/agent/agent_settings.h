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

// The run's delays, its number of attempts, its clocks and where it reaches its peers. The delays,
// the attempts and the time-outs default to the production values; the outside world (the
// environment, the clocks, the random source, the dialer, the metadata clients and the provider
// detection) has no default: the program's main gives the process's own, once, and a test gives
// its own or the real ones it means to use.
struct AgentSettings {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds retryPause{30000};
  std::chrono::milliseconds reportInterval{30000};
  int maxAttempts = 10;  // connection attempts in the whole run, the first one included
  // The run's one environment: BASE_URL and WS_URL are read from it, and it is handed down to the
  // dial and to the metadata endpoint (the proxy variables, SSL_CERT_FILE / SSL_CERT_DIR) in place
  // of their own `environment`, which the run does not read.
  Environment environment;
  WebSocketDialOptions dial;  // its limits; the run gives it the outside world above
  MetadataEndpoint metadata;
  WallClock clock;       // the reports' time stamps
  RunClock steadyClock;  // the run's waits and the report ticks
  RandomSource random;   // the dial's handshake key and every frame's mask
  ServerDialer dialServer;
  MetadataServiceFactory newMetadataService;  // one client per report
  ProviderDetector detectProvider;            // for a report that names no provider
};

}  // namespace nimbrel
