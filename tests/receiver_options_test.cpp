/*
 * Turns command lines into ReceiverOptions and compares the values, or the whole error message
 * when one is refused; no receiver is started. The command lines go through the parse() helper,
 * whose result has three outcomes: an error, success without options (-h), or success with options
 * to run with. The reload test hands parsed options on to reloadable(), and the last test calls
 * the duration and period parsers directly. The tests share no state, so their order does not
 * matter.
 */
#include "receiver/config/receiver_options.h"

#include <gtest/gtest.h>

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

// Puts the program name first, where argv[0] stands, so that a test lists only its flags. The
// vector is taken by value: the insertion does not touch the caller's table row. No null pointer
// follows the last argument, so the count passed along is what bounds the array.
Result<std::optional<ReceiverOptions>> parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "nimbrel-receiver");
  return parseReceiverArguments(static_cast<int>(arguments.size()), arguments.data());
}

// An empty command line must parse: no option is mandatory. A changed default has to be changed
// here too, since operators who leave the flag out get the new value.
TEST(ReceiverOptions, DefaultsSuitAFleet) {
  const auto parsed = parse({});
  ASSERT_TRUE(parsed.ok());
  // Two layers are unwrapped here: value() of the Result, then the optional inside it. The
  // reference points into `parsed`, which therefore has to stay a named local for the rest of the
  // test.
  const ReceiverOptions& options = *parsed.value();
  EXPECT_EQ(options.listen, "127.0.0.1:8080");
  EXPECT_EQ(options.path, "/ws");
  EXPECT_EQ(options.maxConnections, 20000U);
  EXPECT_EQ(options.idleTimeout, 120s);
  // These two defaults keep the rule the parser enforces on given values, that -forget-after is
  // longer than -stale-after: 90 seconds against 7 days.
  EXPECT_EQ(options.staleAfter, 90s);
  EXPECT_EQ(options.forgetAfter, 7 * 24h);
  EXPECT_EQ(options.history, 30 * 24h);
  EXPECT_EQ(options.maxInstances, 100000U);
  // A quarter of the limit above: one account at its default limit leaves room for 75000 instances
  // of others.
  EXPECT_EQ(options.maxInstancesPerAccount, 25000U);
  EXPECT_FALSE(options.quiet);
  EXPECT_TRUE(options.database.empty());
  EXPECT_TRUE(options.accounts.empty());
  EXPECT_TRUE(options.allowedHosts.empty());
  EXPECT_TRUE(options.allowedOrigins.empty());
  EXPECT_TRUE(options.webListen.empty());
  EXPECT_TRUE(options.webUsers.empty());
  EXPECT_EQ(options.commitPeriod, 1s);
  EXPECT_EQ(options.refreshPeriod, 1s);
}

