/*
 * Runs the receiver from start to stop. start builds the parts in the order they need one another:
 * store and restored fleet, certificate, output, logins, shared server state, listeners; the
 * threads begin once no step is left that can return an error. From then on the io_context's
 * handlers serve connections, a timer sweeps the fleet and the writer commits it. stop goes from
 * the outside in: listeners, agents, threads, output, and a last commit.
 */
#include "receiver.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "listener.h"
#include "open_fleet_store.h"
#include "platform/logger.h"
#include "store_writer.h"
#include "tls_certificate.h"
#include "web_login.h"

namespace nimbrel::receiver {

namespace asio = boost::asio;

namespace {

// What an address leaves open to anyone who can reach it, and how an operator closes it.
struct OpenDoor {
  std::string what;
  std::string closedBy;
};

// One warning at start for an address other than loopback that leaves doors open.
void warnOfOpenDoors(const asio::ip::tcp::endpoint& where, const std::vector<OpenDoor>& doors) {
  // A loopback address can be reached only from this machine, so it needs no warning.
  if (doors.empty() || where.address().is_loopback()) return;
  std::string list;
  for (const OpenDoor& door : doors) {
    if (!list.empty()) list += "; ";
    list += door.what + " (" + door.closedBy + ")";
  }
  logLine("warning: open to anyone who can reach {}: {}", endpointText(where), list);
}

}  // namespace

// Held by pointer and never moved, as the timer's handler, the writer and the shared state keep
// addresses inside it. Members are initialised in the order declared: options and environment come
// first because the fleet and the context are built from them. trackChanges looks at
// environment.store here, before start moves it out.
struct Receiver::Parts {
  explicit Parts(const ReceiverOptions& given, ReceiverEnvironment given_environment)
      : options(given),
        environment(std::move(given_environment)),
        fleet(FleetSettings{
            .staleAfter = options.staleAfter,
            .forgetAfter = options.forgetAfter,
            .history = options.history,
            .maxInstances = options.maxInstances,
            .maxInstancesPerAccount = options.maxInstancesPerAccount,
            .trackChanges = environment.store != nullptr || !options.database.empty()}),
        context{options, fleet, metrics, environment.clock, environment.steadyClock,
                nullptr, false} {}

  ReceiverOptions options;
  ReceiverEnvironment environment;
  Fleet fleet;
  Metrics metrics;
  ReceiverContext context;
  std::unique_ptr<FleetStore> store;
  // Works on the fleet and the store, so it is declared after both and destroyed before them.
  std::unique_ptr<StoreWriter> writer;
  std::unique_ptr<ReportLines> lines;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<WebLogin> login;
  std::unique_ptr<ServerShared> shared;
  // Declared last so that it goes first: the handlers it still holds refer to what is above.
  std::unique_ptr<asio::io_context> io;
  // Made on io and declared after it, so that when start fails halfway they are destroyed while it
  // still exists.
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Listener> webListener;  // with -web-listen
  std::unique_ptr<asio::steady_timer> sweepTimer;
  // stop has to join these, since destroying a std::thread that is still joinable ends the
  // process.
  std::vector<std::thread> threads;
  asio::ip::tcp::endpoint endpoint;
  asio::ip::tcp::endpoint webEndpoint;  // the page's, the API's and the metrics' address
  // Makes a second stop, such as the destructor's after an explicit one, do nothing.
  bool stopped = false;

