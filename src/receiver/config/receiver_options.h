#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {

// What the command line sets. The defaults suit a fleet: an agent reports every 30 seconds, so a
// connection that says nothing for two minutes has gone quiet and three missed reports (90 s)
// make an instance stale.
struct ReceiverOptions {
  std::string listen = "127.0.0.1:8080";
  std::string path = "/ws";
  std::size_t maxConnections = 20000;
  std::chrono::seconds idleTimeout{120};
  bool quiet = false;
  bool version = false;  // -version: print the version and exit
  // With it, the page, the API and the metrics are served on this address and -listen serves the
  // agents (and /healthz) only; empty: -listen serves everything.
  std::string webListen;
  // The htpasswd file of the users who may read the page, the API and the metrics; empty: anyone.
  std::string webUsers;
  // With webUsers: the accounts each viewer named in it may see, read again on SIGHUP; empty or
  // a viewer not named: every account.
  std::string webAccounts;
  std::string certificateFile;  // with keyFile: wss and https on the same port
  std::string keyFile;
  // With TLS: the CAs whose certificates agents must present on the WebSocket path, each naming
  // its account as its subject's common name; and the CRL of their revocations.
  std::string clientCAFile;
  std::string crlFile;
  // Names the HTTP side answers to besides addresses, localhost, the machine's, the certificate's
  // and the one in -listen; origins whose pages may open the WebSocket (none by default).
  std::vector<std::string> allowedHosts;
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> accounts;  // reports accepted only for these; empty: every account
  std::string accountsFile;           // the same as a file, one ID a line, read again on SIGHUP
  std::string database;  // the SQLite file or PostgreSQL; empty: the fleet is kept in memory only
  std::string importSQLite;  // with it, the fleet of this SQLite file goes into -db, and no more
  std::string healthCheck;   // with it, this URL is asked once for a 200, and no more
  // The fleet's own defaults (FleetSettings).
  std::chrono::seconds staleAfter = FleetSettings{}.staleAfter;
  std::chrono::seconds forgetAfter = FleetSettings{}.forgetAfter;
  std::chrono::seconds history = FleetSettings{}.history;
  std::size_t maxInstances = FleetSettings{}.maxInstances;
  std::size_t maxInstancesPerAccount = FleetSettings{}.maxInstancesPerAccount;
  // How often the fleet's changes are committed to -db (at most what a kill -9 loses), and how
  // often a PostgreSQL -db is read for what the other receivers sharing it wrote.
  std::chrono::milliseconds commitPeriod{1000};
  std::chrono::milliseconds refreshPeriod{1000};
};

extern const std::string_view kReceiverUsage;

// Whether SIGHUP has something to read again: the web users, the accounts file, the TLS files.
// Without any, SIGHUP keeps its default and ends the receiver.
bool reloadable(const ReceiverOptions& options);

// Accepts "-name value", "-name=value" and the same with two dashes; -quiet takes no value (or
// "=true"/"=false"). Durations are whole seconds, or a whole number followed by s, m, h or d.
// Nothing on -h or -help, an error naming the option otherwise.
Result<std::optional<ReceiverOptions>> parseReceiverArguments(int argc, const char* const* argv);

// "90", "90s", "15m", "12h", "7d" as seconds; nothing for anything else, zero included.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);
// The same, or a whole number of milliseconds with ms ("250ms").
std::optional<std::chrono::milliseconds> parsePeriod(std::string_view text);

}  // namespace nimbrel::receiver