// Mixes one dash with two, and `=value` with the value as the next argument, since all four
// combinations must read alike. The options that depend on others come with them: -crl with
// -client-ca, that with -cert and -key, and -web-accounts with -web-users. Take one of those out
// and the whole line is refused.
TEST(ReceiverOptions, ReadsEveryOptionInEitherForm) {
  const auto parsed = parse({"--listen=[::1]:9000",
                             "-path",
                             "/reports",
                             "-max-connections=5",
                             "--idle-timeout",
                             "2m",
                             "-quiet",
                             "-cert",
                             "c.pem",
                             "-key=k.pem",
                             "-accounts",
                             " a1, a2,,a3 ",
                             "-db",
                             "/var/lib/x.db",
                             "-stale-after=45",
                             "-forget-after",
                             "12h",
                             "--history=7d",
                             "-allowed-hosts",
                             "fleet.example.com, 10.0.0.5",
                             "-allowed-origins=https://x.example",
                             "-max-instances",
                             "500",
                             "--max-instances-per-account=50",
                             "-web-listen",
                             "127.0.0.1:9090",
                             "--web-users=/etc/nimbrel/web-users",
                             "-web-accounts",
                             "/etc/nimbrel/web-accounts",
                             "-client-ca",
                             "agents-ca.pem",
                             "-crl=agents.crl",
                             "-commit-period",
                             "250ms",
                             "--refresh-period=2"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const ReceiverOptions& options = *parsed.value();
  EXPECT_EQ(options.listen, "[::1]:9000");
  EXPECT_EQ(options.path, "/reports");
  EXPECT_EQ(options.maxConnections, 5U);
  EXPECT_EQ(options.idleTimeout, 120s);
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.certificateFile, "c.pem");
  EXPECT_EQ(options.keyFile, "k.pem");
  // From " a1, a2,,a3 ": the spaces around each ID are trimmed and the empty piece between the two
  // commas is dropped, leaving three.
  EXPECT_EQ(options.accounts, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(options.database, "/var/lib/x.db");
  // A number without a unit counts as seconds, so 45 is 45s.
  EXPECT_EQ(options.staleAfter, 45s);
  EXPECT_EQ(options.forgetAfter, 12h);
  EXPECT_EQ(options.history, 7 * 24h);
  EXPECT_EQ(options.allowedHosts, (std::vector<std::string>{"fleet.example.com", "10.0.0.5"}));
  EXPECT_EQ(options.allowedOrigins, (std::vector<std::string>{"https://x.example"}));
  EXPECT_EQ(options.webListen, "127.0.0.1:9090");
  EXPECT_EQ(options.webUsers, "/etc/nimbrel/web-users");
  EXPECT_EQ(options.webAccounts, "/etc/nimbrel/web-accounts");
  EXPECT_EQ(options.clientCAFile, "agents-ca.pem");
  EXPECT_EQ(options.crlFile, "agents.crl");
  // Periods are held finer than a second: 250ms must not be rounded to 0 or 1s.
  EXPECT_EQ(options.commitPeriod, 250ms);
  EXPECT_EQ(options.refreshPeriod, 2s);
  // Parsed on its own because -accounts, given in the long command line, excludes -accounts-file.
  EXPECT_EQ(parse({"-accounts-file", "/etc/nimbrel/accounts"}).value()->accountsFile,
            "/etc/nimbrel/accounts");
  // The highest port is accepted, and so is an empty address before the colon. Port 0 on the next
  // line is the lowest.
  EXPECT_EQ(parse({"-listen", ":65535"}).value()->listen, ":65535");
  EXPECT_EQ(parse({"-listen", "127.0.0.1:0"}).value()->listen, "127.0.0.1:0");
  // Bare /api is refused like the paths below it, while /metrics/ws is accepted: /metrics is
  // reserved only as an exact path.
  EXPECT_EQ(parse({"-path", "/api"}).ok(), false);
  EXPECT_EQ(parse({"-path", "/metrics/ws"}).value()->path, "/metrics/ws");
  EXPECT_EQ(options.maxInstances, 500U);
  EXPECT_EQ(options.maxInstancesPerAccount, 50U);
  // A switch can be turned off explicitly, with the value attached by `=`.
  EXPECT_FALSE(parse({"-quiet=false"}).value()->quiet);
  // Asking for help is no error: the Result is ok and the optional inside it is empty, so a caller
  // has to check both before it reads options.
  EXPECT_FALSE(parse({"-h"}).value().has_value());
  EXPECT_TRUE(parse({"-version"}).value()->version);
  EXPECT_FALSE(parse({}).value()->version);
}

// Covers three kinds of refusal: a flag that is unknown or lacks its value, a value that is
// malformed or out of range, and options that do not fit together.
TEST(ReceiverOptions, RefusesWhatItCannotUse) {
  // Limits are tried just outside their range: 0 and 100001 for 1 to 100000. A well-formed value
  // beyond a limit gets a message of its own: "5x" is no duration, while "2d" is one but exceeds
  // 1d. For -import-sqlite, "new.db" fails as a database that is not PostgreSQL; "dbname=fleet"
  // passes as one, and there the empty file name is what is refused.
  const struct {
    std::vector<const char*> arguments;
    // The full text, with the offending value quoted as it was given; rewording a message in the
    // parser means changing its row here.
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-path", "ws"}, "the path must start with /"},
      {{"-max-connections", "0"}, "invalid value \"0\" for -max-connections: 1 to 100000"},
      {{"-max-connections", "100001"},
       "invalid value \"100001\" for -max-connections: 1 to 100000"},
      {{"-idle-timeout", "5x"},
       "invalid value \"5x\" for -idle-timeout: a duration such as 90, 90s, 15m, 12h or 7d"},
      {{"-idle-timeout", "2d"}, "invalid value \"2d\" for -idle-timeout: at most 1d"},
      {{"-commit-period", "5ms"},
       "invalid value \"5ms\" for -commit-period: a period from 10ms to 1m, such as 250ms or 1s"},
      {{"-refresh-period", "2m"},
       "invalid value \"2m\" for -refresh-period: a period from 10ms to 1m, such as 250ms or 1s"},
      {{"-stale-after", "0"},
       "invalid value \"0\" for -stale-after: a duration such as 90, 90s, 15m, 12h or 7d"},
      {{"-history", "-1d"},
       "invalid value \"-1d\" for -history: a duration such as 90, 90s, 15m, 12h or 7d"},
      {{"-stale-after", "2h", "-forget-after", "1h"},
       "-forget-after must be longer than -stale-after"},
      {{"-cert", "c.pem"}, "-cert and -key go together"},
      {{"-accounts", " , "},
       "invalid value \" , \" for -accounts: account IDs separated by commas"},
      {{"-health-check="}, "invalid value \"\" for -health-check: an http:// or https:// URL"},
      {{"-db="}, "invalid value \"\" for -db: a file name or a PostgreSQL connection string"},
      {{"-import-sqlite", "fleet.db"}, "-import-sqlite takes a file and needs a -db of PostgreSQL"},
      {{"-db", "new.db", "-import-sqlite", "fleet.db"},
       "-import-sqlite takes a file and needs a -db of PostgreSQL"},
      {{"-db", "dbname=fleet", "-import-sqlite="},
       "-import-sqlite takes a file and needs a -db of PostgreSQL"},
      {{"-quiet=maybe"}, "invalid value \"maybe\" for -quiet: true or false"},
      // The resolver would take the port modulo 65536: 65616 would be 80.
      {{"-listen", "127.0.0.1:65616"},
       "invalid value \"127.0.0.1:65616\" for -listen: ADDRESS:PORT with a port from 0 to 65535"},
      {{"-listen", ":65536"},
       "invalid value \":65536\" for -listen: ADDRESS:PORT with a port from 0 to 65535"},
      {{"-listen", "[::1]:-1"},
       "invalid value \"[::1]:-1\" for -listen: ADDRESS:PORT with a port from 0 to 65535"},
      {{"-listen", "localhost:"},
       "invalid value \"localhost:\" for -listen: ADDRESS:PORT with a port from 0 to 65535"},
      {{"-web-listen", "127.0.0.1:65616"},
       "invalid value \"127.0.0.1:65616\" for -web-listen: ADDRESS:PORT with a port from 0 to "
       "65535"},
      {{"-web-listen="}, "invalid value \"\" for -web-listen: ADDRESS:PORT"},
      {{"-web-users", ""}, "invalid value \"\" for -web-users: a file name"},
      {{"-web-accounts", "accounts"}, "-web-accounts goes with -web-users"},
      {{"-client-ca", ""}, "invalid value \"\" for -client-ca: a file name"},
      {{"-crl="}, "invalid value \"\" for -crl: a file name"},
      {{"-accounts-file="}, "invalid value \"\" for -accounts-file: a file name"},
      // A client certificate is asked for in a TLS handshake, and a CRL only revokes one.
      {{"-client-ca", "ca.pem"}, "-client-ca asks for TLS: give -cert and -key too"},
      {{"-cert", "c.pem", "-key", "k.pem", "-crl", "agents.crl"}, "-crl goes with -client-ca"},
      {{"-accounts", "a1", "-accounts-file", "accounts"},
       "-accounts and -accounts-file: one or the other"},
      // A WebSocket path on one of the HTTP side's own would hide it.
      {{"-path", "/"},
       "invalid value \"/\" for -path: a path of its own, not /, /metrics, /healthz or /api/..."},
      {{"-path", "/metrics"},
       "invalid value \"/metrics\" for -path: a path of its own, not /, /metrics, /healthz or "
       "/api/..."},
      {{"-path", "/healthz"},
       "invalid value \"/healthz\" for -path: a path of its own, not /, /metrics, /healthz or "
       "/api/..."},
      {{"-path", "/api/instances"},
       "invalid value \"/api/instances\" for -path: a path of its own, not /, /metrics, /healthz "
       "or /api/..."},
      {{"-path", "/api/events"},
       "invalid value \"/api/events\" for -path: a path of its own, not /, /metrics, /healthz or "
       "/api/..."},
      {{"-path", "/api/ws"},
       "invalid value \"/api/ws\" for -path: a path of its own, not /, /metrics, /healthz or "
       "/api/..."},
      {{"-allowed-hosts", "fleet.example.com:8080"},
       "invalid value \"fleet.example.com:8080\" for -allowed-hosts: a host name or address, "
       "without a port"},
      {{"-allowed-hosts", ","},
       "invalid value \",\" for -allowed-hosts: names separated by commas"},
      {{"-allowed-origins", "dash.example.com"},
       "invalid value \"dash.example.com\" for -allowed-origins: an origin such as "
       "https://fleet.example.com or http://10.0.0.5:8080"},
      {{"-allowed-origins", "https://dash.example.com/page"},
       "invalid value \"https://dash.example.com/page\" for -allowed-origins: an origin such as "
       "https://fleet.example.com or http://10.0.0.5:8080"},
      {{"-max-instances", "0"}, "invalid value \"0\" for -max-instances: 1 to 1000000"},
      {{"-max-instances-per-account", "1000001"},
       "invalid value \"1000001\" for -max-instances-per-account: 1 to 1000000"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the expected message tells which one failed.
    SCOPED_TRACE(c.error);
    const auto parsed = parse(c.arguments);
    // Has to be an ASSERT: the next line reads error(), which a successful result does not have.
    // The first command line wrongly accepted thus ends the test.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// SIGHUP ends a receiver that has nothing to read again, as it always has.
TEST(ReceiverOptions, SighupReloadsWhenAFileCanBeReadAgain) {
  // What counts is a file that is read again: web users, accounts or certificates. Accounts listed
  // on the command line and a database do not make a receiver reloadable. The test creates none of
  // the files it names, so the answer comes from the options alone.
  const struct {
    std::vector<const char*> arguments;
    bool reloads;
  } cases[] = {
      {{}, false},
      {{"-accounts", "a1", "-db", "fleet.db"}, false},
      {{"-web-users", "users"}, true},
      {{"-accounts-file", "accounts"}, true},
      {{"-cert", "c.pem", "-key", "k.pem"}, true},
      {{"-cert", "c.pem", "-key", "k.pem", "-client-ca", "ca.pem", "-crl", "ca.crl"}, true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // The argument count identifies the failing row. It is still the row's own count, 8 for the
    // last one, because parse() added the program name to a copy.
    EXPECT_EQ(reloadable(*parsed.value()), c.reloads) << c.arguments.size();
  }
}

// parseDuration takes a whole number above zero with an optional s, m, h or d directly after it;
// without a unit it means seconds.
TEST(ReceiverOptions, ReadsDurations) {
  EXPECT_EQ(parseDuration("90"), 90s);
  EXPECT_EQ(parseDuration("90s"), 90s);
  EXPECT_EQ(parseDuration("15m"), 15min);
  EXPECT_EQ(parseDuration("12h"), 12h);
  EXPECT_EQ(parseDuration("7d"), 7 * 24h);
  // One reason for each: nothing at all, a unit without a number, zero with and without a unit, a
  // fraction, an unknown unit, the unit first, a leading space. The last is well formed but too
  // large, about 8.6e15 seconds.
  for (const char* bad : {"", "s", "0", "0d", "1.5h", "1w", "d7", " 7d", "99999999999d"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  // parsePeriod also knows ms, which the durations above do without.
  EXPECT_EQ(parsePeriod("250ms"), 250ms);
  EXPECT_EQ(parsePeriod("2s"), 2s);
  // The unit alone, zero, a fraction, a negative number and a space before the unit are refused
  // here as well.
  for (const char* bad : {"ms", "0ms", "1.5ms", "-5ms", "5 ms"})
    EXPECT_FALSE(parsePeriod(bad)) << bad;
}

}  // namespace
}  // namespace nimbrel::receiver
