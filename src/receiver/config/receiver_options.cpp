/*
 * Turns the command line into a checked ReceiverOptions, driven by one table that also supplies
 * the option lines of the usage text. Parsing first collects the raw text of each option given,
 * then runs the table's readers in table order, and at last checks the rules that span several
 * options. The readers write straight into the options object, which is dropped as soon as one of
 * them fails. The helpers share one message form, so a new option mostly needs a table entry with
 * a reader, and a function for its default if the usage shows one.
 */
#include "receiver/config/receiver_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "receiver/config/database_name.h"
#include "receiver/config/host_name.h"
#include "receiver/config/web_paths.h"

namespace nimbrel::receiver {

namespace {

// The largest value -max-connections takes; takeCount puts it into the error message too.
constexpr std::size_t kMostConnections = 100000;
// A commit or a read of the store more often than this is work for nothing; less often, a
// kill -9 loses more than a minute.
constexpr std::chrono::milliseconds kShortestPeriod{10};
constexpr std::chrono::milliseconds kLongestPeriod{60000};
// Ten times the default, as far as one receiver should be asked to go.
constexpr std::size_t kMostInstances = 1000000;

// Reads a whole number from 1 to `largest`. Empty text, a sign, blanks, trailing characters as in
// "12x" and a number too large for the type all give nothing. Zero is refused as well, so a caller
// that allows it has to test for it apart.
std::optional<unsigned long> positiveNumber(std::string_view text, unsigned long largest) {
  unsigned long value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || value == 0 || value > largest) {
    return std::nullopt;
  }
  return value;
}

// Splits at commas, trims spaces (not tabs) and drops empty items: "a, ,b," gives "a" and "b". A
// text of commas and spaces gives an empty list, which takeList reports as an error.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma, substr above took all that was left, and the empty view set here ends the
    // loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

// Builds the message shared by the readers, for example: invalid value "0" for -max-connections: 1
// to 100000.
Error invalid(const std::string& value, std::string_view name, std::string_view range) {
  return Error{
      "invalid value \"" + value + "\" for " + std::string(name) + ": " + std::string(range),
      ErrorKind::kMalformed};
}

Status needsValue(std::string_view value, std::string_view name, std::string_view what) {
  if (value.empty()) return invalid("", name, what);
  return {};
}

// The resolver would take a port over 65535 modulo 65536.
Status takeAddress(std::string_view value, std::string_view name, std::string& into) {
  // The last colon is the one before the port, so "[::1]:8080" is checked for 8080. Text without a
  // colon skips the port check, the empty text included, which is why -web-listen tests for that
  // first.
  if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = value.substr(colon + 1);
    // positiveNumber refuses zero, yet port 0 is allowed here, so it is compared as text.
    if (!positiveNumber(port, 65535) && port != "0") {
      return invalid(std::string(value), name, "ADDRESS:PORT with a port from 0 to 65535");
    }
  }
  into = value;
  return {};
}

// Checks just that a name was given; the file is not opened while options are read, so a missing
// one does not show up here.
Status takeFile(std::string_view value, std::string_view name, std::string& into) {
  if (Status given = needsValue(value, name, "a file name"); !given.ok()) return given;
  into = value;
  return {};
}

Status takeList(std::string_view value, std::string_view name, std::string_view what,
                std::vector<std::string>& into) {
  // The list is stored before it is checked. That does no harm, because parseReceiverArguments
  // returns the error and drops the options.
  into = splitList(value);
  if (into.empty()) return invalid(std::string(value), name, what);
  return {};
}

Status takeCount(std::string_view value, std::string_view name, std::size_t largest,
                 std::size_t& into) {
  // `largest` serves as both the limit and the end of the range in the message, so the two cannot
  // drift apart.
  const auto count = positiveNumber(value, largest);
  if (!count) return invalid(std::string(value), name, fmt::format("1 to {}", largest));
  into = *count;
  return {};
}

// Its limits are those of parseDuration, from one second to ten years; an option with a narrower
// range checks that itself, as -idle-timeout does.
Status takeDuration(std::string_view value, std::string_view name, std::chrono::seconds& into) {
  const auto duration = parseDuration(value);
  if (!duration) {
    return invalid(std::string(value), name, "a duration such as 90, 90s, 15m, 12h or 7d");
  }
  into = *duration;
  return {};
}

