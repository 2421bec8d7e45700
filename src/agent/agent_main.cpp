#include "agent/agent_main.h"

#include <csignal>
#include <memory>

#include "agent/options.h"
#include "agent/run_loop.h"
#include "agent/signal_watcher.h"
#include "agent/stop_channel.h"
#include "base/logger.h"

namespace nimbrel {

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
  // Every way the run ends is orderly; its final line says which.
  runAgent(opts, *stop, settings);
  return 0;
}

}  // namespace nimbrel
