// Name resolution as an operator's machines present it: each case with its own /etc/resolv.conf,
// /etc/nsswitch.conf and /etc/hosts (mounted for the test alone) and fake DNS servers on the
// test's loopback-only network. Both flavours must pass: the dynamic one resolves through the C
// library, the static one through c-ares.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/url.h"
#include "net/websocket/websocket_client.h"
#include "support/child_process.h"
#include "support/fake_dns_server.h"
#include "support/fake_websocket_server.h"
#include "support/outside_world.h"
#include "support/system_files.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeDnsServer;
using testing::FakeWebSocketServer;
using testing::SystemFiles;
using Action = FakeDnsServer::Action;

constexpr const char* kServerName = "monitor.example.com";

// A machine whose resolver reads `resolvConf`, with the usual order of lookups and a hosts file
// that names only localhost.
void setUpResolver(SystemFiles& files, const std::string& resolvConf) {
  files.put("/etc/resolv.conf", resolvConf);
  files.put("/etc/nsswitch.conf", "hosts: files dns\n");
  files.put("/etc/hosts", "127.0.0.1 localhost\n");
}

std::string serverURL(const FakeWebSocketServer& server) {
  return "ws://" + std::string(kServerName) + ":" + std::to_string(server.port()) + "/ws";
}

Result<std::unique_ptr<WebSocketConnection>> dialServer(const FakeWebSocketServer& server,
                                                        std::chrono::milliseconds budget) {
  WebSocketDialLimits limits;
  limits.handshakeTimeout = budget;
  return dialWebSocket(parseURL(serverURL(server)).value(), limits,
                       testing::outsideWorldWith(testing::environmentOf({})));
}

// The server step of nimbrel-check's text, printed for the log of the run.
void printServerStep(const char* name, const std::string& out) {
  std::size_t start = out.find("fail  server ");
  if (start == std::string::npos) start = out.find("ok    server ");
  const std::size_t end = out.find("  report ", start);
  if (start == std::string::npos || end == std::string::npos) return;
  std::printf("%s:\n%s\n", name, out.substr(start, out.rfind('\n', end) - start).c_str());
}

std::string label(int octets, char letter) {
  return std::string(static_cast<std::size_t>(octets), letter);
}

