#pragma once

#include <string>
#include <vector>

#include "agent/agent_settings.h"

namespace nimbrel {

// The whole process: the start line, the command line, the warning for a missing user or account
// ID, then the process wiring (SIGPIPE ignored, SIGINT and SIGTERM routed to the signal watcher
// thread) and the run, in the outside world `settings` gives. Returns the exit status: 0 after
// every orderly end, 2 after an option error.
int agentMain(const std::vector<std::string>& args, const AgentSettings& settings);

}  // namespace nimbrel
