#pragma once

#include <chrono>
#include <memory>

#include "agent/run_clock.h"
#include "agent/server_dialer.h"
#include "base/outside_world.h"
#include "metadata/collect_metadata.h"
#include "metadata/metadata_endpoint.h"
#include "metadata/metadata_service.h"
#include "net/websocket/websocket_client.h"

namespace nimbrel {

// The run's delays, its number of attempts, its limits and the outside world it runs in. The
// delays, the attempts and the limits default to the production values; the outside world (the
// environment, the wall clock and the random source it shares with the dial, the run's steady
// clock, the dialer, the metadata clients and the provider detection) has no default: the
// program's main gives the process's own, once, and a test gives its own or the real ones it means
// to use. The run reads BASE_URL and WS_URL from the environment, and hands the same one down to
// the dial and to every report's metadata requests (the proxy variables, SSL_CERT_FILE /
// SSL_CERT_DIR).
struct AgentSettings : OutsideWorld {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds retryPause{30000};
  std::chrono::milliseconds reportInterval{30000};
  int maxAttempts = 10;  // connection attempts in the whole run, the first one included
  WebSocketDialLimits dial;
  MetadataEndpoint metadata;
  RunClock steadyClock;  // the run's waits and the report ticks
  std::shared_ptr<const ServerDialer> dialServer;
  MetadataServiceFactory newMetadataService;  // one client per report
  ProviderDetector detectProvider;            // for a report that names no provider
};

}  // namespace nimbrel
