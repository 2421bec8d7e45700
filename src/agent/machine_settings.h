#pragma once

#include "agent/agent_settings.h"
#include "base/environment.h"

namespace nimbrel {

// The agent's settings wired to this machine: `environment`, the system's wall clock, the
// process's run clock, the cryptographic random source, the real dial, the real metadata clients
// and the real detection. The programs' mains give the process's environment; tests give one of
// their own.
AgentSettings machineAgentSettings(Environment environment);

}  // namespace nimbrel
