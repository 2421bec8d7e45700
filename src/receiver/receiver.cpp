/*
 * Puts a receiver together from its options, runs it on its own threads, reloads its files while
 * it serves and takes it down in order. The start restores the fleet from the store, reads the
 * files, opens the addresses and only then starts threads, so a failure on the way returns an
 * error with nothing running. Parts owns what the handlers share and stays at one address. A
 * reload swaps whole objects in shared holders, then closes the agents that the new ones refuse. A
 * stop ends the connections before the last commit.
 */
#include "receiver/receiver.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "base/log_text.h"
#include "receiver/fleet/log_line.h"
#include "receiver/net/listener.h"
#include "receiver/net/serve_loop.h"
#include "receiver/store/fleet_refresher.h"
#include "receiver/store/store_writer.h"
#include "receiver/trust/accounts_file.h"
#include "receiver/trust/tls_setup.h"
#include "receiver/trust/web_accounts.h"
#include "receiver/trust/web_login.h"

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
  if (doors.empty() || where.address().is_loopback()) return;
  std::string list;
  for (const OpenDoor& door : doors) {
    if (!list.empty()) list += "; ";
    list += door.what + " (" + door.closedBy + ")";
  }
  logLine("warning: open to anyone who can reach {}: {}", endpointText(where), list);
}

// "-cert and -key", "-cert, -key and -client-ca", "-cert, -key, -client-ca and -crl".
std::string tlsFiles(const ReceiverOptions& options) {
  // The client CA is tested first: without one, a CRL given in the options is not mentioned.
  if (options.clientCAFile.empty()) return "-cert and -key";
  if (options.crlFile.empty()) return "-cert, -key and -client-ca";
  return "-cert, -key, -client-ca and -crl";
}

TLSFiles tlsFilesOf(const ReceiverOptions& options) {
  return {options.certificateFile, options.keyFile, options.clientCAFile, options.crlFile};
}

// The number with the noun that fits: 1 gives "1 client CA", 0 and 2 give "0 client CAs" and "2
// client CAs".
std::string countOf(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// What a reload of the TLS files took in.
std::string tlsLoaded(const ReceiverOptions& options, const TLSSetup& setup) {
  std::string text = "reloaded " + tlsFiles(options);
  // Without client trust there is nothing to count, and the lines below dereference it.
  if (!setup.clientTrust) return text;
  text += ": " + countOf(setup.clientTrust->authorities().size(), "client CA", "client CAs");
  if (!options.crlFile.empty()) {
    text +=
        ", " + countOf(setup.clientTrust->revoked(), "certificate", "certificates") + " revoked";
  }
  return text;
}

}  // namespace

