/*
 * Puts hand-built request headers through one shared, constant RequestGuard and compares the
 * status it refuses them with. Tables of Case rows feed refusalOf, which builds the request and
 * returns that status. Plain requests are judged by their Host, while WebSocket upgrades are also
 * judged by their Origin. The last test calls the name and origin parsers directly, since the
 * spelling they settle on decides what can match.
 */
#include "receiver/web/request_guard.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

namespace nimbrel::receiver {
namespace {

namespace http = boost::beast::http;

// A receiver on 127.0.0.1:8080 on the machine "receiver-1", with a certificate for
// receiver.corp.example and *.corp.example, told of fleet.example.com and of one dashboard.
const RequestGuard kGuard =
    RequestGuard::forReceiver({"fleet.example.com"}, {"https://dash.example.com"}, "127.0.0.1:8080",
                              "Receiver-1", {"receiver.corp.example", "*.corp.example"});

struct Case {
  // The defaults describe an HTTP/1.1 request without Origin or upgrade that must be served, so a
  // row spells out only what differs. Arguments are positional: a row that expects a refusal has
  // to give all those before it.
  Case(const char* what, std::vector<const char*> hosts, std::vector<const char*> origins = {},
       bool upgrade = false, unsigned version = 11, unsigned refusal = 0)
      : what(what),
        hosts(std::move(hosts)),
        origins(std::move(origins)),
        upgrade(upgrade),
        version(version),
        refusal(refusal) {}
  const char* what;
  // One Host field is sent per entry. An empty list sends no Host, whereas a list holding "" sends
  // an empty one; the tables test both.
  std::vector<const char*> hosts;
  std::vector<const char*> origins;
  bool upgrade;
  // Beast's form, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version;
  unsigned refusal;  // the status refusing it, 0 when it is served
};

unsigned refusalOf(const Case& c) {
  http::request_header<> request;
  request.method(http::verb::get);
  request.target("/api/instances");
  request.version(c.version);
  // insert adds a field beside those already there, which the rows with two Hosts need; set would
  // keep only the last.
  for (const char* host : c.hosts) request.insert(http::field::host, host);
  for (const char* origin : c.origins) request.insert(http::field::origin, origin);
  // No Sec-WebSocket fields are added, so the refusals expected for upgrades have to follow from
  // these two fields.
  if (c.upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
  }
  const std::optional<HTTPAnswer> refused = kGuard.refusal(request);
  return refused ? refused->status : 0;
}

// Expects 421 for a well-formed name the receiver is not known by, and 400 where the Host is
// missing, repeated or malformed. Ports must be valid but need not be the receiver's:
// fleet.example.com:443 is served though it listens on 8080. The wildcard covers exactly one
// label, so a.corp.example passes while a.b.corp.example and corp.example get 421.
TEST(RequestGuard, AnswersOnlyTheNamesItIsKnownBy) {
  const Case cases[] = {
      // Addresses cannot be re-pointed: any of them, with a port or without.
      {"listen address", {"127.0.0.1:8080"}},
      {"address without port", {"127.0.0.1"}},
      {"IPv6 loopback", {"[::1]:8080"}},
      {"another address (a proxy's, a NAT's)", {"10.1.2.3:9999"}},
      {"localhost", {"localhost:8080"}},
      {"localhost in capitals, with the root's dot", {"LOCALHOST."}},
      {"the machine's name", {"receiver-1"}},
      {"-allowed-hosts, another port", {"fleet.example.com:443"}},
      {"the certificate's name", {"receiver.corp.example"}},
      {"one label under the certificate's wildcard", {"a.corp.example:8443"}},
      // DNS rebinding: the page's own name.
      {"rebinding name", {"rebind.evil.example:8080"}, {}, false, 11, 421},
      {"two labels under the wildcard", {"a.b.corp.example"}, {}, false, 11, 421},
      {"the wildcard's own domain", {"corp.example"}, {}, false, 11, 421},
      {"a known name as a prefix", {"localhost.evil.example"}, {}, false, 11, 421},
      {"an address as a prefix", {"127.0.0.1.evil.example"}, {}, false, 11, 421},
      {"a known name as a suffix", {"evilfleet.example.com"}, {}, false, 11, 421},
      // Not a Host at all.
      {"no Host in HTTP/1.1", {}, {}, false, 11, 400},
      {"an empty Host in HTTP/1.1", {""}, {}, false, 11, 400},
      {"two Hosts", {"127.0.0.1", "rebind.evil.example"}, {}, false, 11, 400},
      {"IPv6 without brackets", {"::1"}, {}, false, 11, 400},
      {"a port over 65535", {"127.0.0.1:99999"}, {}, false, 11, 400},
      {"an empty port", {"localhost:"}, {}, false, 11, 400},
      {"a blank in the name", {"fleet example.com"}, {}, false, 11, 400},
      {"a name in brackets", {"[localhost]:80"}, {}, false, 11, 400},
      {"a wildcard as Host", {"*.corp.example"}, {}, false, 11, 400},
      // A health check of HTTP/1.0 may send none.
      {"no Host in HTTP/1.0", {}, {}, false, 10},
      // A browser's cross-site GET carries an Origin; without the receiver's leave to share the
      // answer the browser keeps it from the page, and a GET changes nothing.
      {"a cross-site read", {"127.0.0.1:8080"}, {"https://evil.example"}},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusalOf(c), c.refusal);
  }
}

// An upgrade without Origin is served whatever its Host, even with none. Once an Origin is present
// it must be on the allowed list, where the receiver's own origin does not count unless listed,
// and the Host must be known too: the allowed dashboard under an unknown name gets 421, not 403.
TEST(RequestGuard, OpensTheWebSocketOnlyToAgentsAndAllowedOrigins) {
  const Case cases[] = {
      {"an agent (no Origin), by a name the receiver does not know",
       {"alias.example:8080"},
       {},
       true},
      {"an agent without Host", {}, {}, true},
      {"a page on another site", {"127.0.0.1:8080"}, {"https://evil.example"}, true, 11, 403},
      {"a sandboxed page", {"127.0.0.1:8080"}, {"null"}, true, 11, 403},
      {"a page of the receiver's own origin",
       {"127.0.0.1:8080"},
       {"http://127.0.0.1:8080"},
       true,
       11,
       403},
      {"the allowed dashboard", {"127.0.0.1:8080"}, {"https://dash.example.com"}, true},
      {"the allowed dashboard, spelt otherwise",
       {"localhost"},
       {"HTTPS://Dash.Example.com:443"},
       true},
      {"the dashboard's name on another port",
       {"localhost"},
       {"https://dash.example.com:8443"},
       true,
       11,
       403},
      {"the dashboard's name over http", {"localhost"}, {"http://dash.example.com"}, true, 11, 403},
      {"two Origins, one allowed",
       {"localhost"},
       {"https://dash.example.com", "https://evil.example"},
       true,
       11,
       403},
      {"the allowed dashboard, re-pointed",
       {"rebind.evil.example"},
       {"https://dash.example.com"},
       true,
       11,
       421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusalOf(c), c.refusal);
  }
}

// hostName yields lower case without the root's dot or IPv6 brackets and takes no port. It accepts
// "*.corp.example", as certificate names need, so the 400 for that text as a Host has to come from
// elsewhere in the guard.
TEST(RequestGuard, ReadsNamesAndOriginsAsBrowsersWriteThem) {
  EXPECT_EQ(hostName("Fleet.Example.COM."), "fleet.example.com");
  EXPECT_EQ(hostName("[::1]"), "::1");
  EXPECT_EQ(hostName("*.corp.example"), "*.corp.example");
  EXPECT_EQ(hostName("build_host-2"), "build_host-2");
  // A star is accepted only as the whole first label with a domain after it, and brackets only
  // around an address.
  for (const char* bad :
       {"", ".", "a..b", "host:80", "a/b", "*", "a.*.b", "[::1", "ünï.example", "[localhost]"}) {
    EXPECT_FALSE(hostName(bad)) << bad;
  }
  // The scheme's default port and a bare trailing slash are dropped, so equal origins compare
  // equal as text: 443 goes with https and 80 with http, but 8080 stays. Unlike hostName,
  // originName keeps the IPv6 brackets.
  EXPECT_EQ(originName("HTTPS://Dash.Example.com:443/"), "https://dash.example.com");
  EXPECT_EQ(originName("http://10.0.0.5:8080"), "http://10.0.0.5:8080");
  EXPECT_EQ(originName("http://[::1]:80"), "http://[::1]");
  // Browsers send "null" for an opaque origin, such as a sandboxed page's. As it yields no origin,
  // it cannot match an allowed one.
  for (const char* bad : {"null", "dash.example.com", "ftp://x", "https://", "https://x/path",
                          "https://x:99999", "https://u@x"}) {
    EXPECT_FALSE(originName(bad)) << bad;
  }
  // The machine name given as "Receiver-1" comes out in lower case, and the allowed hosts come
  // last although they are the first argument.
  EXPECT_EQ(kGuard.describe(),
            "IP addresses, localhost, receiver-1, receiver.corp.example, *.corp.example, "
            "fleet.example.com");
}

}  // namespace
}  // namespace nimbrel::receiver
