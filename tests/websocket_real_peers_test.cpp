/*
 * Sends messages through the real dial path to print servers and proxies started by the tests, and
 * checks both ends: the Status the client gets and the text the peer prints. All tests but
 * WriteFailsOnceTheServerIsGone go through dialAndSend, which takes the environment as an
 * argument, so each case names its own trust anchors or proxy. Certificates and ports come first,
 * then the peers, then the dial. The proxy tests share the same directory fixture but put their
 * servers on a separate target address.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>

#include "net/websocket/websocket_client.h"
#include "support/outside_world.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::environmentOf;
using testing::freeLoopbackPort;
using testing::kProxiedTargetAddress;

// Makes one whole connection: parse, dial, write one text message, close. The first step to fail
// ends it and its error comes back unchanged, so callers can compare the message whichever step
// refused. An ok Status does not show that the server got the text; callers look for that in the
// server's output.
Status dialAndSend(const std::string& text, const Environment& environment,
                   const std::string& message) {
  Result<URL> url = parseURL(text);
  if (!url.ok()) return url.error();
  const OutsideWorld world = testing::outsideWorldWith(environment);
  WebSocketDialLimits limits;
  limits.handshakeTimeout = 20s;
  auto connection = dialWebSocket(url.value(), limits, world);
  if (!connection.ok()) return connection.error();
  Status failed = connection.value()->writeText(message);
  if (!failed.ok()) return failed;
  connection.value()->close();
  return {};
}

class RealPeersTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory directory_;
};

TEST_F(RealPeersTest, WebSocketServerReceivesOverWsAndWss) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  const int plainPort = freeLoopbackPort();
  const int tlsPort = freeLoopbackPort();
  auto plain = testing::startPrintServer("127.0.0.1", plainPort);
  auto secure = testing::startPrintServer("127.0.0.1", tlsPort, &tls);
  const std::string report = R"({"instance_id":"i-0abc","report_time":"x"})";

  Status sent =
      dialAndSend("ws://127.0.0.1:" + std::to_string(plainPort) + "/ws", environmentOf({}), report);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(plain->waitForOutput(report + "\n", 10s)) << plain->output();

  // 10000 bytes do not fit the 7-bit length of a WebSocket frame, which ends at 125, so a single
  // frame needs the 16-bit length; the short report above covers the 7-bit form.
  const std::string longReport(10000, 'r');
  // The second case succeeds only if the missing file is passed over and the anchors are taken
  // from SSL_CERT_DIR.
  const struct {
    std::string name;
    std::map<std::string, std::string> environment;
  } trusted[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", tls.caFile}}},
      {"SSL_CERT_DIR beside a missing SSL_CERT_FILE",
       {{"SSL_CERT_FILE", directory_.path() + "/missing.pem"}, {"SSL_CERT_DIR", tls.caDirectory}}},
  };
  for (const auto& c : trusted) {
    SCOPED_TRACE(c.name);
    // Three characters of the name keep its spaces out of the URL: both cases dial /ws?k=SSL, a
    // target with a query.
    sent =
        dialAndSend("wss://localhost:" + std::to_string(tlsPort) + "/ws?k=" + c.name.substr(0, 3),
                    environmentOf(c.environment), longReport);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_TRUE(secure->waitForOutput(longReport + "\n", 10s)) << secure->errors();
  }
}

// SSL_CERT_FILE serves only as a readable regular file: a FIFO would block the dial in opening it
// for as long as nobody writes, a folder would fail every handshake. Either counts as unset, as a
// missing file does, and the anchors come from elsewhere (here SSL_CERT_DIR).
TEST_F(RealPeersTest, SslCertFileThatIsNoRegularFileCountsAsUnset) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  const std::string fifo = directory_.path() + "/fifo.pem";
  // Without the FIFO the first case would only repeat the missing-file case, so a failure here
  // stops the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int port = freeLoopbackPort();
  auto server = testing::startPrintServer("127.0.0.1", port, &tls);
  const struct {
    std::string name;
    std::string certFile;
  } cases[] = {
      {"fifo", fifo},
      {"folder", tls.caDirectory},
      {"missing", directory_.path() + "/missing.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dial runs on its own thread so that the test can time it. The future's destructor waits
    // for that thread, which keeps the captured references valid, but also means a stuck dial must
    // be released before the test returns.
    auto dial = std::async(std::launch::async, [&] {
      return dialAndSend(
          "wss://localhost:" + std::to_string(port) + "/ws",
          environmentOf({{"SSL_CERT_FILE", c.certFile}, {"SSL_CERT_DIR", tls.caDirectory}}),
          "trusted " + c.name);
    });
    if (dial.wait_for(20s) != std::future_status::ready) {
      // Release a dial stuck opening the FIFO, so that the test can end.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the write end lets a reader blocked in open go on, and closing it gives that
      // reader end of file. With O_NONBLOCK the open fails at once when no reader is there, so
      // writer is -1 and there is nothing to close.
      if (writer >= 0) ::close(writer);
      FAIL() << "the dial did not end";
    }
    const Status sent = dial.get();
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_TRUE(server->waitForOutput("trusted " + c.name + "\n", 10s)) << server->errors();
  }
}

TEST_F(RealPeersTest, WssRefusesAnUntrustedOrMismatchedCertificate) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  const int port = freeLoopbackPort();
  auto server = testing::startPrintServer("127.0.0.1", port, &tls);
  // Each case leaves one check to fail. With no anchors given, the issuer is unknown; with the CA
  // trusted, only the host name is wrong, as the same server is dialled by address instead of as
  // localhost. The messages are compared whole, so a change in the TLS library's or libcurl's
  // wording shows up here.
  const struct {
    std::string url;
    std::map<std::string, std::string> environment;
    std::string error;
  } cases[] = {
      {"wss://localhost:" + std::to_string(port),
       {},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"wss://127.0.0.1:" + std::to_string(port),
       {{"SSL_CERT_FILE", tls.caFile}},
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status sent = dialAndSend(c.url, environmentOf(c.environment), "never");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, c.error);
  }
  // The output is still just the startup line, so the text "never" did not reach the server in
  // either case.
  EXPECT_EQ(server->output(), "listening\n");
}

// A write after the server has gone fails with the transport's error; no SIGPIPE ends the process,
// over TLS neither.
TEST_F(RealPeersTest, WriteFailsOnceTheServerIsGone) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  const int port = freeLoopbackPort();
  auto server = testing::startPrintServer("127.0.0.1", port, &tls);
  const OutsideWorld world =
      testing::outsideWorldWith(environmentOf({{"SSL_CERT_FILE", tls.caFile}}));
  // Dialled directly, as dialAndSend would close the connection before the server could be killed
  // under it.
  auto connection =
      dialWebSocket(parseURL("wss://localhost:" + std::to_string(port) + "/ws").value(),
                    WebSocketDialLimits{}, world);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText("before").ok());
  ASSERT_TRUE(server->waitForOutput("before\n", 10s));
  server.reset();  // killed
  Status failure;
  // A write can still succeed after the peer has gone, because the kernel buffers the bytes until
  // it learns of the closed connection. So the loop writes until the first error, 1000 times at
  // most; a default Status is ok, which lets it start.
  for (int i = 0; i < 1000 && failure.ok(); ++i) failure = connection.value()->writeText("after");
  ASSERT_FALSE(failure.ok());
  std::printf("wss write after the server went: %s\n", failure.error().message.c_str());
}

class WebSocketProxyTest : public RealPeersTest {
 protected:
  // Runs before each proxy test. GTEST_SKIP returns from SetUp and gtest then leaves out the test
  // body, so no server is started on an address that is not there.
  void SetUp() override {
    if (!testing::addProxiedTargetAddress()) {
      GTEST_SKIP() << "needs a network namespace of its own with only loopback";
    }
  }
  std::string targetURL(const std::string& scheme, int port) const {
    return scheme + "://" + kProxiedTargetAddress + ":" + std::to_string(port) + "/ws";
  }
};

TEST_F(WebSocketProxyTest, HttpProxyTunnelsWsAndWss) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  const int plainPort = freeLoopbackPort();
  const int tlsPort = freeLoopbackPort();
  const int proxyPort = freeLoopbackPort();
  auto plain = testing::startPrintServer(kProxiedTargetAddress, plainPort);
  auto secure = testing::startPrintServer(kProxiedTargetAddress, tlsPort, &tls);
  auto proxy = testing::startTinyproxy(directory_.path(), proxyPort);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxyPort);

  // Each dial sets just one proxy variable: HTTP_PROXY for ws here, HTTPS_PROXY for wss below. A
  // scheme that looked up the other variable would find no proxy.
  Status sent = dialAndSend(targetURL("ws", plainPort), environmentOf({{"HTTP_PROXY", proxyURL}}),
                            "through the tunnel");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(plain->waitForOutput("through the tunnel\n", 10s));
  sent = dialAndSend(targetURL("wss", tlsPort),
                     environmentOf({{"HTTPS_PROXY", proxyURL}, {"SSL_CERT_FILE", tls.caFile}}),
                     "tls in the tunnel");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(secure->waitForOutput("tls in the tunnel\n", 10s));
  // Both went through the proxy, which names each target it reached.
  for (int port : {plainPort, tlsPort}) {
    // Arrival at the servers alone would not show which route was taken; the proxy's own output
    // does.
    EXPECT_TRUE(proxy->waitForOutput(fmt::format("{}:{}", kProxiedTargetAddress, port), 5s))
        << proxy->output();
  }
}

TEST_F(WebSocketProxyTest, HttpProxyAuthorisationAndRefusals) {
  const int serverPort = freeLoopbackPort();
  const int proxyPort = freeLoopbackPort();
  const int restrictedPort = freeLoopbackPort();
  auto server = testing::startPrintServer(kProxiedTargetAddress, serverPort);
  auto proxy = testing::startTinyproxy(directory_.path(), proxyPort, {"agent", "s3cret", 0});
  auto restricted = testing::startTinyproxy(directory_.path(), restrictedPort, {"", "", 443});
  const auto via = [](int port, const std::string& userInfo) {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(port);
  };
  // The first four cases are decided by a running proxy. The last two fail on the scheme of the
  // proxy URL, so they need nothing listening at their port.
  const struct {
    std::string proxy;
    std::string error;  // empty for success
  } cases[] = {
      {via(proxyPort, "agent:s3cret@"), ""},
      // tinyproxy's reason phrases: 407 "Unauthorized" for wrong credentials, 407 "Proxy
      // Authentication Required" for none (a user without a password sends none).
      {via(proxyPort, "agent:wrong@"), "Unauthorized"},
      {via(proxyPort, "agent@"), "Proxy Authentication Required"},
      {via(restrictedPort, ""), "Access violation"},
      {"ftp://127.0.0.1:1", "proxy: unknown scheme: ftp"},
      {"https://127.0.0.1:1", "proxy: unknown scheme: https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Status sent = dialAndSend(targetURL("ws", serverPort), environmentOf({{"HTTP_PROXY", c.proxy}}),
                              "authorised");
    if (c.error.empty()) {
      ASSERT_TRUE(sent.ok()) << sent.error().message;
      // Just one case expects success, so this text cannot be left over from an earlier one.
      EXPECT_TRUE(server->waitForOutput("authorised\n", 10s));
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().message, c.error);
    }
  }
}

TEST_F(WebSocketProxyTest, Socks5ProxyCarriesWs) {
  const int serverPort = freeLoopbackPort();
  const int proxyPort = freeLoopbackPort();
  auto server = testing::startPrintServer(kProxiedTargetAddress, serverPort);
  auto proxy = testing::startMicrosocks(proxyPort);
  // The variable is still HTTP_PROXY; the socks5 scheme in its value selects the protocol.
  Status sent = dialAndSend(
      targetURL("ws", serverPort),
      environmentOf({{"HTTP_PROXY", "socks5://127.0.0.1:" + std::to_string(proxyPort)}}),
      "over socks");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(server->waitForOutput("over socks\n", 10s));
  // This proxy's connection line is awaited on its error stream, while tinyproxy's is read from
  // its output.
  EXPECT_TRUE(proxy->waitForErrors(std::string("connected to ") + kProxiedTargetAddress, 10s))
      << proxy->errors() << proxy->output();
}

}  // namespace
}  // namespace nimbrel
