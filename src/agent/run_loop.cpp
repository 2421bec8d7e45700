#include "agent/run_loop.h"

#include <string>

#include "agent/client_credential_warning.h"
#include "agent/report_connection.h"
#include "agent/server_url.h"
#include "base/logger.h"

namespace nimbrel {
namespace {

// Up to `settings.maxAttempts` connection attempts. A failed attempt is followed by a pause, except
// the last one; attempts are counted over the whole run, however long a connection lasted.
RunOutcome attemptAll(const std::string& wsURL, const ReportRequest& request,
                      const StopChannel& stop, const AgentSettings& settings) {
  for (int attempt = 0; attempt < settings.maxAttempts; ++attempt) {
    if (stop.isClosed()) return RunOutcome::kStoppedBeforeAttempt;
    const Status failed = connectAndReport(wsURL, request, stop, settings);
    if (failed.ok()) return RunOutcome::kStoppedWhileConnected;
    logLine("连接失败 (尝试 {}/{}): {}", attempt + 1, settings.maxAttempts, failed.error().message);
    const bool lastAttempt = attempt == settings.maxAttempts - 1;
    if (lastAttempt) break;
    const bool stopped = waitOrStop(settings.steadyClock, stop, settings.retryPause);
    if (stopped) return RunOutcome::kStoppedDuringPause;
  }
  return RunOutcome::kAttemptsExhausted;
}

RunOutcome run(const Options& opts, const StopChannel& stop, const AgentSettings& settings) {
  const bool stopped = waitOrStop(settings.steadyClock, stop, settings.startupDelay);
  if (stopped) return RunOutcome::kStoppedDuringStartUp;
  const std::string wsURL = getWebSocketURL(opts, settings.environment);
  if (const auto warning = clientCredentialWarning(wsURL, settings.environment)) {
    logLine("Warning: {}", *warning);
  }
  return attemptAll(wsURL, reportRequestOf(opts), stop, settings);
}

}  // namespace

std::string_view finalLine(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kStoppedDuringStartUp:
      return "启动阶段被中断，退出";
    case RunOutcome::kStoppedBeforeAttempt:
      return "程序被中断，退出";
    case RunOutcome::kStoppedDuringPause:
      return "重试等待期间被中断，退出";
    case RunOutcome::kStoppedWhileConnected:
    case RunOutcome::kAttemptsExhausted:
      break;
  }
  return "Nimbrel 退出";
}

RunOutcome runAgent(const Options& opts, const StopChannel& stop, const AgentSettings& settings) {
  const RunOutcome outcome = run(opts, stop, settings);
  logLine("{}", finalLine(outcome));
  return outcome;
}

}  // namespace nimbrel