Status takePeriod(std::string_view value, std::string_view name, std::chrono::milliseconds& into) {
  const auto period = parsePeriod(value);
  // The range is checked after the units are resolved, so "1m" and "60000ms" both pass as the
  // longest period, while "61" means 61 seconds and is refused.
  if (!period || *period < kShortestPeriod || *period > kLongestPeriod) {
    return invalid(std::string(value), name, "a period from 10ms to 1m, such as 250ms or 1s");
  }
  into = *period;
  return {};
}

// A default as the usage shows it: whole days as days, else seconds; a period of whole seconds
// in seconds, else in milliseconds.
std::string durationText(std::chrono::seconds duration) {
  constexpr std::chrono::seconds kDay = std::chrono::hours(24);
  // Seven days print as "7d" and twelve hours as "43200s". parseDuration reads both forms back, so
  // a default can be copied from the usage onto the command line.
  if (duration.count() % kDay.count() == 0) return fmt::format("{}d", duration / kDay);
  return fmt::format("{}s", duration.count());
}

std::string periodText(std::chrono::milliseconds period) {
  // 1000 ms prints as "1s" and 250 ms as "250ms", both forms that parsePeriod reads.
  if (period.count() % 1000 == 0) return durationText(std::chrono::seconds(period.count() / 1000));
  return fmt::format("{}ms", period.count());
}

// One option: its name, its lines of the usage text ("{}" standing for its default, which
// `shown` gives), and how its value is read and checked. What two options decide together is
// checked once all are read (checkTogether).
struct Option {
  // The name with its single dash, as optionNamed compares it. It views a string literal, so it
  // can also serve as the key of the map of given values.
  std::string_view name;
  std::string_view usage;  // empty for an option whose lines another's hold (-key, with -cert)
  // Reads, checks and stores the value. A plain function pointer is enough because the table's
  // lambdas capture nothing, which is why each repeats its option's name for the error message.
  Status (*take)(std::string_view value, ReceiverOptions& options);
  // Null when the usage shows no default. The usage lines are then copied as they stand, without
  // formatting, so a "{}" in them would be printed literally.
  std::string (*shown)(const ReceiverOptions& defaults) = nullptr;
  // False lets the option stand alone; the parser then supplies "true" and leaves the next
  // argument untouched.
  bool takesValue = true;
};