// The resolver configurations that every real resolver handles, each resolving the server's name
// within a budget short enough to matter: a search list with a candidate that fails, or one that
// cannot even be asked, is passed over for the next (the name as given included), as the C
// library does.
TEST(Resolver, ResolvesTheServersNameWhereverTheSystemDoes) {
  struct Case {
    const char* name;
    std::string resolvConf;
    std::vector<FakeDnsServer::Rule> rules;
    std::chrono::milliseconds budget;
    bool tcp;                // the answer must have come over TCP
    bool deadFirst = false;  // a nameserver on 127.0.0.2 that never answers
    std::string dnsAddress = "127.0.0.1";
  };
  const FakeDnsServer::Rule server{kServerName, Action::kAddress, "127.0.0.1"};
  // A search domain that makes every candidate longer than a name may be (255 octets).
  const std::string longDomain =
      label(60, 'a') + "." + label(60, 'b') + "." + label(60, 'c') + "." + label(60, 'd');
  const Case cases[] = {
      // What every Kubernetes pod has, with the cluster's domain failing.
      {"a search candidate answered with SERVFAIL",
       "nameserver 127.0.0.1\nsearch srv.example\noptions ndots:5\n",
       {{"srv.example", Action::kServerFailure, ""}, server},
       10s,
       false},
      {"a search label over 63 octets",
       "nameserver 127.0.0.1\nsearch " + label(64, 'x') + ".example\noptions ndots:5\n",
       {server},
       10s,
       false},
      {"candidates over 255 octets",
       "nameserver 127.0.0.1\nsearch " + longDomain + "\noptions ndots:15\n",
       {server},
       10s,
       false},
      {"queries over TCP only", "nameserver 127.0.0.1\noptions use-vc\n", {server}, 10s, true},
      // As NetworkManager writes a resolver learned from router advertisements.
      {"a scoped link-local IPv6 nameserver",
       "nameserver fe80::53%lo\n",
       {server},
       10s,
       false,
       false,
       "fe80::53%lo"},
      // timeout:1 makes the dead one cost a second: within the 2 s of a detection probe.
      {"a dead first nameserver under timeout:1 attempts:2",
       "nameserver 127.0.0.2\nnameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
       {server},
       1900ms,
       false,
       true},
  };
  // The test's network namespace is its own: the link-local address goes away with it.
  ASSERT_EQ(std::system("ip addr add fe80::53/64 dev lo nodad"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFiles files;
    setUpResolver(files, c.resolvConf);
    FakeDnsServer dns(c.dnsAddress, c.rules);
    std::optional<FakeDnsServer> dead;
    if (c.deadFirst)
      dead.emplace("127.0.0.2", std::vector<FakeDnsServer::Rule>{{"", Action::kSilence, ""}});
    FakeWebSocketServer server;
    const auto connection = dialServer(server, c.budget);
    EXPECT_TRUE(connection.ok()) << connection.error().message;
    const std::vector<FakeDnsServer::Question> asked = dns.questions();
    const auto answered = std::find_if(asked.begin(), asked.end(), [](const auto& question) {
      return question.name == kServerName && question.type == 1;
    });
    if (answered == asked.end()) {
      ADD_FAILURE() << "the name as given was never asked";
      continue;
    }
    EXPECT_EQ(answered->tcp, c.tcp);
    if (dead) {
      EXPECT_FALSE(dead->questions().empty()) << "the dead nameserver was never tried";
    }
  }
}

// The resolver's files as a broken or hostile machine may hold them. Nothing in them may hold a
// program past its budget: nimbrel-check, with the agent's dial and a 3 s budget, ends in each
// case. The static flavour reads them itself and takes what it cannot use as absent, so the name
// still resolves through the DNS; the C library of the dynamic flavour waits on a FIFO or reads
// the device in libcurl's resolver thread, which the dial leaves behind at its budget.
TEST(ResolverFiles, NothingInThemHoldsTheDialPastItsBudget) {
  struct Case {
    const char* name;
    void (*setUp)(SystemFiles&);
  };
  const Case cases[] = {
      {"/etc/resolv.conf a FIFO", [](SystemFiles& f) { f.putFifo("/etc/resolv.conf"); }},
      {"/etc/nsswitch.conf a FIFO", [](SystemFiles& f) { f.putFifo("/etc/nsswitch.conf"); }},
      {"/etc/hosts a FIFO", [](SystemFiles& f) { f.putFifo("/etc/hosts"); }},
      {"/etc/hosts /dev/zero", [](SystemFiles& f) { f.mountOver("/etc/hosts", "/dev/zero"); }},
      {"/etc/hosts a 60 GiB sparse file (one endless line)",
       [](SystemFiles& f) { f.putSparse("/etc/hosts", 60LL << 30); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFiles files;
    setUpResolver(files, "nameserver 127.0.0.1\n");
    c.setUp(files);
    FakeDnsServer dns("127.0.0.1", {{kServerName, Action::kAddress, "127.0.0.1"}});
    FakeWebSocketServer server;
    ChildProcess check({NIMBREL_CHECK_BINARY, "-timeout", "3", "-url", serverURL(server), "-uid",
                        "u", "-aid", "a", "-id", "i", "-type", "t", "-region", "r"});
    const std::optional<int> status = check.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running at the test's deadline";
    printServerStep(c.name, check.output());
#ifdef NIMBREL_STATIC
    EXPECT_EQ(*status, 0) << check.output();
#endif
  }
}

// A resolv.conf that is a FIFO is read as the first libcurl handle is made, before any budget
// runs: the agent must still report to a numeric address and end on SIGTERM.
TEST(AgentBinaryResolver, StopsOnSigtermWhileResolvConfIsAFifo) {
  SystemFiles files;
  files.putFifo("/etc/resolv.conf");
  files.putFifo("/etc/nsswitch.conf");
  FakeWebSocketServer server;
  ChildProcess agent({NIMBREL_BINARY, "-url", server.url("/ws"), "-uid", "u", "-aid", "a", "-id",
                      "i", "-type", "t", "-region", "r"});
  EXPECT_TRUE(server.waitForMessage(20s).has_value()) << agent.errors();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(10s), 0) << agent.errors();
}

// Without /dev (an empty root, a minimal container) the query IDs must still be unpredictable:
// two runs never ask with the same IDs.
TEST(ResolverBinary, QueryIDsDifferFromRunToRunWithoutDevices) {
  SystemFiles files;
  setUpResolver(files, "nameserver 127.0.0.1\n");
  files.hideDevices();
  FakeDnsServer dns("127.0.0.1", {{kServerName, Action::kAddress, "127.0.0.1"}});
  FakeWebSocketServer server;
  std::vector<std::set<std::uint16_t>> runs;
  std::size_t seen = 0;
  for (int run = 0; run < 2; ++run) {
    ChildProcess check({NIMBREL_CHECK_BINARY, "-timeout", "3", "-url", serverURL(server), "-uid",
                        "u", "-aid", "a", "-id", "i", "-type", "t", "-region", "r"});
    ASSERT_TRUE(check.wait(30s).has_value());
    const std::vector<FakeDnsServer::Question> asked = dns.questions();
    std::set<std::uint16_t> ids;
    for (std::size_t i = seen; i < asked.size(); ++i) ids.insert(asked[i].id);
    seen = asked.size();
    ASSERT_FALSE(ids.empty()) << "run " << run << " asked nothing";
    runs.push_back(ids);
  }
  EXPECT_NE(runs[0], runs[1]);
}

// nimbrel-check names the phase that failed and shows the resolver it used.
TEST(CheckBinaryResolver, NamesTheResolutionThatFailedAndTheResolver) {
  struct Case {
    const char* name;
    std::vector<FakeDnsServer::Rule> rules;
    bool proxied;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a nameserver that never answers",
       {{"", Action::kSilence, ""}},
       false,
       {"failed at the resolution of the server's name",
        "no nameserver answered for the server's name monitor.example.com"}},
      {"a nameserver that answers after the budget",
       {{kServerName, Action::kAddress, "127.0.0.1", 5s}},
       false,
       {"failed at the resolution of the server's name"}},
      {"a proxy's name that never resolves",
       {{"", Action::kSilence, ""}},
       true,
       {"failed at the resolution of the proxy's name",
        "no nameserver answered for the proxy's name proxy.example.com"}},
      {"a proxy's name that does not exist",
       {},
       true,
       {"failed at the resolution of the proxy's name",
        "the proxy's name proxy.example.com does not resolve from here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFiles files;
    setUpResolver(
        files, "nameserver 127.0.0.1\nsearch srv.example\noptions ndots:1 timeout:5 attempts:2\n");
    FakeDnsServer dns("127.0.0.1", c.rules);
    FakeWebSocketServer server;
    std::map<std::string, std::string> environment = {
        {"NO_PROXY", ""}, {"no_proxy", ""}, {"HTTP_PROXY", ""}};
    environment["http_proxy"] = c.proxied ? "http://proxy.example.com:3128" : "";
    ChildProcess check({NIMBREL_CHECK_BINARY, "-timeout", "1", "-url", serverURL(server), "-uid",
                        "u", "-aid", "a", "-id", "i", "-type", "t", "-region", "r"},
                       environment);
    ASSERT_EQ(check.wait(30s), 1) << check.output();
    const std::string out = check.output();
    printServerStep(c.name, out);
    for (const std::string& text : c.expected) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    EXPECT_EQ(out.find("      resolved "), std::string::npos) << out;
    // The resolver it used, from its own configuration.
    const char* const settings[] = {"127.0.0.1", "search srv.example", "ndots 1",
                                    "timeout 5000 ms, 2 attempts", "/etc/hosts"};
    for (const char* text : settings) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace nimbrel
