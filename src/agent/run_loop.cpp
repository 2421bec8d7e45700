#include "agent/run_loop.h"

#include <csignal>
#include <memory>

#include "agent/report_connection.h"
#include "agent/server_url.h"
#include "agent/signal_watcher.h"
#include "platform/logger.h"

namespace nimbrel {
namespace {

// The final line of the run, chosen by the way it ends.
const char* attemptAll(const std::string& wsURL, const Options& opts, const StopChannel& stop,
                       const AgentSettings& settings) {
  for (int attempt = 0; attempt < settings.maxRetries; ++attempt) {
    if (stop.isClosed()) return "程序被中断，退出";
    const Status failed = connectAndReport(wsURL, opts, stop, settings);
    if (failed.ok()) return "Nimbrel 退出";
    logLine("连接失败 (尝试 {}/{}): {}", attempt + 1, settings.maxRetries, failed.error().message);
    // No pause after the last attempt: the run is over.
    if (attempt < settings.maxRetries - 1 && waitOrStop(stop, settings.retryPause)) {
      return "重试等待期间被中断，退出";
    }
  }
  return "Nimbrel 退出";
}

}  // namespace

void runAgent(const Options& opts, const StopChannel& stop, const AgentSettings& settings) {
  if (waitOrStop(stop, settings.startupDelay)) {
    logLine("启动阶段被中断，退出");
    return;
  }
  const std::string wsURL = getWebSocketURL(opts, settings.environment);
  logLine("{}", attemptAll(wsURL, opts, stop, settings));
}

int agentMain(const std::vector<std::string>& args, const AgentSettings& settings) {
  logLine("Nimbrel 启动中...");
  const ParsedCommandLine parsed = parseOptions(args);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const Options& opts = parsed.options;
  if (opts.UserID.empty() || opts.AccountID.empty()) {
    logLine("警告: user_id或account_id未指定，可能影响实例管理功能");
  }
  // A write to a connection the server has closed must fail as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto stop = std::make_shared<StopChannel>();
  startSignalWatcher(stop);
  runAgent(opts, *stop, settings);
  return 0;
}

}  // namespace nimbrel