// In the order of the usage text.
const Option kOptions[] = {
    {"-listen", "  -listen ADDRESS:PORT     address to listen on (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeAddress(value, "-listen", options.listen);
     },
     [](const ReceiverOptions& defaults) { return defaults.listen; }},
    {"-web-listen",
     "  -web-listen ADDRESS:PORT serve the page, API and metrics on this address instead, and on\n"
     "                           -listen only the agents' WebSocket and /healthz\n",
     [](std::string_view value, ReceiverOptions& options) {
       // takeAddress would store an empty value, since it has no colon to check.
       if (Status given = needsValue(value, "-web-listen", "ADDRESS:PORT"); !given.ok()) {
         return given;
       }
       return takeAddress(value, "-web-listen", options.webListen);
     }},
    {"-web-users",
     "  -web-users FILE          ask for a login on the page, API and metrics: an htpasswd file "
     "of\n"
     "                           bcrypt hashes (htpasswd -B), read again on SIGHUP\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeFile(value, "-web-users", options.webUsers);
     }},
    {"-web-accounts",
     "  -web-accounts FILE       with -web-users: lines USER ACCOUNT... limit each user named to\n"
     "                           those accounts' instances, events and counts (and no /metrics);\n"
     "                           a user not named sees every account; read again on SIGHUP\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeFile(value, "-web-accounts", options.webAccounts);
     }},
    {"-path",
     "  -path PATH               WebSocket path (default {}); not /, /metrics, /healthz, "
     "/api/...\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       if (!value.starts_with('/')) {
         return Error{"the path must start with /", ErrorKind::kMalformed};
       }
       // The WebSocket needs a path that the HTTP side does not answer itself, so a clash is
       // refused at start.
       if (servedOverHTTP(value)) {
         return invalid(std::string(value), "-path",
                        "a path of its own, not /, /metrics, /healthz or /api/...");
       }
       options.path = value;
       return {};
     },
     [](const ReceiverOptions& defaults) { return defaults.path; }},
    {"-max-connections",
     "  -max-connections N       connections served at once; more are answered 503 and closed\n"
     "                           (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeCount(value, "-max-connections", kMostConnections, options.maxConnections);
     },
     [](const ReceiverOptions& defaults) { return std::to_string(defaults.maxConnections); }},
    {"-idle-timeout",
     "  -idle-timeout DURATION   a connection that sends no request or message for this long is\n"
     "                           closed (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       if (Status read = takeDuration(value, "-idle-timeout", options.idleTimeout); !read.ok()) {
         return read;
       }
       // takeDuration allows up to ten years, so the tighter limit of one day is applied to the
       // stored result.
       if (options.idleTimeout > std::chrono::hours(24)) {
         // Converted to Status by hand, because a lambda without a declared return type needs the
         // same type in each of its returns.
         return Status(invalid(std::string(value), "-idle-timeout", "at most 1d"));
       }
       return Status();
     },
     [](const ReceiverOptions& defaults) { return durationText(defaults.idleTimeout); }},
    {"-quiet", "  -quiet                   print no line per report\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       // A bare -quiet arrives here as "true", and "-quiet=false" turns it off. Written as "-quiet
       // false", the second word is read as an option of its own and refused as not defined.
       if (value != "true" && value != "false" && value != "1" && value != "0") {
         return invalid(std::string(value), "-quiet", "true or false");
       }
       options.quiet = value == "true" || value == "1";
       return {};
     },
     nullptr, false},
    {"-cert",
     "  -cert FILE, -key FILE    serve wss:// and https:// with this certificate chain and key\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       // An empty value is stored like any other and then counts as not given; checkTogether
       // compares this field with the key file's.
       options.certificateFile = value;
       return {};
     }},
    {"-key", "",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       options.keyFile = value;
       return {};
     }},
    {"-client-ca",
     "  -client-ca FILE          agents must present a certificate of these CAs (PEM) on the\n"
     "                           WebSocket path, and report only for the account that its\n"
     "                           subject's common name (CN) names; the page, API, metrics and\n"
     "                           /healthz need none\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeFile(value, "-client-ca", options.clientCAFile);
     }},
    {"-crl",
     "  -crl FILE                refuse the certificates this CRL (PEM, openssl ca -gencrl)\n"
     "                           revokes\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeFile(value, "-crl", options.crlFile);
     }},
    {"-allowed-hosts",
     "  -allowed-hosts HOST,...  names the page, API and metrics answer to, besides IP addresses,\n"
     "                           localhost, this machine's name, the -listen name and the\n"
     "                           certificate's names (others get 421 Misdirected Request)\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       // Checks item by item so that the message names the bad host rather than the whole list.
       // The normal form hostName returns is not kept: takeList stores the names as they were
       // written.
       for (const std::string& host : splitList(value)) {
         if (!hostName(host)) {
           return invalid(host, "-allowed-hosts", "a host name or address, without a port");
         }
       }
       return takeList(value, "-allowed-hosts", "names separated by commas", options.allowedHosts);
     }},
    {"-allowed-origins",
     "  -allowed-origins ORIGIN,...\n"
     "                           web pages that may open the WebSocket, as https://NAME[:PORT]\n"
     "                           (default none: agents send no Origin, browsers always do)\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       // The same pattern as -allowed-hosts. An empty list passes this loop without a check and is
       // refused by takeList below.
       for (const std::string& origin : splitList(value)) {
         if (!originName(origin)) {
           return invalid(origin, "-allowed-origins",
                          "an origin such as https://fleet.example.com or http://10.0.0.5:8080");
         }
       }
       return takeList(value, "-allowed-origins", "origins separated by commas",
                       options.allowedOrigins);
     }},
    {"-accounts",
     "  -accounts ID,ID,...      accept reports only for these account IDs (default every one)\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeList(value, "-accounts", "account IDs separated by commas", options.accounts);
     }},
    {"-accounts-file", "  -accounts-file FILE      the same from a file, one account ID a line\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeFile(value, "-accounts-file", options.accountsFile);
     }},
    {"-db",
     "  -db FILE|URL             keep the fleet in this SQLite file (default in memory only),\n"
     "                           or in PostgreSQL: a postgresql:// or postgres:// URL, or a libpq\n"
     "                           string of KEY=VALUE words (host=/run/postgresql dbname=fleet);\n"
     "                           a file whose name starts with KEY= is written ./KEY=...\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       if (Status given = needsValue(value, "-db", "a file name or a PostgreSQL connection string");
           !given.ok()) {
         return given;
       }
       options.database = value;
       return {};
     }},
    {"-import-sqlite",
     "  -import-sqlite FILE      copy the fleet of this SQLite file (of a stopped receiver) into\n"
     "                           the empty PostgreSQL -db, within the limits, and exit\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       // Has to fail here, since checkTogether takes an empty importSQLite to mean that no import
       // was asked for.
       if (value.empty()) {
         return Error{"-import-sqlite takes a file and needs a -db of PostgreSQL",
                      ErrorKind::kMalformed};
       }
       options.importSQLite = value;
       return {};
     }},
    {"-health-check",
     "  -health-check URL        ask URL (http:// or https://, the certificate not checked) once:\n"
     "                           exit 0 when it answers 200 within 5 s, else 1 (a container's\n"
     "                           health check, for an image without another program)\n",
     [](std::string_view value, ReceiverOptions& options) -> Status {
       if (Status given = needsValue(value, "-health-check", "an http:// or https:// URL");
           !given.ok()) {
         return given;
       }
       // Stored as given; the URL is not taken apart at this stage.
       options.healthCheck = value;
       return {};
     }},
    {"-version", "  -version                 print the version and exit\n",
     [](std::string_view /*value*/, ReceiverOptions& options) -> Status {
       options.version = true;
       return {};
     },
     nullptr, false},
    {"-stale-after",
     "  -stale-after DURATION    an instance without a report for this long is stale (default "
     "{})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeDuration(value, "-stale-after", options.staleAfter);
     },
     [](const ReceiverOptions& defaults) { return durationText(defaults.staleAfter); }},
    {"-forget-after",
     "  -forget-after DURATION   ... and gone, and dropped, after this long (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeDuration(value, "-forget-after", options.forgetAfter);
     },
     [](const ReceiverOptions& defaults) { return durationText(defaults.forgetAfter); }},
    {"-history", "  -history DURATION        how long changes are kept as events (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeDuration(value, "-history", options.history);
     },
     [](const ReceiverOptions& defaults) { return durationText(defaults.history); }},
    {"-max-instances",
     "  -max-instances N         instances kept at most; a report of one more is refused\n"
     "                           (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takeCount(value, "-max-instances", kMostInstances, options.maxInstances);
     },
     [](const ReceiverOptions& defaults) { return std::to_string(defaults.maxInstances); }},
    {"-max-instances-per-account",
     "  -max-instances-per-account N\n"
     "                           instances of one account kept at most (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       // Has the same upper limit as -max-instances, and the two are not compared with each other.
       return takeCount(value, "-max-instances-per-account", kMostInstances,
                        options.maxInstancesPerAccount);
     },
     [](const ReceiverOptions& defaults) {
       return std::to_string(defaults.maxInstancesPerAccount);
     }},
    {"-commit-period",
     "  -commit-period PERIOD    write the fleet's changes to -db this often: what a kill -9\n"
     "                           may lose (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takePeriod(value, "-commit-period", options.commitPeriod);
     },
     [](const ReceiverOptions& defaults) { return periodText(defaults.commitPeriod); }},
    {"-refresh-period",
     "  -refresh-period PERIOD   read a PostgreSQL -db this often for what the other receivers\n"
     "                           sharing it wrote (default {})\n",
     [](std::string_view value, ReceiverOptions& options) {
       return takePeriod(value, "-refresh-period", options.refreshPeriod);
     },
     [](const ReceiverOptions& defaults) { return periodText(defaults.refreshPeriod); }},
};

