#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "agent/agent_settings.h"
#include "agent/run_clock.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/random_source.h"
#include "metadata/detect_provider.h"
#include "metadata/metadata_service.h"

// The agent's one place that reaches for the process: its environment, its clocks, its random
// source, the real dial, the real metadata clients and the real detection, made once and handed
// down.
int main(int argc, char** argv) {
  nimbrel::AgentSettings settings;
  settings.environment = nimbrel::processEnvironment();
  settings.clock = nimbrel::systemWallClock();
  settings.steadyClock = nimbrel::processRunClock();
  settings.random = nimbrel::cryptographicRandom();
  settings.dialServer = nimbrel::webSocketDialer();
  settings.newMetadataService = nimbrel::NewMetadataService;
  settings.detectProvider = nimbrel::detectProvider;
  return nimbrel::agentMain(std::vector<std::string>(argv, argv + argc), settings);
}
