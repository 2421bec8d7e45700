#include "receiver/config/receiver_options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "receiver/config/database_name.h"
#include "receiver/web/http_routes.h"
#include "receiver/web/request_guard.h"

namespace nimbrel::receiver {

const std::string_view kReceiverUsage =
    "Usage: nimbrel-receiver [-listen ADDRESS:PORT] [-path PATH] [-max-connections N]\n"
    "                        [-idle-timeout DURATION] [-quiet] [-cert FILE -key FILE]\n"
    "                        [-client-ca FILE [-crl FILE]]\n"
    "                        [-accounts ID,ID,... | -accounts-file FILE] [-db FILE|URL]\n"
    "                        [-stale-after DURATION]\n"
    "                        [-forget-after DURATION] [-history DURATION]\n"
    "                        [-allowed-hosts HOST,HOST,...] [-allowed-origins ORIGIN,...]\n"
    "                        [-max-instances N] [-max-instances-per-account N]\n"
    "                        [-web-listen ADDRESS:PORT] [-web-users FILE]\n"
    "                        [-web-accounts FILE]\n"
    "                        [-commit-period PERIOD] [-refresh-period PERIOD]\n"
    "       nimbrel-receiver -db URL -import-sqlite FILE [-max-instances N ...]\n"
    "       nimbrel-receiver -health-check URL\n"
    "Keeps the fleet of instances whose agents report over WebSocket, serves it as a page (/),\n"
    "JSON (/api/instances, /api/events) and metrics (/metrics) on the same port, and prints every\n"
    "report accepted as one line: time, peer, JSON.\n"
    "  -listen ADDRESS:PORT     address to listen on (default 127.0.0.1:8080)\n"
    "  -web-listen ADDRESS:PORT serve the page, API and metrics on this address instead, and on\n"
    "                           -listen only the agents' WebSocket and /healthz\n"
    "  -web-users FILE          ask for a login on the page, API and metrics: an htpasswd file of\n"
    "                           bcrypt hashes (htpasswd -B), read again on SIGHUP\n"
    "  -web-accounts FILE       with -web-users: lines USER ACCOUNT... limit each user named to\n"
    "                           those accounts' instances, events and counts (and no /metrics);\n"
    "                           a user not named sees every account; read again on SIGHUP\n"
    "  -path PATH               WebSocket path (default /ws); not /, /metrics, /healthz, /api/...\n"
    "  -max-connections N       connections served at once; more are answered 503 and closed\n"
    "                           (default 20000)\n"
    "  -idle-timeout DURATION   a connection that sends no request or message for this long is\n"
    "                           closed (default 120s)\n"
    "  -quiet                   print no line per report\n"
    "  -cert FILE, -key FILE    serve wss:// and https:// with this certificate chain and key\n"
    "  -client-ca FILE          agents must present a certificate of these CAs (PEM) on the\n"
    "                           WebSocket path, and report only for the account that its\n"
    "                           subject's common name (CN) names; the page, API, metrics and\n"
    "                           /healthz need none\n"
    "  -crl FILE                refuse the certificates this CRL (PEM, openssl ca -gencrl)\n"
    "                           revokes\n"
    "  -allowed-hosts HOST,...  names the page, API and metrics answer to, besides IP addresses,\n"
    "                           localhost, this machine's name, the -listen name and the\n"
    "                           certificate's names (others get 421 Misdirected Request)\n"
    "  -allowed-origins ORIGIN,...\n"
    "                           web pages that may open the WebSocket, as https://NAME[:PORT]\n"
    "                           (default none: agents send no Origin, browsers always do)\n"
    "  -accounts ID,ID,...      accept reports only for these account IDs (default every one)\n"
    "  -accounts-file FILE      the same from a file, one account ID a line\n"
    "  -db FILE|URL             keep the fleet in this SQLite file (default in memory only),\n"
    "                           or in PostgreSQL: a postgresql:// or postgres:// URL, or a libpq\n"
    "                           string of KEY=VALUE words (host=/run/postgresql dbname=fleet);\n"
    "                           a file whose name starts with KEY= is written ./KEY=...\n"
    "  -import-sqlite FILE      copy the fleet of this SQLite file (of a stopped receiver) into\n"
    "                           the empty PostgreSQL -db, within the limits, and exit\n"
    "  -health-check URL        ask URL (http:// or https://, the certificate not checked) once:\n"
    "                           exit 0 when it answers 200 within 5 s, else 1 (a container's\n"
    "                           health check, for an image without another program)\n"
    "  -stale-after DURATION    an instance without a report for this long is stale (default 90s)\n"
    "  -forget-after DURATION   ... and gone, and dropped, after this long (default 7d)\n"
    "  -history DURATION        how long changes are kept as events (default 30d)\n"
    "  -max-instances N         instances kept at most; a report of one more is refused\n"
    "                           (default 100000)\n"
    "  -max-instances-per-account N\n"
    "                           instances of one account kept at most (default 25000)\n"
    "  -commit-period PERIOD    write the fleet's changes to -db this often: what a kill -9\n"
    "                           may lose (default 1s)\n"
    "  -refresh-period PERIOD   read a PostgreSQL -db this often for what the other receivers\n"
    "                           sharing it wrote (default 1s)\n"
    "A DURATION is whole seconds, or a whole number with s, m, h or d (90, 15m, 7d); a PERIOD\n"
    "is a DURATION or whole milliseconds with ms (250ms), from 10ms to 1m.\n"
    "SIGHUP reads -web-users, -web-accounts, -accounts-file, -cert, -key, -client-ca and -crl "
    "again, and closes\n"
    "the agents' connections that they no longer allow; without any of them, it ends the "
    "receiver.\n";

namespace {

constexpr std::size_t kMostConnections = 100000;
// A commit or a read of the store more often than this is work for nothing; less often, a
// kill -9 loses more than a minute.
constexpr std::chrono::milliseconds kShortestPeriod{10};
constexpr std::chrono::milliseconds kLongestPeriod{60000};
// Ten times the default, as far as one receiver should be asked to go.
constexpr std::size_t kMostInstances = 1000000;

std::optional<unsigned long> positiveNumber(std::string_view text, unsigned long largest) {
  unsigned long value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || value == 0 || value > largest) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

Error invalid(const std::string& value, std::string_view name, std::string_view range) {
  return Error{
      "invalid value \"" + value + "\" for " + std::string(name) + ": " + std::string(range),
      ErrorKind::kMalformed};
}

}  // namespace

bool reloadable(const ReceiverOptions& options) {
  return !options.webUsers.empty() || !options.accountsFile.empty() ||
         !options.certificateFile.empty();
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  static const std::map<char, long> kUnits = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  long unit = 1;
  if (!text.empty()) {
    const auto found = kUnits.find(text.back());
    if (found != kUnits.end()) {
      unit = found->second;
      text.remove_suffix(1);
    }
  }
  // Ten years is more than any setting needs and keeps every sum of times far from overflow.
  constexpr unsigned long kLongest = 10UL * 366 * 86400;
  const auto number = positiveNumber(text, kLongest / static_cast<unsigned long>(unit));
  if (!number) return std::nullopt;
  return std::chrono::seconds(static_cast<long>(*number) * unit);
}

std::optional<std::chrono::milliseconds> parsePeriod(std::string_view text) {
  if (text.ends_with("ms")) {
    const auto number = positiveNumber(text.substr(0, text.size() - 2), 10UL * 366 * 86400000);
    if (!number) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long>(*number));
  }
  return parseDuration(text);
}

