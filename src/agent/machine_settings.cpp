#include "agent/machine_settings.h"

#include "agent/run_clock.h"
#include "base/clock.h"
#include "base/random_source.h"
#include "metadata/detect_provider.h"
#include "metadata/metadata_service.h"

namespace nimbrel {

AgentSettings machineAgentSettings(Environment environment) {
  AgentSettings settings;
  settings.environment = std::move(environment);
  settings.clock = systemWallClock();
  settings.steadyClock = processRunClock();
  settings.random = cryptographicRandom();
  settings.dialServer = webSocketDialer();
  settings.newMetadataService = NewMetadataService;
  settings.detectProvider = detectProvider;
  return settings;
}

}  // namespace nimbrel
