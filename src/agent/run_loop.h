#pragma once

#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/options.h"
#include "agent/stop_channel.h"

namespace nimbrel {

// Everything after the signals are routed: the interruptible start-up delay, the server URL, up to
// `maxRetries` connection attempts with interruptible pauses between them, and the one final log
// line.
void runAgent(const Options& opts, const StopChannel& stop, const AgentSettings& settings = {});

// The whole process: the start line, the command line, the warning for a missing user or account
// ID, the signal watcher, then runAgent. Returns the exit status.
int agentMain(const std::vector<std::string>& args, const AgentSettings& settings = {});

}  // namespace nimbrel
