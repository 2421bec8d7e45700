// nimbrel-receiver: the server a fleet of agents reports to. It keeps the fleet, serves it as a
// page, JSON and metrics, and prints each report it receives.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "receiver/config/host_name.h"
#include "receiver/fleet/log_line.h"
#include "receiver/health_check.h"
#include "receiver/net/listener.h"
#include "receiver/open_fleet_store.h"
#include "receiver/receiver.h"
#include "receiver/store/fleet_import.h"

namespace nimbrel::receiver {
namespace {

// Every connection is a descriptor: the soft limit (often 1024) is raised to the hard one, so that
// -max-connections, not the default limit, decides how many agents are served.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// -import-sqlite: the SQLite file's fleet into the PostgreSQL -db, within the limits given.
int importSQLite(const ReceiverOptions& options) {
  Result<std::unique_ptr<FleetStore>> store = openFleetStore(options.database);
  Result<std::string> imported =
      store.ok() ? importFleet(options.importSQLite, *store.value(),
                               {.maxInstances = options.maxInstances,
                                .maxInstancesPerAccount = options.maxInstancesPerAccount})
                 : Result<std::string>(store.error());
  logLine("-import-sqlite: {}", imported.ok() ? imported.value() : imported.error().message);
  return imported.ok() ? 0 : 1;
}

int run(int argc, char** argv) {
  Result<std::optional<ReceiverOptions>> parsed = parseReceiverArguments(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n%.*s", parsed.error().message.c_str(),
                 static_cast<int>(kReceiverUsage.size()), kReceiverUsage.data());
    return 2;
  }
  if (!parsed.value()) {
    std::fprintf(stderr, "%.*s", static_cast<int>(kReceiverUsage.size()), kReceiverUsage.data());
    return 0;
  }
  const ReceiverOptions& options = *parsed.value();
  if (options.version) {
    std::printf("nimbrel-receiver %s\n", NIMBREL_VERSION);
    return 0;
  }
  if (!options.importSQLite.empty()) return importSQLite(options);
  if (!options.healthCheck.empty()) {
    // One line on standard error, as the container's runtime shows it, and the exit status.
    const Status healthy = checkHealth(options.healthCheck);
    if (!healthy.ok()) std::fprintf(stderr, "%s\n", healthy.error().message.c_str());
    return healthy.ok() ? 0 : 1;
  }

  // The signals are taken by sigwait below, so every thread must have them blocked: the mask is
  // set before the first thread starts. SIGHUP reads the files that it can read again; without
  // any, it keeps its default and ends the receiver, as it always has.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (reloadable(options)) sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // From here on every log line is queued and written by a thread of its own: standard error may
  // be a pipe nobody reads (a stalled journal), which must hold up neither serving nor a stop.
  LogQueue log(descriptorOutput(STDERR_FILENO));
  setProcessLogQueue(&log);
  const std::unique_ptr<LogQueue, void (*)(LogQueue*)> unsetLog(
      &log, [](LogQueue*) { setProcessLogQueue(nullptr); });

  // The receiver's one place that reaches for the machine: the store -db names, its clocks, its
  // name and standard output for the report lines.
  ReceiverEnvironment environment;
  if (!options.database.empty()) {
    Result<std::unique_ptr<FleetStore>> store = openFleetStore(options.database);
    if (!store.ok()) {
      logLine("{}", store.error().message);
      return 1;
    }
    environment.store = std::move(store).value();
  }
  environment.clock = systemWallClock();
  environment.steadyClock = systemSteadyClock();
  environment.machineName = localHostName();
  if (!options.quiet) environment.output = descriptorOutput(STDOUT_FILENO);
  Result<std::unique_ptr<Receiver>> started = Receiver::start(options, std::move(environment));
  if (!started.ok()) {
    logLine("{}", started.error().message);
    return 1;
  }
  Receiver& receiver = *started.value();
  logLine("listening on {}", receiver.webSocketURL());
  logLine("fleet page on {}", receiver.pageURL());
  warnOfDescriptorLimit(options.maxConnections);
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGHUP) receiver.reload();
  logLine("received signal {}, stopping", strsignal(received));
  receiver.stop();
  return 0;
}

}  // namespace
}  // namespace nimbrel::receiver

int main(int argc, char** argv) {
  return nimbrel::receiver::run(argc, argv);
}
