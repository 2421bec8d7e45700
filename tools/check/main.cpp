// nimbrel-check: runs once through what the agent would do on this machine (options, proxy
// choice, provider, collection, the dial, the report) and says which step fails and why.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "agent/machine_settings.h"
#include "base/environment.h"
#include "base/logger.h"
#include "run_check.h"

int main(int argc, char** argv) {
  // The agent's own log lines would only repeat what the steps show.
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) nimbrel::processLogger().redirect(nowhere);
  // A write to a connection the server has closed must fail as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The check's one place that reaches for the machine: the agent's settings with the agent's own
  // outside world, as the agent's main makes them.
  const nimbrel::AgentSettings settings =
      nimbrel::machineAgentSettings(nimbrel::processEnvironment());
  return nimbrel::check::checkMain(std::vector<std::string>(argv, argv + argc), settings, stdout,
                                   stderr, isatty(STDOUT_FILENO) == 1);
}