// Finds the table entry whose name matches exactly, dash included, or null. The pointer leads into
// the constant table, so it stays valid while the program's code uses it.
const Option* optionNamed(std::string_view name) {
  const auto found = std::find_if(std::begin(kOptions), std::end(kOptions),
                                  [name](const Option& option) { return option.name == name; });
  return found == std::end(kOptions) ? nullptr : found;
}

// What options decide together, once each is read.
Status checkTogether(const ReceiverOptions& options,
                     const std::map<std::string_view, std::string>& given) {
  // Two empty names or two filled ones pass; the comparison is true when exactly one is missing.
  if (options.certificateFile.empty() != options.keyFile.empty()) {
    return Error{"-cert and -key go together", ErrorKind::kMalformed};
  }
  // The key needs no test of its own: the check above has already tied it to the certificate.
  if (!options.clientCAFile.empty() && options.certificateFile.empty()) {
    return Error{"-client-ca asks for TLS: give -cert and -key too", ErrorKind::kMalformed};
  }
  // Together with the checks before it, this means that a -crl which passes also has a client CA,
  // a certificate and a key.
  if (!options.crlFile.empty() && options.clientCAFile.empty()) {
    return Error{"-crl goes with -client-ca", ErrorKind::kMalformed};
  }
  // Without a login no viewer has a name to be limited by.
  if (!options.webAccounts.empty() && options.webUsers.empty()) {
    return Error{"-web-accounts goes with -web-users", ErrorKind::kMalformed};
  }
  // Looks at which options were named on the command line rather than at their stored values.
  if (given.contains("-accounts") && given.contains("-accounts-file")) {
    return Error{"-accounts and -accounts-file: one or the other", ErrorKind::kMalformed};
  }
  // Covers a missing -db as well, because namesPostgres is false for an empty name.
  if (!options.importSQLite.empty() && !namesPostgres(options.database)) {
    return Error{"-import-sqlite takes a file and needs a -db of PostgreSQL",
                 ErrorKind::kMalformed};
  }
  // Equal values are refused too, as an instance would have no time between stale and gone.
  // Defaults take part, so a long -stale-after given alone can fail against the default of
  // -forget-after.
  if (options.forgetAfter <= options.staleAfter) {
    return Error{"-forget-after must be longer than -stale-after", ErrorKind::kMalformed};
  }
  return {};
}

