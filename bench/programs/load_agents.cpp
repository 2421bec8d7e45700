// nimbrel-load-agents: plays a fleet of agents against a receiver on this machine and checks
// what the receiver made of it. One process, one thread: every agent is a WebSocket client on one
// io_context. It reports on connecting and then once an interval (the fleet's reports spread
// evenly over it); with -storm every agent then drops its connection at once and dials again, and
// the time until all are back and reporting is measured. At the end the receiver's /metrics give
// the reports it counted, the instances it holds as reporting and the p99 of its store delay,
// and /proc its memory and CPU time. Exits 1 when a report went missing or an agent never
// connected. Several generators play one fleet against several receivers with -storm-at (they
// storm together), -storm-url (the agents come back to another receiver, as a balancer may send
// them) and -count-elsewhere (the caller adds up what all receivers counted). Loopback only.

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "load_fleet.h"
#include "load_scrape.h"

namespace nimbrel::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Bounds of one run: the count keeps descriptors and memory within what one machine has, the
// times keep a forgotten run from going on.
constexpr std::size_t kMaxAgents = 50000;
constexpr double kMaxSeconds = 3600;
// One source address offers about 28,000 ports per destination (32768-60999); a storm holds the
// old connections in TIME_WAIT beside the new ones, so a source serves at most 10,000 agents.
constexpr std::size_t kAgentsPerSource = 10000;
// Bounds each wait for something already sent: writes still in progress before a storm or at the
// end, and the receiver's count catching up with the reports sent.
constexpr std::chrono::seconds kDrainLimit{15};
// Also the resolution of the ramp and storm times, since waitUntil notices a condition only when
// it next polls.
constexpr std::chrono::milliseconds kPollPeriod{50};

// Times are in seconds as typed and become milliseconds where they are used. stormServer and
// stormHost are set together by -storm-url, and setting stormAt also sets storm, so the later code
// needs to test only storm to know that one is due.
struct Options {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
  std::string path = "/ws";
  std::size_t agents = 100;
  double interval = 30;
  double duration = 60;
  double rampLimit = 120;
  std::size_t dialConcurrency = 500;
  std::size_t sources = 0;  // 0: one per kAgentsPerSource agents
  bool storm = false;
  std::optional<double> stormAt;  // Unix time; then the steady window lasts until it
  std::optional<asio::ip::tcp::endpoint> stormServer;
  std::string stormHost;
  double afterStorm = 0;
  bool countElsewhere = false;
  bool requireMetrics = false;
  pid_t receiverPid = 0;
  std::string tag = "a";
};

constexpr const char* kUsage =
    "Usage: nimbrel-load-agents [-url ws://127.0.0.1:PORT/PATH] [-agents N] [-interval SECONDS]\n"
    "                           [-duration SECONDS] [-storm] [-receiver-pid PID]\n"
    "                           [-require-metrics] [-sources K] [-dial-concurrency N]\n"
    "                           [-ramp-limit SECONDS] [-tag TEXT] [-storm-at UNIX_SECONDS]\n"
    "                           [-storm-url ws://127.0.0.1:PORT/PATH] [-after-storm SECONDS]\n"
    "                           [-count-elsewhere]\n"
    "  -agents N            agents played, 1 to 50000 (default 100)\n"
    "  -interval SECONDS    time between two reports of one agent (default 30)\n"
    "  -duration SECONDS    measured time once all are connected, at most 3600 (default 60)\n"
    "  -storm               then all drop at once and dial again; time until all report again\n"
    "  -receiver-pid PID    the receiver's process, for its memory and CPU time\n"
    "  -require-metrics     fail when the receiver's /metrics cannot be read\n"
    "  -sources K           source addresses 127.0.0.2 onwards (default one per 10000 agents)\n"
    "  -dial-concurrency N  handshakes in progress at once while connecting (default 500)\n"
    "  -ramp-limit SECONDS  longest wait for all to connect (default 120)\n"
    "  -tag TEXT            part of every instance ID (default a)\n"
    "  -storm-at UNIX_SECONDS  the storm at this time (the measured time ends then), for\n"
    "                       generators that storm together\n"
    "  -storm-url URL       the receiver the agents dial after the storm (same path)\n"
    "  -after-storm SECONDS reporting on after the storm, at most 3600 (default 0)\n"
    "  -count-elsewhere     the receiver's counts are not this generator's alone: not checked\n";

