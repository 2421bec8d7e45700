#pragma once

#include <string_view>

#include "agent/agent_settings.h"
#include "agent/options.h"
#include "agent/stop_channel.h"

namespace nimbrel {

// How a run ends. Each way has its own final log line, except that giving up after the last
// attempt and a stop while connected both end with "Nimbrel 退出".
enum class RunOutcome {
  kStoppedDuringStartUp,   // the stop came during the start-up delay
  kStoppedBeforeAttempt,   // the stop was found closed before an attempt
  kStoppedWhileConnected,  // an attempt ended because of the stop
  kStoppedDuringPause,     // the stop came during a pause between attempts
  kAttemptsExhausted,      // every attempt failed
};

// The final log line of a run that ended this way.
std::string_view finalLine(RunOutcome outcome);

// Everything after the signals are routed: the interruptible start-up delay, the server URL, up to
// `settings.maxAttempts` connection attempts with interruptible pauses between them, and the one
// final log line. The options are turned into the reports' request once, here.
RunOutcome runAgent(const Options& opts, const StopChannel& stop, const AgentSettings& settings);

}  // namespace nimbrel