// Joins a summary written by hand, the table's lines and the closing notes. An option added to the
// table gets its own lines below, but the summary has to be extended separately.
std::string usageText() {
  std::string usage(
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
      "       nimbrel-receiver -version\n"
      "Keeps the fleet of instances whose agents report over WebSocket, serves it as a page (/),\n"
      "JSON (/api/instances, /api/events) and metrics (/metrics) on the same port, and prints "
      "every\n"
      "report accepted as one line: time, peer, JSON.\n");
  // A default-constructed object is also where parsing starts, so the defaults shown are the ones
  // in force.
  const ReceiverOptions defaults;
  for (const Option& option : kOptions) {
    // The format text comes from the table at run time, so fmt cannot check it while compiling and
    // needs fmt::runtime. A stray brace in the usage of an option with a default would make the
    // call throw.
    usage += option.shown == nullptr
                 ? std::string(option.usage)
                 : fmt::format(fmt::runtime(option.usage), option.shown(defaults));
  }
  usage +=
      "A DURATION is whole seconds, or a whole number with s, m, h or d (90, 15m, 7d); a PERIOD\n"
      "is a DURATION or whole milliseconds with ms (250ms), from 10ms to 1m.\n"
      "SIGHUP reads -web-users, -web-accounts, -accounts-file, -cert, -key, -client-ca and -crl\n"
      "again, and closes the agents' connections that they no longer allow; without any of them,\n"
      "it ends the receiver.\n";
  return usage;
}

// Built once at start-up. It has to stay below kOptions, which it reads, and above kReceiverUsage,
// which views its characters; within one source file, such constants are initialised in order of
// definition.
const std::string kUsageText = usageText();

}  // namespace

const std::string_view kReceiverUsage = kUsageText;

// Three file options suffice as a test. After checkTogether, -web-accounts implies -web-users, and
// -client-ca and -crl imply -cert, so any file that SIGHUP reads again makes one of these names
// non-empty.
bool reloadable(const ReceiverOptions& options) {
  return !options.webUsers.empty() || !options.accountsFile.empty() ||
         !options.certificateFile.empty();
}