// Members are built in the order they are declared: the fleet's settings read options and
// environment, so those two come first. The constructor also looks at environment.store, which
// start() moves out only afterwards. Handlers capture `this` and the context holds the address of
// samples, so a Parts must not be moved once built.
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
            .trackChanges = environment.store != nullptr,
            .sharedStore = environment.store != nullptr && environment.store->shared(),
        }),
        context{{options, fleet, metrics, environment.clock, environment.steadyClock, &samples},
                nullptr,
                false} {}

  ReceiverOptions options;
  ReceiverEnvironment environment;
  Fleet fleet;
  Metrics metrics;
  StateSamples samples;
  ReceiverContext context;
  // Holds the current list, replaced whole by a reload. The context points here only with
  // -accounts-file.
  Current<const std::vector<std::string>> accounts;
  // Null when the receiver runs without a store; writer and refresher are then null too. Declared
  // before them, because both are built on it.
  std::unique_ptr<FleetStore> store;
  std::unique_ptr<StoreWriter> writer;
  std::unique_ptr<FleetRefresher> refresher;  // with a shared store
  std::unique_ptr<ReportLines> lines;
  std::unique_ptr<WebLogin> login;
  std::shared_ptr<const WebAccounts> webAccounts;  // with -web-accounts, as read at the start
  std::unique_ptr<ServerShared> shared;
  // Declared last so that it goes first: the handlers it still holds refer to what is above.
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Listener> webListener;  // with -web-listen
  std::unique_ptr<asio::steady_timer> sweepTimer;
  // These must be joined before they are destroyed, or std::thread ends the process; stop() does
  // so.
  std::vector<std::thread> threads;
  asio::ip::tcp::endpoint endpoint;
  // The same as endpoint unless -web-listen gives the page an address of its own.
  asio::ip::tcp::endpoint webEndpoint;  // the page's, the API's and the metrics' address
  bool stopped = false;

  // After a reload: closes the agents' connections that a new one would not be allowed, their
  // certificates no longer verifying (revoked, expired, of a CA no longer listed) or their account
  // no longer listed.
  void closeAgentsNoLongerAllowed() {
    // Taken once, so that the whole pass judges by one setup, one list and one time. This
    // shared_ptr also keeps the raw trust pointer valid if another setup is put in place
    // meanwhile.
    const std::shared_ptr<TLSSetup> tls = shared->tls.get();
    const ClientTrust* trust = tls ? tls->clientTrust.get() : nullptr;
    const std::shared_ptr<const std::vector<std::string>> allowed = context.allowedAccounts();
    const SystemTime now = environment.clock();
    for (const AgentSessions::Open& open : shared->agents.list()) {
      std::string why;
      std::string_view reason;
      if (trust != nullptr && open.identity) {
        if (const auto refused = trust->refusal(open.identity->chain(), now)) {
          why = "client certificate: " + *refused;
          reason = "certificate_refused";
        }
      }
      // Looked at only when the certificate gave no reason. An agent whose account is not known
      // yet stays, and an empty list closes nobody.
      if (why.empty() && !open.account.empty() && !allowed->empty() &&
          std::find(allowed->begin(), allowed->end(), open.account) == allowed->end()) {
        // The account's name can come from an agent's report, so it is escaped before it reaches
        // the log.
        why = "account \"" + escapeForLog(open.account) + "\" no longer allowed";
        reason = rejectionName(Rejection::kUnknownAccount);
      }
      if (why.empty()) continue;
      logLine("{}: closed: {}", open.peer, why);
      // The agent gets the short reason code, while the detail in `why` stays in the log.
      open.close(AgentSessions::kPolicyViolation, std::string(reason));
    }
  }

  // Restores the fleet from the store, and makes its writer and, when shared, its refresher.
  Status openStore() {
    // Having no store is no error: the fleet then starts empty and nothing is written.
    if (store) {
      Result<FleetSnapshot> snapshot = store->load(fleet.settings());
      if (!snapshot.ok()) return wrapError("store", snapshot.error());
      // Done before any listener opens, so the first report already meets the restored fleet.
      fleet.restore(std::move(snapshot).value(), context.now());
      context.storeBacked = true;
      metrics.storeOpened();
      writer = std::make_unique<StoreWriter>(fleet, *store, metrics, environment.steadyClock);
      if (store->shared()) {
        refresher = std::make_unique<FleetRefresher>(
            fleet, *store, [&context = context] { return context.now(); });
      }
    }
    return {};
  }

  // Reads the files the options name: the accounts, the TLS files (into `tls`), the web users;
  // and starts the report lines.
  Status loadFiles(std::shared_ptr<TLSSetup>& tls) {
    // A file that fails here ends the start, whereas a failing reload keeps what was loaded
    // before. Later code relies on this: once started, a named file has been loaded at least once.
    if (!options.accountsFile.empty()) {
      Result<std::vector<std::string>> listed = loadAccountsFile(options.accountsFile);
      if (!listed.ok()) return wrapError("-accounts-file", listed.error());
      accounts.set(std::make_shared<const std::vector<std::string>>(std::move(listed).value()));
      context.accounts = &accounts;
    }
    if (!options.certificateFile.empty()) {
      Result<std::shared_ptr<TLSSetup>> loaded =
          loadTLSSetup(tlsFilesOf(options), environment.clock());
      // Not wrapped with an option's name, unlike the other files' errors here: four options feed
      // this one load.
      if (!loaded.ok()) return loaded.error();
      tls = std::move(loaded).value();
      for (const std::string& warning : tls->warnings) logLine("{}", warning);
    }
    if (!options.quiet) {
      lines = std::make_unique<ReportLines>(environment.output, metrics);
      context.lines = lines.get();
    }
    if (!options.webUsers.empty()) {
      Result<LoadedWebUsers> loaded = loadWebUsers(options.webUsers);
      if (!loaded.ok()) return wrapError("-web-users", loaded.error());
      if (loaded.value().warning) logLine("{}", *loaded.value().warning);
      login = std::make_unique<WebLogin>(options.webUsers, std::move(loaded.value().users), metrics,
                                         environment.steadyClock);
    }
    // Without the option webAccounts stays null, and listen() hands that null on.
    if (!options.webAccounts.empty()) {
      Result<WebAccounts> loaded = loadWebAccounts(options.webAccounts);
      if (!loaded.ok()) return wrapError("-web-accounts", loaded.error());
      webAccounts = std::make_shared<const WebAccounts>(std::move(loaded).value());
    }
    return {};
  }

  // What the connections share, and the listeners on -listen and -web-listen, open.
  Status listen(const std::shared_ptr<TLSSetup>& tls) {
    // A null `tls` means that the receiver serves without TLS. Login is passed as a plain pointer,
    // so it has to outlive the shared state; its place above `shared` in Parts sees to that.
    shared = std::make_unique<ServerShared>(context, tls);
    shared->login = login.get();
    shared->webAccounts.set(webAccounts);
    // The name in -web-listen is one the page is known by, as the one in -listen is.
    std::vector<std::string> knownHosts = options.allowedHosts;
    if (!options.webListen.empty()) {
      // Cuts at the last colon, so "fleet.local:8080" gives "fleet.local" and "[::1]:8080" keeps
      // its brackets as "[::1]". Without a colon the whole text is kept.
      knownHosts.push_back(options.webListen.substr(0, options.webListen.rfind(':')));
    }
    shared->guard = RequestGuard::forReceiver(knownHosts, options.allowedOrigins, options.listen,
                                              environment.machineName,
                                              tls ? tls->dnsNames : std::vector<std::string>());
    // The handshake may not take longer than an idle connection is allowed: with a deadline of 10
    // s and an idle time-out of 5 s, it becomes 5 s.
    shared->handshakeDeadline = std::min(options.idleTimeout, shared->handshakeDeadline);
    // The number is only a concurrency hint to Asio; the threads themselves are made in run().
    io = std::make_unique<asio::io_context>(static_cast<int>(environment.threads));
    listener = std::make_shared<Listener>(
        *io, *shared, options.webListen.empty() ? Serves::kEverything : Serves::kAgents);
    // An address that cannot be opened fails the start here, before any thread exists.
    if (const Status opened = listener->open(options.listen); !opened.ok()) return opened.error();
    endpoint = listener->endpoint();
    webEndpoint = endpoint;
    if (!options.webListen.empty()) {
      webListener = std::make_shared<Listener>(*io, *shared, Serves::kWeb);
      if (const Status opened = webListener->open(options.webListen); !opened.ok()) {
        return wrapError("-web-listen", opened.error());
      }
      webEndpoint = webListener->endpoint();
    }
    // The listening address names no host here and the operator listed none, so the log tells
    // which names the guard accepts.
    if (webEndpoint.address().is_unspecified() && options.allowedHosts.empty()) {
      logLine(
          "listening on every address: the page, API and metrics answer to {} only; name others "
          "with -allowed-hosts",
          shared->guard.describe());
    }
    return {};
  }

  // One warning for each address other than loopback that leaves doors open.
  void warnOfDoors() {
    std::vector<OpenDoor> webDoors;
    if (!login) {
      webDoors.push_back({"the fleet page, API and metrics",
                          "-web-users asks for a login, -web-listen on loopback keeps them local"});
    }
    std::vector<OpenDoor> agentDoors;
    if (options.clientCAFile.empty()) {
      agentDoors.push_back({"reports for any account",
                            "-client-ca asks agents for a certificate that names theirs"});
    }
    // Two addresses get a warning each, with their own doors. A single address serves both, so its
    // doors are joined in one line.
    if (webListener) {
      warnOfOpenDoors(webEndpoint, webDoors);
      warnOfOpenDoors(endpoint, agentDoors);
    } else {
      webDoors.insert(webDoors.end(), agentDoors.begin(), agentDoors.end());
      warnOfOpenDoors(endpoint, webDoors);
    }
  }

  // Serves, sweeps, writes and refreshes from now on.
  void run() {
    // Runs once on the caller's thread before serving begins, since the timer's first sweep comes
    // a whole period later.
    sweepAndSample();
    listener->start();
    if (webListener) webListener->start();
    sweepTimer = std::make_unique<asio::steady_timer>(asio::make_strand(*io));
    sweepEvery();
    if (writer) writer->start(options.commitPeriod);
    if (refresher) refresher->start(options.refreshPeriod);
    // At least one thread even when the environment asks for 0, as otherwise nobody would run the
    // handlers.
    for (unsigned i = 0; i < std::max(1U, environment.threads); ++i) {
      threads.emplace_back([this] { serveUntilStopped(*io, metrics); });
    }
  }

  void sweepAndSample() {
    // One moment serves both steps, so the sample shows the fleet as this sweep left it. The
    // summary is worked out only when a sample is due.
    const Moment now = context.now();
    fleet.sweep(now);
    if (samples.due(now)) samples.add(now, fleet.summary(now, {}));
  }

  // A file that cannot be read or parsed leaves the viewers' accounts as they were: a typo must
  // not widen what a limited viewer sees.
  void reloadWebAccounts() {
    Result<WebAccounts> loaded = loadWebAccounts(options.webAccounts);
    if (!loaded.ok()) {
      // Only called with -web-accounts, whose file loaded at the start, so the holder is not null
      // here.
      logLine("reloading the web accounts: {}; the {} viewers loaded before stay",
              loaded.error().message, shared->webAccounts.get()->size());
      return;
    }
    // Logged before the swap, which moves the accounts out of `loaded`.
    logLine("reloaded the web accounts from {}: {} viewers", options.webAccounts,
            loaded.value().size());
    shared->webAccounts.set(std::make_shared<const WebAccounts>(std::move(loaded).value()));
  }

  // Each sweep arms the next when it is done, so sweeps never overlap. With a period of 10 s and a
  // sweep of 1 s, they begin 11 s apart.
  void sweepEvery() {
    sweepTimer->expires_after(environment.sweepPeriod);
    sweepTimer->async_wait([this](boost::system::error_code failed) {
      // A cancelled wait ends the chain, as nothing arms the timer again.
      if (failed) return;
      sweepAndSample();
      sweepEvery();
    });
  }
};