// The whole text must be a number within [low, high]: "30s" stops at the "s" and is refused, as is
// an empty text. The comparisons are written negated so that "nan", which from_chars accepts,
// fails them too.
std::optional<double> number(const std::string& text, double low, double high) {
  double value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || !(value >= low) ||
      !(value <= high))
    return std::nullopt;
  return value;
}

// ws://ADDRESS:PORT/PATH where ADDRESS is localhost or in 127.0.0.0/8.
bool parseURL(const std::string& url, Options& options) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return false;
  const std::size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  options.path = slash == std::string::npos ? "/" : url.substr(slash);
  const std::size_t colon = authority.rfind(':');
  options.address = authority.substr(0, colon);
  if (options.address == "localhost") options.address = "127.0.0.1";
  // No colon means port 80, the default of ws. A colon with nothing or a non-number after it
  // leaves port empty, which is refused below.
  const auto port = colon == std::string::npos ? std::optional<double>(80)
                                               : number(authority.substr(colon + 1), 1, 65535);
  // The error_code form does not throw on a name or a malformed address. By now path and address
  // have already been overwritten, so after a false return the Options must be dropped, as both
  // callers do.
  boost::system::error_code failed;
  const auto address = asio::ip::make_address_v4(options.address, failed);
  if (!port || failed || !address.is_loopback()) return false;
  options.port = static_cast<unsigned short>(*port);
  return true;
}

// Flags without a value are handled first; whatever is left takes the next argument as its value.
// "--agents" is cut to "-agents", and an option given twice keeps the last value. An empty result
// makes run() print the usage and exit with 2.
std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) == 0) name.erase(0, 1);
    if (name == "-storm") {
      options.storm = true;
      continue;
    }
    if (name == "-require-metrics") {
      options.requireMetrics = true;
      continue;
    }
    if (name == "-count-elsewhere") {
      options.countElsewhere = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    std::optional<double> parsed;
    if (name == "-url") {
      if (!parseURL(value, options)) {
        std::fprintf(stderr, "nimbrel-load-agents: -url must be ws://127.x.y.z:PORT/PATH\n");
        return std::nullopt;
      }
      continue;
    }
    if (name == "-storm-url") {
      // Parsed into a scratch Options so that the first receiver's address stays as it is. The
      // path is compared with what is known so far, which is why -url has to come earlier on the
      // command line; without it the default /ws is what must match.
      Options other;
      if (!parseURL(value, other) || other.path != options.path) {
        std::fprintf(stderr,
                     "nimbrel-load-agents: -storm-url must be ws://127.x.y.z:PORT/PATH, after -url"
                     " and with its path\n");
        return std::nullopt;
      }
      options.stormServer =
          asio::ip::tcp::endpoint(asio::ip::make_address_v4(other.address), other.port);
      options.stormHost = other.address + ":" + std::to_string(other.port);
      continue;
    }
    if (name == "-tag") {
      options.tag = value;
      continue;
    }
    // Each condition both matches the name and assigns parsed. A value out of range leaves parsed
    // empty, the other names do not match either, and the chain ends in the last branch, which
    // reports the option with its value.
    if (name == "-agents" && (parsed = number(value, 1, kMaxAgents))) {
      options.agents = static_cast<std::size_t>(*parsed);
    } else if (name == "-interval" && (parsed = number(value, 0.01, 300))) {
      options.interval = *parsed;
    } else if (name == "-duration" && (parsed = number(value, 1, kMaxSeconds))) {
      options.duration = *parsed;
    } else if (name == "-storm-at" && (parsed = number(value, 1, 1e10))) {
      options.stormAt = *parsed;
      options.storm = true;
    } else if (name == "-after-storm" && (parsed = number(value, 0, kMaxSeconds))) {
      options.afterStorm = *parsed;
    } else if (name == "-ramp-limit" && (parsed = number(value, 1, kMaxSeconds))) {
      options.rampLimit = *parsed;
    } else if (name == "-dial-concurrency" && (parsed = number(value, 1, kMaxAgents))) {
      options.dialConcurrency = static_cast<std::size_t>(*parsed);
    } else if (name == "-sources" && (parsed = number(value, 1, 250))) {
      options.sources = static_cast<std::size_t>(*parsed);
    } else if (name == "-receiver-pid" && (parsed = number(value, 1, 1 << 22))) {
      options.receiverPid = static_cast<pid_t>(*parsed);
    } else {
      std::fprintf(stderr, "nimbrel-load-agents: bad option or value: %s %s\n", name.c_str(),
                   value.c_str());
      return std::nullopt;
    }
  }
  return options;
}