// "15m" gives 900 seconds, "7d" gives 604800 and a bare "90" stays 90. One unit letter is allowed,
// so "1h30m" is refused, and so is zero.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  static const std::map<char, long> kUnits = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  long unit = 1;
  // back() must not be called on empty text. A lone "m" loses its letter here and then fails as an
  // empty number.
  if (!text.empty()) {
    const auto found = kUnits.find(text.back());
    if (found != kUnits.end()) {
      unit = found->second;
      text.remove_suffix(1);
    }
  }
  // Ten years is more than any setting needs and keeps every sum of times far from overflow.
  constexpr unsigned long kLongest = 10UL * 366 * 86400;
  // Dividing the limit by the unit bounds the number before it is multiplied, so the product
  // cannot overflow or pass ten years: with "d" the largest number is 3660.
  const auto number = positiveNumber(text, kLongest / static_cast<unsigned long>(unit));
  if (!number) return std::nullopt;
  return std::chrono::seconds(static_cast<long>(*number) * unit);
}

std::optional<std::chrono::milliseconds> parsePeriod(std::string_view text) {
  // Tested before the single letters: parseDuration would take the "s" of "250ms" as its unit and
  // fail on the "250m" left over.
  if (text.ends_with("ms")) {
    // The same ten years as in parseDuration, counted in milliseconds; the narrower range of the
    // period options is takePeriod's to check.
    const auto number = positiveNumber(text.substr(0, text.size() - 2), 10UL * 366 * 86400000);
    if (!number) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long>(*number));
  }
  // Seconds convert to milliseconds without loss, so "1" becomes 1000 ms, and an empty result
  // stays empty.
  return parseDuration(text);
}

// Has three outcomes: an error, an empty optional when help was asked for, or the finished
// options. Values are first collected as text and read afterwards, so when an option is repeated,
// an earlier bad value is replaced without being checked.
Result<std::optional<ReceiverOptions>> parseReceiverArguments(int argc, const char* const* argv) {
  // The value of each option given, the last one when given twice.
  std::map<std::string_view, std::string> given;
  // Starts at 1 to pass over the program's name.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Drops one of two leading dashes, so "--listen" and "-listen" are the same option.
    if (argument.starts_with("--")) argument.erase(0, 1);
    // Help wins at once: arguments after it are not looked at, and values collected before it are
    // not checked. An unknown option in front of it is still an error.
    if (argument == "-h" || argument == "-help") return std::optional<ReceiverOptions>();
    const std::size_t equals = argument.find('=');
    // When there is no "=", equals is npos and substr takes the whole argument.
    const Option* option = optionNamed(std::string_view(argument).substr(0, equals));
    if (option == nullptr) {
      return Error{"flag provided but not defined: " + argument.substr(0, equals),
                   ErrorKind::kMalformed};
    }
    if (equals != std::string::npos) {
      // Cut at the first "=", so "-db=host=/run/postgresql" keeps "host=/run/postgresql" as its
      // value. The key is the table's name and not a view of `argument`, which is gone after this
      // round of the loop.
      given[option->name] = argument.substr(equals + 1);
    } else if (!option->takesValue) {
      given[option->name] = "true";
    } else if (i + 1 < argc) {
      // Takes the next argument as it stands, even one that begins with a dash, and moves i on so
      // that it is not read as an option.
      given[option->name] = argv[++i];
    } else {
      return Error{"flag needs an argument: " + argument, ErrorKind::kMalformed};
    }
  }
  ReceiverOptions options;
  // Runs in table order, whatever the order on the command line, so with several bad values the
  // error reported is that of the option listed first.
  for (const Option& option : kOptions) {
    const auto value = given.find(option.name);
    // An option not given leaves its field at the default.
    if (value == given.end()) continue;
    if (Status taken = option.take(value->second, options); !taken.ok()) return taken.error();
  }
  // Comes after the loop because the rules compare final values, defaults included.
  if (Status together = checkTogether(options, given); !together.ok()) return together.error();
  return std::optional<ReceiverOptions>(std::move(options));
}

}  // namespace nimbrel::receiver
