#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "agent/machine_settings.h"
#include "base/environment.h"

// The agent's one place that reaches for the process: its environment, its clocks, its random
// source, the real dial, the real metadata clients and the real detection, made once and handed
// down.
int main(int argc, char** argv) {
  const nimbrel::AgentSettings settings =
      nimbrel::machineAgentSettings(nimbrel::processEnvironment());
  return nimbrel::agentMain(std::vector<std::string>(argv, argv + argc), settings);
}