Receiver::Receiver(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Until run(), the last step, no thread exists, so an early return can simply drop the Parts
// without stop(). Handing them to the Receiver moves the pointer only, and what the handlers
// captured stays valid.
Result<std::unique_ptr<Receiver>> Receiver::start(const ReceiverOptions& options,
                                                  ReceiverEnvironment environment) {
  auto parts = std::make_unique<Parts>(options, std::move(environment));
  Parts& p = *parts;
  p.store = std::move(p.environment.store);
  if (Status opened = p.openStore(); !opened.ok()) return opened.error();
  std::shared_ptr<TLSSetup> tls;
  if (Status loaded = p.loadFiles(tls); !loaded.ok()) return loaded.error();
  if (Status listening = p.listen(tls); !listening.ok()) return listening.error();
  p.warnOfDoors();
  p.run();
  return std::unique_ptr<Receiver>(new Receiver(std::move(parts)));
}

Receiver::~Receiver() {
  stop();
}

// Must not be called from one of the receiver's own threads, which would then join itself. The
// handler threads keep running through the grace period, because the closing handshakes need them.
void Receiver::stop() {
  Parts& p = *parts_;
  // An explicit stop() is followed by the destructor's, which then returns here.
  if (p.stopped) return;
  p.stopped = true;
  p.listener->close();
  if (p.webListener) p.webListener->close();
  p.shared->agents.goAwayAll();
  p.shared->agents.waitUntilNone(p.environment.stopGrace);
  // No answer is waited for: each build gives up at its next page.
  p.shared->builders.stop();
  // Comes after the grace period: handlers still queued are not run any more, so agents that have
  // not finished closing by then are cut off.
  p.io->stop();
  for (std::thread& thread : p.threads) thread.join();
  // Every connection and timer goes with the handlers that hold them.
  p.listener.reset();
  p.webListener.reset();
  p.sweepTimer.reset();
  // Destroying the context destroys its pending handlers and the sessions they hold. A session's
  // destructor takes it off the shared list of agents, so `shared` must still exist.
  p.io.reset();
  if (p.lines) p.lines->stop();
  if (p.refresher) p.refresher->stop();
  // No handler can change the fleet now and the periodic writer has stopped, so this last commit
  // takes in the final reports.
  if (p.writer) {
    p.writer->stop();
    p.writer->commitNow();
  }
}

std::uint16_t Receiver::port() const {
  return parts_->endpoint.port();
}

std::string Receiver::webSocketURL() const {
  return std::string(parts_->shared->servesTLS ? "wss://" : "ws://") +
         endpointText(parts_->endpoint) + parts_->options.path;
}

// Built from the page's own address, which differs from the agents' when -web-listen is given.
std::string Receiver::pageURL() const {
  return std::string(parts_->shared->servesTLS ? "https://" : "http://") +
         endpointText(parts_->webEndpoint) + "/";
}

// Each file is reloaded on its own: one that fails is logged and keeps its old content, and the
// others still take effect. Only files named at the start are looked at.
void Receiver::reload() {
  Parts& p = *parts_;
  if (p.login) p.login->reload();
  if (!p.options.webAccounts.empty()) p.reloadWebAccounts();
  // Set once something new is in force that could refuse an agent already connected.
  bool narrowed = false;
  const ReceiverOptions& options = p.options;
  if (!options.accountsFile.empty()) {
    Result<std::vector<std::string>> accounts = loadAccountsFile(options.accountsFile);
    if (accounts.ok()) {
      logLine("reloaded the accounts from {}: {}", options.accountsFile, accounts.value().size());
      p.accounts.set(std::make_shared<const std::vector<std::string>>(std::move(accounts).value()));
      narrowed = true;
    } else {
      logLine("reloading the accounts: {}; the {} loaded before stay", accounts.error().message,
              p.accounts.get()->size());
    }
  }
  if (!options.certificateFile.empty()) {
    Result<std::shared_ptr<TLSSetup>> tls =
        loadTLSSetup(tlsFilesOf(options), p.environment.clock());
    if (tls.ok()) {
      for (const std::string& warning : tls.value()->warnings) logLine("{}", warning);
      logLine("{}", tlsLoaded(options, *tls.value()));
      narrowed = narrowed || tls.value()->clientTrust != nullptr;
      // In place before the open agents are listed below. A session does the reverse, joining the
      // list before it looks at the current setup, so one that connects during a reload is caught
      // by one side or the other.
      p.shared->tls.set(std::move(tls).value());
    } else {
      logLine("reloading {}: {}; the ones loaded before stay", tlsFiles(options),
              tls.error().message);
    }
  }
  if (narrowed) p.closeAgentsNoLongerAllowed();
}

Fleet& Receiver::fleet() {
  return parts_->fleet;
}
Metrics& Receiver::metrics() {
  return parts_->metrics;
}

// Without a store there is nothing to write, which counts as success.
bool Receiver::commitNow() {
  return parts_->writer ? parts_->writer->commitNow() : true;
}

}  // namespace nimbrel::receiver