// Each agent holds one descriptor (a storm closes the old ones before it dials again).
bool raiseDescriptorLimit(std::size_t agents) {
  // The 256 beyond one per agent are for the descriptors that are not agents' connections, such as
  // the standard streams and the metrics requests. 50,000 agents need 50,256.
  const rlim_t needed = static_cast<rlim_t>(agents) + 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = needed;
  // The hard limit is raised only when it is too low, which takes privilege. Without it setrlimit
  // fails, and run() gives up before any agent is made.
  limit.rlim_max = std::max(limit.rlim_max, needed);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Rounds instead of cutting off, so a product that lands just below a whole number does not lose a
// millisecond. The shortest interval, 0.01 s, becomes 10 ms.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Filled by Director while the io_context runs and read by report() after it has stopped. An empty
// optional means that the value was not measured or not reached: an empty stormSeconds after a
// storm makes the run fail, while an empty stormCountedSeconds only leaves its text out.
struct Outcome {
  double rampSeconds = 0;
  bool allConnected = false;
  std::optional<ProcessSample> windowStart, windowEnd, peak;
  double windowSeconds = 0;
  bool stormAtMissed = false;  // all were connected only after -storm-at
  std::optional<double> stormSeconds;
  std::optional<double> stormCountedSeconds;
  std::optional<ReceiverFigures> before, after;
  std::optional<ReceiverFigures> windowBefore, windowAfter;  // the steady window alone
  std::uint64_t sentBeforeStorm = 0;
};

// Runs the phases of the test as one coroutine on the io_context that also carries the agents.
// With a single thread the fleet's counters can be read between two suspensions without a lock.
// The options and the fleet are held by reference and must outlive the run.
class Director {
 public:
  Director(asio::io_context& io, const Options& options, Fleet& fleet)
      : io_(io),
        options_(options),
        fleet_(fleet),
        server_(fleet.settings().server),
        host_(fleet.settings().host) {}

  asio::awaitable<void> run() {
    // Read before any agent dials. A receiver that was already running has counted earlier
    // reports, and this figure is what gets subtracted from its later counts.
    outcome_.before = co_await figures();
    const auto start = Clock::now();
    fleet_.startReporting(start);
    fleet_.dialAll(options_.dialConcurrency);
    const auto& counters = fleet_.counters();
    // Running out of -ramp-limit does not end the run: the steady window is still measured with
    // the agents that did connect, and allConnected staying false makes the result a FAIL.
    outcome_.allConnected = co_await waitUntil(
        [&] { return counters.connected == options_.agents; }, millis(options_.rampLimit));
    outcome_.rampSeconds = secondsSince(start);

    // The steady window: CPU time over it, the largest RSS seen.
    const auto windowStart = Clock::now();
    outcome_.windowStart = sample();
    outcome_.windowBefore = co_await figures();
    // The condition never holds, so this is a plain wait that still samples the receiver's memory
    // every second. windowLength() is called only now, after the ramp, so that with -storm-at it
    // gives the time that is really left.
    co_await waitUntil([] { return false; }, windowLength());
    outcome_.windowEnd = sample();
    outcome_.windowAfter = co_await figures();
    outcome_.windowSeconds = secondsSince(windowStart);

    if (options_.storm) co_await storm();
    if (options_.afterStorm > 0) {
      co_await waitUntil([] { return false; }, millis(options_.afterStorm));
    }
    // Reporting stops first, otherwise new writes would keep starting and the number in flight
    // might never reach zero. Once it does, counters.sent is final and can be compared with the
    // receiver's count.
    fleet_.stopReporting();
    co_await waitUntil([&] { return counters.writesInFlight == 0; }, kDrainLimit);
    // The receiver's final figures stay empty here, so report() leaves out the checks of received
    // reports and reporting instances as well as the delay over the whole run.
    if (options_.countElsewhere) {
      fleet_.shutdown();
      io_.stop();
      co_return;
    }
    // The last reports may still be on their way through the receiver.
    const double expected = received(outcome_.before) + static_cast<double>(counters.sent);
    std::optional<ReceiverFigures> after;
    const auto drainDeadline = Clock::now() + kDrainLimit;
    do {
      after = co_await figures();
      // Unreadable metrics end the wait at once, since polling on could prove nothing. If the
      // deadline passes first, the last reading stands and report() judges it.
      if (!after || !after->reportsReceived || *after->reportsReceived >= expected) break;
      co_await pause(std::chrono::milliseconds(250));
    } while (Clock::now() < drainDeadline);
    outcome_.after = after;
    fleet_.shutdown();
    // Makes io.run() return even if timers or sockets still have work pending; run() then goes on
    // to the report.
    io_.stop();
  }

  const Outcome& outcome() const { return outcome_; }

 private:
  // Until -storm-at, or -duration.
  std::chrono::milliseconds windowLength() {
    if (!options_.stormAt) return millis(options_.duration);
    // -storm-at is Unix time, the one clock that generators started separately can agree on, so
    // the system clock is read here and not the steady one used for deadlines.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    outcome_.stormAtMissed = now >= *options_.stormAt;
    // At 1,000.0 with a storm at 1,012.5 the window is 12,500 ms. When the time has already passed
    // it is zero and the storm follows at once, with stormAtMissed failing the run.
    return millis(std::max(0.0, *options_.stormAt - now));
  }

  // Takes the fleet from reporting steadily through a drop of all connections and back. Writes in
  // progress are waited for before the drop, so that closing the sockets does not cut reports in
  // half and blur the comparison of sent and received.
  asio::awaitable<void> storm() {
    const auto& counters = fleet_.counters();
    fleet_.stopReporting();
    co_await waitUntil([&] { return counters.writesInFlight == 0; }, kDrainLimit);
    outcome_.sentBeforeStorm = counters.sent;
    // The clock starts before the connections are dropped, so the measured time includes closing
    // them, dialing, the handshakes and the first report of the slowest agent.
    const auto start = Clock::now();
    fleet_.mark();
    fleet_.dropAll();
    // Has to come between the drop and the new dial, so that the dials go to the other receiver.
    if (options_.stormServer) fleet_.redirect(*options_.stormServer, options_.stormHost);
    fleet_.startReporting(start);
    fleet_.dialAll(options_.agents);  // all at once
    // Being connected is not enough: each agent must also have reported since the mark. If the
    // limit passes first, stormSeconds stays empty.
    if (co_await waitUntil([&] { return counters.reportedSinceMark == options_.agents; },
                           millis(options_.rampLimit))) {
      outcome_.stormSeconds = secondsSince(start);
    }
    if (options_.countElsewhere) co_return;
    // When the receiver has counted them too.
    const double expected = received(outcome_.before) + static_cast<double>(counters.sent);
    const auto deadline = Clock::now() + kDrainLimit;
    while (Clock::now() < deadline) {
      const auto now = co_await figures();
      if (!now || !now->reportsReceived) break;
      if (*now->reportsReceived >= expected) {
        outcome_.stormCountedSeconds = secondsSince(start);
        break;
      }
      co_await pause(std::chrono::milliseconds(100));
    }
  }

  // A missing count is taken as 0, so when the first reading failed the receiver is expected to
  // show just what this run sent.
  static double received(const std::optional<ReceiverFigures>& figures) {
    return figures && figures->reportsReceived ? *figures->reportsReceived : 0;
  }

  asio::awaitable<std::optional<ReceiverFigures>> figures() {
    const auto text = co_await fetchMetrics(server_, host_);
    if (!text) co_return std::nullopt;
    co_return receiverFigures(parseMetrics(*text));
  }

  // Besides returning the sample it keeps the largest one in outcome_.peak, which is why waitUntil
  // can ignore the result. Without -receiver-pid there is nothing to sample, and a failed sample
  // leaves the peak as it was.
  std::optional<ProcessSample> sample() {
    if (options_.receiverPid == 0) return std::nullopt;
    auto now = sampleProcess(options_.receiverPid);
    if (now && (!outcome_.peak || now->rssKiB > outcome_.peak->rssKiB)) outcome_.peak = now;
    return now;
  }

  // Suspends only this coroutine. Sleeping the thread instead would stop every agent, since they
  // run on the same one.
  asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(io_, time);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Polls `done` (and samples the receiver's memory once a second) until it holds or the time
  // is up; says whether it held.
  asio::awaitable<bool> waitUntil(std::function<bool()> done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The next sample time moves in fixed steps of a second from the start, so the 50 ms polls do
    // not add up to a drift.
    auto nextSample = Clock::now();
    // The condition is tested before the deadline, so one that already holds gives true even with
    // a limit of zero.
    while (!done()) {
      if (Clock::now() >= deadline) co_return false;
      if (Clock::now() >= nextSample) {
        sample();
        nextSample += std::chrono::seconds(1);
      }
      co_await pause(kPollPeriod);
    }
    co_return true;
  }

  asio::io_context& io_;
  const Options& options_;
  Fleet& fleet_;
  // The receiver the run began with: its metrics are the ones read.
  asio::ip::tcp::endpoint server_;
  std::string host_;
  Outcome outcome_;
};

// Prints the table; says whether nothing was lost.
bool report(const Options& options, const Fleet& fleet, const Outcome& outcome) {
  const FleetCounters& counters = fleet.counters();
  // Starts from the ramp's result and is only ever lowered below, so one failed check is enough
  // for FAIL while the remaining lines are still printed.
  bool ok = outcome.allConnected;
  std::printf(
      "nimbrel-load-agents: %zu agents from %zu source addresses, a report every %g s each "
      "(%.1f/s in all), %.0f s measured\n",
      options.agents, fleet.settings().sources.size(), options.interval,
      static_cast<double>(options.agents) / options.interval, outcome.windowSeconds);
  std::printf("  %-26s %zu of %zu in %.1f s (%llu failed dials, %llu drops)%s\n", "connected",
              outcome.allConnected ? options.agents : counters.connected, options.agents,
              outcome.rampSeconds, static_cast<unsigned long long>(counters.dialFailures),
              static_cast<unsigned long long>(counters.drops),
              outcome.allConnected ? "" : "  FAIL");
  std::printf("  %-26s %llu (%llu failed writes, %llu late)\n", "reports sent",
              static_cast<unsigned long long>(counters.sent),
              static_cast<unsigned long long>(counters.writeErrors),
              static_cast<unsigned long long>(counters.late));
  const auto& before = outcome.before;
  const auto& after = outcome.after;
  if (outcome.stormAtMissed) {
    ok = false;
    std::printf("  %-26s all connected only after -storm-at  FAIL\n", "measured time");
  }
  if (options.countElsewhere) {
    std::printf("  %-26s %s\n", "reports received", "counted by the caller");
  } else if (after && after->reportsReceived) {
    // With 500 counted before, 1,702 after, 1,200 sent and 3 failed writes, 1,202 were counted,
    // which lies within 1,200 to 1,203 and is OK. 1,199 would be a loss and 1,204 more than was
    // ever written.
    const double counted =
        *after->reportsReceived - (before ? before->reportsReceived.value_or(0) : 0);
    const double sent = static_cast<double>(counters.sent);
    // A failed write may or may not have reached the receiver.
    const bool whole =
        counted >= sent && counted <= sent + static_cast<double>(counters.writeErrors);
    ok = ok && whole;
    std::printf("  %-26s %.0f%s\n", "reports received", counted, whole ? "  OK" : "  FAIL");
  } else {
    // A receiver without readable metrics is accepted unless -require-metrics was given; the loss
    // check is then simply not made.
    ok = ok && !options.requireMetrics;
    std::printf("  %-26s n/a (no /metrics)%s\n", "reports received",
                options.requireMetrics ? "  FAIL" : "");
  }
  if (after && after->instancesReporting) {
    // The doubles can be compared exactly because whole numbers of this size have no rounding.
    // Instances of another fleet on the same receiver make the counts differ and fail the run.
    const bool all = *after->instancesReporting == static_cast<double>(options.agents);
    ok = ok && all;
    std::printf("  %-26s %.0f%s\n", "instances reporting", *after->instancesReporting,
                all ? "  OK" : "  FAIL");
  }
  // The store delay over the whole run (connecting and a storm included) and over the steady
  // window alone.
  const auto printDelay = [](const char* what, const std::optional<ReceiverFigures>& from,
                             const std::optional<ReceiverFigures>& to) {
    if (!to) return;
    // The quantiles are taken between two readings of the buckets, so delays from before the first
    // one do not count. Without a first reading the empty buckets stand in for it, and "earlier"
    // is bound to the later reading only to have a value.
    const auto& earlier = from ? from->delayBuckets : to->delayBuckets;
    const auto& none = decltype(to->delayBuckets){};
    const auto p50 = histogramQuantile(from ? earlier : none, to->delayBuckets, 0.5);
    const auto p99 = histogramQuantile(from ? earlier : none, to->delayBuckets, 0.99);
    if (p50 && p99)
      std::printf("  %-26s p50 %.0f ms, p99 %.0f ms\n", what, *p50 * 1000, *p99 * 1000);
  };
  printDelay("receipt to stored, all", before, after);
  printDelay("receipt to stored, steady", outcome.windowBefore, outcome.windowAfter);
  if (outcome.windowStart && outcome.windowEnd) {
    // 3 CPU seconds over a window of 60 s are 5 %. A receiver busy on several cores can go above
    // 100 %.
    const double cpu = (outcome.windowEnd->cpuSeconds - outcome.windowStart->cpuSeconds) /
                       outcome.windowSeconds * 100;
    // The peak can be read unchecked: a sample that succeeded has always set it.
    std::printf("  %-26s %.1f MB at the end, %.1f MB at most\n", "receiver RSS",
                static_cast<double>(outcome.windowEnd->rssKiB) / 1024,
                static_cast<double>(outcome.peak->rssKiB) / 1024);
    std::printf("  %-26s %.2f %% of one core over the measured time\n", "receiver CPU", cpu);
  }
  if (options.storm) {
    if (outcome.stormSeconds) {
      std::printf("  %-26s all reconnected and reporting in %.2f s", "reconnect storm",
                  *outcome.stormSeconds);
      if (outcome.stormCountedSeconds) {
        std::printf(", counted by the receiver in %.2f s", *outcome.stormCountedSeconds);
      }
      std::printf("\n");
    } else {
      ok = false;
      std::printf("  %-26s not all back within %.0f s  FAIL\n", "reconnect storm",
                  options.rampLimit);
    }
  }
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  std::printf("  %-26s %.1f s CPU, %.1f MB at most\n", "this generator",
              static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
                  static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6,
              static_cast<double>(own.ru_maxrss) / 1024);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok;
}

// Exits with 2 for bad arguments, 1 when the descriptor limit cannot be raised or the report
// fails, and 0 when everything checked was in order.
int run(int argc, char** argv) {
  const auto options = parseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!raiseDescriptorLimit(options->agents)) {
    std::fprintf(stderr, "nimbrel-load-agents: cannot raise the descriptor limit for %zu agents\n",
                 options->agents);
    return 1;
  }
  FleetSettings settings;
  settings.server = {asio::ip::make_address_v4(options->address), options->port};
  settings.host = options->address + ":" + std::to_string(options->port);
  settings.path = options->path;
  settings.agents = options->agents;
  settings.interval = millis(options->interval);
  settings.runTag = options->tag;
  // Rounds up: 10,000 agents use one source address, 10,001 use two and 50,000 use five.
  const std::size_t sources = options->sources != 0
                                  ? options->sources
                                  : (options->agents + kAgentsPerSource - 1) / kAgentsPerSource;
  for (std::size_t i = 0; i < sources; ++i) {
    settings.sources.push_back(asio::ip::make_address_v4(0x7f000002U + static_cast<unsigned>(i)));
  }
  // The order of these three matters: the fleet refers to the io_context and the director to both,
  // and they are destroyed in reverse. The director's coroutine also uses its members until
  // io.run() returns, so it must stay alive until then.
  asio::io_context io(1);
  Fleet fleet(io, settings);
  Director director(io, *options, fleet);
  asio::co_spawn(io, director.run(), asio::detached);
  io.run();
  return report(*options, fleet, director.outcome()) ? 0 : 1;
}

}  // namespace
}  // namespace nimbrel::bench

int main(int argc, char** argv) {
  return nimbrel::bench::run(argc, argv);
}