  void sweepEvery() {
    sweepTimer->expires_after(environment.sweepPeriod);
    // Armed again only after the sweep, so sweeps never overlap and the period counts from the end
    // of the last one. A cancelled wait arrives as an error and ends the chain.
    sweepTimer->async_wait([this](boost::system::error_code failed) {
      if (failed) return;
      fleet.sweep(context.now());
      sweepEvery();
    });
  }
};

Receiver::Receiver(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Result<std::unique_ptr<Receiver>> Receiver::start(const ReceiverOptions& options,
                                                  ReceiverEnvironment environment) {
  auto parts = std::make_unique<Parts>(options, std::move(environment));
  Parts& p = *parts;
  // A store handed in through the environment takes precedence over options.database.
  p.store = std::move(p.environment.store);
  if (!p.store && !options.database.empty()) {
    Result<std::unique_ptr<FleetStore>> opened = openFleetStore(options.database);
    if (!opened.ok()) return opened.error();
    p.store = std::move(opened).value();
  }
  if (p.store) {
    Result<FleetSnapshot> snapshot = p.store->load(p.fleet.settings());
    if (!snapshot.ok()) return wrapError("store", snapshot.error());
    // Happens before the writer exists and before any thread runs, so nothing else touches the
    // fleet meanwhile.
    p.fleet.restore(std::move(snapshot).value(), p.context.now());
    p.context.storeBacked = true;
    p.metrics.storeOpened();
    p.writer = std::make_unique<StoreWriter>(p.fleet, *p.store, p.metrics);
  }
  std::vector<std::string> certificateNames;
  if (!options.certificateFile.empty()) {
    Result<ServerCertificate> tls =
        loadServerCertificate(options.certificateFile, options.keyFile, p.environment.clock());
    if (!tls.ok()) return tls.error();
    if (tls.value().warning) logLine("{}", *tls.value().warning);
    p.tls = std::move(tls.value().context);
    certificateNames = std::move(tls.value().dnsNames);
  }
  if (!options.quiet) {
    std::shared_ptr<LineOutput> output = p.environment.output;
    // Standard output is the fallback when the environment brings no output of its own.
    if (!output) output = descriptorOutput(STDOUT_FILENO);
    p.lines = std::make_unique<ReportLines>(std::move(output), p.metrics);
    p.context.lines = p.lines.get();
  }
  if (!options.webUsers.empty()) {
    Result<LoadedWebUsers> loaded = loadWebUsers(options.webUsers);
    if (!loaded.ok()) return wrapError("-web-users", loaded.error());
    if (loaded.value().warning) logLine("{}", *loaded.value().warning);
    p.login = std::make_unique<WebLogin>(options.webUsers, std::move(loaded.value().users),
                                         p.metrics, p.environment.steadyClock);
  }
  // Takes bare pointers to the TLS context and the login, so both are made before it. Null means
  // plain connections and no login.
  p.shared = std::make_unique<ServerShared>(p.context, p.tls.get());
  p.shared->login = p.login.get();
  // The name in -web-listen is one the page is known by, as the one in -listen is.
  std::vector<std::string> knownHosts = options.allowedHosts;
  if (!options.webListen.empty()) {
    // Cuts at the last colon, so that an IPv6 address stays whole: "[::1]:9000" gives "[::1]".
    knownHosts.push_back(options.webListen.substr(0, options.webListen.rfind(':')));
  }
  p.shared->guard = RequestGuard::forReceiver(knownHosts, options.allowedOrigins, options.listen,
                                              p.environment.machineName, certificateNames);
  // An idle timeout shorter than the preset deadline lowers it; a longer one changes nothing.
  p.shared->handshakeDeadline = std::min(options.idleTimeout, p.shared->handshakeDeadline);
  p.io = std::make_unique<asio::io_context>(static_cast<int>(p.environment.threads));
  p.listener = std::make_shared<Listener>(
      *p.io, *p.shared, options.webListen.empty() ? Serves::kEverything : Serves::kAgents);
  // Both addresses are opened before either listener starts, so a bad -web-listen fails the start
  // before any connection is served.
  if (const Status opened = p.listener->open(options.listen); !opened.ok()) return opened.error();
  p.endpoint = p.listener->endpoint();
  // Without -web-listen one address serves everything, and the page's URL and the warning below
  // refer to it.
  p.webEndpoint = p.endpoint;
  if (!options.webListen.empty()) {
    p.webListener = std::make_shared<Listener>(*p.io, *p.shared, Serves::kWeb);
    if (const Status opened = p.webListener->open(options.webListen); !opened.ok()) {
      return wrapError("-web-listen", opened.error());
    }
    p.webEndpoint = p.webListener->endpoint();
  }
  if (p.webEndpoint.address().is_unspecified() && options.allowedHosts.empty()) {
    logLine(
        "listening on every address: the page, API and metrics answer to {} only; name others "
        "with -allowed-hosts",
        p.shared->guard.describe());
  }
  std::vector<OpenDoor> webDoors;
  if (!p.login) {
    webDoors.push_back({"the fleet page, API and metrics",
                        "-web-users asks for a login, -web-listen on loopback keeps them local"});
  }
  warnOfOpenDoors(p.webEndpoint, webDoors);
  // A restored fleet may have aged while the receiver was down, so it is swept before the first
  // connection and not one period later.
  p.fleet.sweep(p.context.now());
  p.listener->start();
  if (p.webListener) p.webListener->start();
  p.sweepTimer = std::make_unique<asio::steady_timer>(asio::make_strand(*p.io));
  // io_context::run returns once no work is left, so the timer's wait is pending before the first
  // thread starts and keeps the threads busy without connections.
  p.sweepEvery();
  if (p.writer) p.writer->start(p.environment.commitPeriod);
  // A setting of 0 still gives one thread.
  for (unsigned i = 0; i < std::max(1U, p.environment.threads); ++i) {
    p.threads.emplace_back([io = p.io.get()] { io->run(); });
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(parts)));
}

Receiver::~Receiver() {
  stop();
}

void Receiver::stop() {
  // Must not be called from one of the receiver's own threads, as a thread cannot join itself.
  Parts& p = *parts_;
  if (p.stopped) return;
  p.stopped = true;
  p.listener->close();
  if (p.webListener) p.webListener->close();
  // Needs the threads still running, since they carry the farewells; the wait ends after stopGrace
  // even if agents remain.
  p.shared->agents.goAwayAll();
  p.shared->agents.waitUntilNone(p.environment.stopGrace);
  // No answer is waited for: each build gives up at its next page.
  p.shared->builders.stop();
  p.io->stop();
  // After the joins no handler runs, so what follows can take the parts down without racing one.
  for (std::thread& thread : p.threads) thread.join();
  // Every connection and timer goes with the handlers that hold them.
  p.listener.reset();
  p.webListener.reset();
  p.sweepTimer.reset();
  p.io.reset();
  // Only now, as handlers could have used the output until the threads ended.
  if (p.lines) p.lines->stop();
  if (p.writer) {
    p.writer->stop();
    // The periodic commits have ended, so this one saves what changed since the last of them.
    p.writer->commitNow();
  }
}

std::uint16_t Receiver::port() const {
  // Read from a copy made at the start, so it still answers after stop has dropped the listener.
  return parts_->endpoint.port();
}

std::string Receiver::webSocketURL() const {
  return std::string(parts_->tls ? "wss://" : "ws://") + endpointText(parts_->endpoint) +
         parts_->options.path;
}

std::string Receiver::pageURL() const {
  return std::string(parts_->tls ? "https://" : "http://") + endpointText(parts_->webEndpoint) +
         "/";
}

void Receiver::reloadWebUsers() {
  // Does nothing when the receiver was started without -web-users.
  if (parts_->login) parts_->login->reload();
}

Fleet& Receiver::fleet() {
  return parts_->fleet;
}
Metrics& Receiver::metrics() {
  return parts_->metrics;
}

bool Receiver::commitNow() {
  // Without a store there is nothing to save, which counts as success.
  return parts_->writer ? parts_->writer->commitNow() : true;
}

}  // namespace nimbrel::receiver