Result<std::optional<ReceiverOptions>> parseReceiverArguments(int argc, const char* const* argv) {
  ReceiverOptions options;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.starts_with("--")) argument.erase(0, 1);
    if (argument == "-h" || argument == "-help") return std::optional<ReceiverOptions>();
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    if (name == "-quiet") {
      const std::string value = equals == std::string::npos ? "true" : argument.substr(equals + 1);
      if (value != "true" && value != "false" && value != "1" && value != "0") {
        return invalid(value, name, "true or false");
      }
      options.quiet = value == "true" || value == "1";
      continue;
    }
    static const char* const kNames[] = {"-listen",
                                         "-path",
                                         "-max-connections",
                                         "-idle-timeout",
                                         "-cert",
                                         "-key",
                                         "-accounts",
                                         "-db",
                                         "-stale-after",
                                         "-forget-after",
                                         "-history",
                                         "-allowed-hosts",
                                         "-allowed-origins",
                                         "-max-instances",
                                         "-max-instances-per-account",
                                         "-web-listen",
                                         "-web-users",
                                         "-web-accounts",
                                         "-client-ca",
                                         "-crl",
                                         "-accounts-file",
                                         "-import-sqlite",
                                         "-health-check",
                                         "-commit-period",
                                         "-refresh-period"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return Error{"flag provided but not defined: " + name, ErrorKind::kMalformed};
    }
    if (equals != std::string::npos) {
      values[name] = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      values[name] = argv[++i];
    } else {
      return Error{"flag needs an argument: " + name, ErrorKind::kMalformed};
    }
  }
  const auto take = [&values](const char* name, std::string& into) {
    if (values.contains(name)) into = values[name];
  };
  take("-listen", options.listen);
  take("-path", options.path);
  take("-cert", options.certificateFile);
  take("-key", options.keyFile);
  take("-db", options.database);
  take("-web-listen", options.webListen);
  take("-web-users", options.webUsers);
  take("-web-accounts", options.webAccounts);
  take("-client-ca", options.clientCAFile);
  take("-crl", options.crlFile);
  take("-accounts-file", options.accountsFile);
  take("-import-sqlite", options.importSQLite);
  take("-health-check", options.healthCheck);
  if (!options.path.starts_with('/'))
    return Error{"the path must start with /", ErrorKind::kMalformed};
  if (servedOverHTTP(options.path)) {
    return invalid(options.path, "-path",
                   "a path of its own, not /, /metrics, /healthz or /api/...");
  }
  // The resolver would take a port over 65535 modulo 65536.
  const std::pair<const char*, const std::string*> addresses[] = {
      {"-listen", &options.listen}, {"-web-listen", &options.webListen}};
  for (const auto& [name, address] : addresses) {
    if (const std::size_t colon = address->rfind(':'); colon != std::string::npos) {
      const std::string port = address->substr(colon + 1);
      if (!positiveNumber(port, 65535) && port != "0") {
        return invalid(*address, name, "ADDRESS:PORT with a port from 0 to 65535");
      }
    }
  }
  if (values.contains("-web-listen") && options.webListen.empty()) {
    return invalid("", "-web-listen", "ADDRESS:PORT");
  }
  for (const char* name : {"-web-users", "-web-accounts", "-client-ca", "-crl", "-accounts-file"}) {
    if (values.contains(name) && values[name].empty()) return invalid("", name, "a file name");
  }
  // Without a login no viewer has a name to be limited by.
  if (!options.webAccounts.empty() && options.webUsers.empty()) {
    return Error{"-web-accounts goes with -web-users", ErrorKind::kMalformed};
  }
  if (values.contains("-allowed-hosts")) {
    options.allowedHosts = splitList(values["-allowed-hosts"]);
    for (const std::string& host : options.allowedHosts) {
      if (!hostName(host)) {
        return invalid(host, "-allowed-hosts", "a host name or address, without a port");
      }
    }
    if (options.allowedHosts.empty()) {
      return invalid(values["-allowed-hosts"], "-allowed-hosts", "names separated by commas");
    }
  }
  if (values.contains("-allowed-origins")) {
    options.allowedOrigins = splitList(values["-allowed-origins"]);
    for (const std::string& origin : options.allowedOrigins) {
      if (!originName(origin)) {
        return invalid(origin, "-allowed-origins",
                       "an origin such as https://fleet.example.com or http://10.0.0.5:8080");
      }
    }
    if (options.allowedOrigins.empty()) {
      return invalid(values["-allowed-origins"], "-allowed-origins", "origins separated by commas");
    }
  }
  if (options.certificateFile.empty() != options.keyFile.empty()) {
    return Error{"-cert and -key go together", ErrorKind::kMalformed};
  }
  if (!options.clientCAFile.empty() && options.certificateFile.empty()) {
    return Error{"-client-ca asks for TLS: give -cert and -key too", ErrorKind::kMalformed};
  }
  if (!options.crlFile.empty() && options.clientCAFile.empty()) {
    return Error{"-crl goes with -client-ca", ErrorKind::kMalformed};
  }
  if (values.contains("-accounts") && values.contains("-accounts-file")) {
    return Error{"-accounts and -accounts-file: one or the other", ErrorKind::kMalformed};
  }
  if (values.contains("-health-check") && options.healthCheck.empty()) {
    return invalid("", "-health-check", "an http:// or https:// URL");
  }
  if (values.contains("-db") && options.database.empty()) {
    return invalid("", "-db", "a file name or a PostgreSQL connection string");
  }
  if (values.contains("-import-sqlite") &&
      (options.importSQLite.empty() || !namesPostgres(options.database))) {
    return Error{"-import-sqlite takes a file and needs a -db of PostgreSQL",
                 ErrorKind::kMalformed};
  }
  if (values.contains("-accounts")) {
    options.accounts = splitList(values["-accounts"]);
    if (options.accounts.empty()) {
      return invalid(values["-accounts"], "-accounts", "account IDs separated by commas");
    }
  }
  if (values.contains("-max-connections")) {
    const auto connections = positiveNumber(values["-max-connections"], kMostConnections);
    if (!connections) return invalid(values["-max-connections"], "-max-connections", "1 to 100000");
    options.maxConnections = *connections;
  }
  const std::pair<const char*, std::size_t*> counts[] = {
      {"-max-instances", &options.maxInstances},
      {"-max-instances-per-account", &options.maxInstancesPerAccount}};
  for (const auto& [name, target] : counts) {
    if (!values.contains(name)) continue;
    const auto count = positiveNumber(values[name], kMostInstances);
    if (!count) return invalid(values[name], name, "1 to 1000000");
    *target = *count;
  }
  const std::pair<const char*, std::chrono::seconds*> durations[] = {
      {"-idle-timeout", &options.idleTimeout},
      {"-stale-after", &options.staleAfter},
      {"-forget-after", &options.forgetAfter},
      {"-history", &options.history}};
  for (const auto& [name, target] : durations) {
    if (!values.contains(name)) continue;
    const auto duration = parseDuration(values[name]);
    if (!duration) return invalid(values[name], name, "a duration such as 90, 90s, 15m, 12h or 7d");
    *target = *duration;
  }
  const std::pair<const char*, std::chrono::milliseconds*> periods[] = {
      {"-commit-period", &options.commitPeriod}, {"-refresh-period", &options.refreshPeriod}};
  for (const auto& [name, target] : periods) {
    if (!values.contains(name)) continue;
    const auto period = parsePeriod(values[name]);
    if (!period || *period < kShortestPeriod || *period > kLongestPeriod) {
      return invalid(values[name], name, "a period from 10ms to 1m, such as 250ms or 1s");
    }
    *target = *period;
  }
  if (options.idleTimeout > std::chrono::hours(24)) {
    return invalid(values["-idle-timeout"], "-idle-timeout", "at most 1d");
  }
  if (options.forgetAfter <= options.staleAfter) {
    return Error{"-forget-after must be longer than -stale-after", ErrorKind::kMalformed};
  }
  return std::optional<ReceiverOptions>(std::move(options));
}

}  // namespace nimbrel::receiver
