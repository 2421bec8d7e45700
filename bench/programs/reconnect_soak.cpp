// nimbrel-reconnect-soak: dials the server again and again through the agent's own report path
// (dial, reports, close) and prints the CPU time of a dial and the private dirty memory while
// connected, so that a leak per dial or per report shows as growth.
// Usage: nimbrel-reconnect-soak URL DIALS REPORTS_PER_DIAL   (the environment chooses proxy and CA)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/options.h"
#include "agent/report_connection.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/random_source.h"
#include "base/url.h"
#include "net/websocket/websocket_client.h"

namespace {

double processCPUMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long privateDirtyKilobytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string name;
  long kilobytes = 0;
  while (rollup >> name) {
    if (name == "Private_Dirty:") {
      rollup >> kilobytes;
      return kilobytes;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL DIALS REPORTS_PER_DIAL\n", argv[0]);
    return 2;
  }
  Result<URL> url = parseURL(argv[1]);
  const int dials = std::atoi(argv[2]);
  const int reportsPerDial = std::atoi(argv[3]);
  if (!url.ok() || dials < 2 || reportsPerDial < 1) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  Options opts;
  opts.UserID = "user-42";
  opts.AccountID = "account-7";
  opts.InstanceID = "i-0123456789abcdef0";
  opts.InstanceType = "t3.micro";
  opts.Region = "eu-west-1";
  opts.IPv4 = "203.0.113.5";
  const ReportRequest request = reportRequestOf(opts);
  // The process's outside world; every value is given, so no report asks the metadata service.
  AgentSettings settings;
  settings.environment = processEnvironment();
  settings.clock = systemWallClock();
  settings.random = cryptographicRandom();
  settings.newMetadataService = NewMetadataService;

  double firstDial = 0;
  double laterDials = 0;
  long dirtyAfterFirst = 0;
  long dirtyAtEnd = 0;
  long dirtyMost = 0;
  for (int i = 0; i < dials; ++i) {
    const double before = processCPUMilliseconds();
    auto connection = dialWebSocket(url.value(), settings.dial, settings);
    const double spent = processCPUMilliseconds() - before;
    if (!connection.ok()) {
      std::fprintf(stderr, "dial %d failed: %s\n", i + 1, connection.error().message.c_str());
      return 1;
    }
    (i == 0 ? firstDial : laterDials) += spent;
    for (int r = 0; r < reportsPerDial; ++r) {
      const Status sent = sendMetadata(*connection.value(), request, settings);
      if (!sent.ok()) {
        std::fprintf(stderr, "report failed: %s\n", sent.error().message.c_str());
        return 1;
      }
    }
    const long dirty = privateDirtyKilobytes();  // connected, the reports written
    if (i == 0) dirtyAfterFirst = dirty;
    dirtyAtEnd = dirty;
    if (dirty > dirtyMost) dirtyMost = dirty;
    if (dials >= 100 && (i + 1) % (dials / 10) == 0) {
      std::printf("after dial %d: private dirty %ld kB\n", i + 1, dirty);
    }
    connection.value()->close();
  }
  std::printf("dials %d, reports %d\n", dials, dials * reportsPerDial);
  std::printf("cpu of the first dial: %.2f ms; of a later dial, on average: %.2f ms\n", firstDial,
              laterDials / (dials - 1));
  std::printf(
      "private dirty while connected: after the first dial %ld kB, after the last %ld kB, "
      "highest %ld kB\n",
      dirtyAfterFirst, dirtyAtEnd, dirtyMost);
  return 0;
}
