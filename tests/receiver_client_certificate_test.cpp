// Agents that must show who they are: -client-ca asks for a certificate of the agents' CA on the
// WebSocket path, its common name is the only account its connection may report for, -crl revokes
// it, and SIGHUP (Receiver::reload) takes in new CAs, CRLs, accounts and server certificates,
// closing the connections they no longer allow. The certificates are made by scripts/nimbrel-ca
// (as the README has operators make them) and by openssl; the agent is a Beast client of the
// test's own that presents one.

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "receiver/receiver.h"
#include "receiver/trust/client_trust.h"
#include "report/instance_metadata.h"
#include "support/agents_ca.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/intermediate_pki.h"
#include "support/log_capture.h"
#include "support/receiver_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::ChildProcess;

using Issued = testing::IssuedCertificate;
using testing::AgentsCA;

std::string reportOf(const std::string& account, const std::string& instance = "i-1") {
  return encodeReportJSON({instance, "t3.micro", "u1", account, "192.0.2.7", "eu-west-1",
                           "2024-05-01T13:45:07Z", "2024-05-01T13:45:07Z"});
}

// An agent over wss, with a certificate of its own or none, trusting the test's server CA.
class TestAgent {
 public:
  TestAgent(const std::string& serverCA, const Issued* issued) {
    tls_.load_verify_file(serverCA);
    tls_.set_verify_mode(asio::ssl::verify_peer);
    if (issued != nullptr) {
      tls_.use_certificate_chain_file(issued->certificate);
      tls_.use_private_key_file(issued->key, asio::ssl::context::pem);
    }
    ws_.emplace(io_, tls_);
  }

  // The status of the opening on `port` (101 when taken, 0 when TLS failed) and what failed.
  struct Opening {
    int status = 0;
    std::string failure;
  };
  Opening open(std::uint16_t port) {
    beast::error_code failed;
    bool done = false;
    const auto finish = [&](beast::error_code ended) {
      failed = ended;
      done = true;
    };
    auto& tcp = beast::get_lowest_layer(*ws_);
    tcp.expires_after(10s);
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
    websocket::response_type response;
    tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                      [&](beast::error_code connected) {
                        if (connected) return finish(connected);
                        ws_->next_layer().async_handshake(
                            asio::ssl::stream_base::client, [&](beast::error_code shaken) {
                              if (shaken) return finish(shaken);
                              tcp.expires_never();
                              ws_->set_option(websocket::stream_base::timeout{
                                  10s, websocket::stream_base::none(), false});
                              ws_->async_handshake(response, "localhost", "/ws", finish);
                            });
                      });
    runUntil(done);
    Opening opening;
    // Refused by TLS, the opening gets no answer at all.
    if (!failed || failed == websocket::error::upgrade_declined) {
      opening.status = response.result_int();
    }
    if (failed) opening.failure = failed.message();
    return opening;
  }

  // The serial of the certificate the receiver served.
  std::string serverSerial() {
    X509* certificate = SSL_get0_peer_certificate(ws_->next_layer().native_handle());
    if (certificate == nullptr) return "";
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return serial;
  }

  void send(const std::string& text) {
    beast::error_code failed;
    bool done = false;
    ws_->text(true);
    ws_->async_write(asio::buffer(text), [&](beast::error_code written, std::size_t) {
      failed = written;
      done = true;
    });
    runUntil(done);
    ASSERT_FALSE(failed) << failed.message();
  }

  // Reads until the receiver closes: its close code, or nothing when the connection ended
  // without one (or stayed open for 10 s).
  std::optional<int> closeCode() {
    beast::flat_buffer buffer;
    beast::error_code failed;
    bool done = false;
    std::function<void()> next = [&] {
      ws_->async_read(buffer, [&](beast::error_code read, std::size_t) {
        if ((failed = read)) {
          done = true;
          return;
        }
        buffer.consume(buffer.size());
        next();
      });
    };
    next();
    runUntil(done);
    if (!done || failed != websocket::error::closed) return std::nullopt;
    return ws_->reason().code;
  }

 private:
  // Runs the handlers until `done` is set, 15 s at most: a timer left behind does not hold it.
  void runUntil(const bool& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (io_.run_one_for(deadline - std::chrono::steady_clock::now()) == 0) break;
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
};

class ReceiverClientCertificateTest : public ::testing::Test {
 protected:
  void start(ReceiverOptions options = {}) {
    options.listen = "127.0.0.1:0";
    options.quiet = true;
    options.certificateFile = server_.certificateFile;
    options.keyFile = server_.keyFile;
    if (options.clientCAFile.empty()) {
      options.clientCAFile = agents_.caFile();
      if (options.crlFile == "none") {
        options.crlFile.clear();
      } else {
        options.crlFile = agents_.crlFile();
      }
    }
    options_ = std::move(options);
    auto started = Receiver::start(options_, testing::receiverEnvironment());
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
  }

  TestAgent agent(const Issued* issued) { return TestAgent(server_.caFile, issued); }

  testing::TemporaryDirectory directory_;
  testing::TestCertificates server_ = testing::createTestCertificates(directory_.path());
  AgentsCA agents_{directory_.path() + "/agents-ca"};
  ReceiverOptions options_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverClientCertificateTest, OnlyACertificateOfTheAgentsCAOpensTheWebSocket) {
  const AgentsCA another(directory_.path() + "/another-ca");
  const Issued good = agents_.issue("acc456");
  const Issued ofAnother = another.issue("acc456");
  const Issued expired = agents_.issueExpired("acc456");
  testing::LogCapture log;
  start();
  const std::uint16_t port = receiver_->port();

  const struct {
    const char* name;
    const Issued* issued;
    int status;
    std::string logged;
  } cases[] = {
      {"none", nullptr, 403, "websocket refused: no client certificate (-client-ca)"},
      {"another CA's", &ofAnother, 0,
       "(client certificate: unable to get local issuer certificate)"},
      {"expired", &expired, 0, "(client certificate: certificate has expired)"},
      {"the agents' CA's", &good, 101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent tried = agent(c.issued);
    const TestAgent::Opening opening = tried.open(port);
    EXPECT_EQ(opening.status, c.status) << opening.failure;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.waitFor(c.logged, 10s)) << log.text();
    }
    if (c.status == 101) {
      tried.send(reportOf("acc456"));
      EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
    }
  }
  EXPECT_EQ(receiver_->fleet().size(), 1U);
}

TEST_F(ReceiverClientCertificateTest, TheCertificatesAccountIsTheOnlyOneItsConnectionWrites) {
  const Issued forA = agents_.issue("acc-a");
  testing::LogCapture log;
  start();
  TestAgent a = agent(&forA);
  ASSERT_EQ(a.open(receiver_->port()).status, 101);
  a.send(reportOf("acc-a"));
  a.send(reportOf("acc-b", "i-2"));
  EXPECT_EQ(a.closeCode(), 1008);
  EXPECT_EQ(receiver_->metrics().reportsReceived(), 1U);
  EXPECT_EQ(receiver_->metrics().rejected(Rejection::kAccountMismatch), 1U);
  EXPECT_EQ(receiver_->fleet().size(), 1U);
  const std::string refused =
      "report refused: account_mismatch (\"acc-b\", the certificate's is \"acc-a\")";
  EXPECT_TRUE(log.waitFor(refused, 10s)) << log.text();
  const std::string logged = log.text();
  EXPECT_EQ(logged.find(refused), logged.rfind(refused));
}

TEST_F(ReceiverClientCertificateTest, ARevokedCertificateIsClosedAtTheReloadAndRefusedAfter) {
  const Issued kept = agents_.issue("acc456");
  const Issued revoked = agents_.issue("acc456");
  testing::LogCapture log;
  start();
  const std::uint16_t port = receiver_->port();
  TestAgent keptAgent = agent(&kept);
  TestAgent revokedAgent = agent(&revoked);
  ASSERT_EQ(keptAgent.open(port).status, 101);
  ASSERT_EQ(revokedAgent.open(port).status, 101);
  revokedAgent.send(reportOf("acc456", "i-revoked"));
  keptAgent.send(reportOf("acc456", "i-kept"));
  ASSERT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 2; }));

  agents_.revoke(revoked);
  receiver_->reload();
  EXPECT_EQ(revokedAgent.closeCode(), 1008);
  EXPECT_TRUE(log.waitFor(": closed: client certificate: certificate revoked", 10s)) << log.text();
  EXPECT_TRUE(
      log.waitFor("reloaded -cert, -key, -client-ca and -crl: 1 client CA, 1 certificate "
                  "revoked",
                  10s))
      << log.text();
  keptAgent.send(reportOf("acc456", "i-kept"));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 3; }));

  TestAgent again = agent(&revoked);
  EXPECT_NE(again.open(port).status, 101);
  EXPECT_TRUE(log.waitFor("(client certificate: certificate revoked)", 10s)) << log.text();
}

// An operator's own PKI: a root, an intermediate that issues the agents' certificates, a CRL of
// each. The root revoking the intermediate revokes every certificate the intermediate issued, on
// the connections open across the reload and on new ones.
TEST_F(ReceiverClientCertificateTest, ARevokedIntermediateCARevokesTheCertificatesItIssued) {
  const testing::IntermediatePKI pki(directory_.path() + "/pki");
  const testing::IntermediatePKI::Agent issued = pki.issue("acc456");
  const Issued asIssued{issued.chain, issued.key, ""};
  testing::LogCapture log;
  ReceiverOptions options;
  options.clientCAFile = pki.casFile();
  options.crlFile = pki.crlsFile();
  start(options);
  const std::uint16_t port = receiver_->port();
  TestAgent open = agent(&asIssued);
  ASSERT_EQ(open.open(port).status, 101);
  open.send(reportOf("acc456"));
  ASSERT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));

  pki.revokeIntermediate();
  receiver_->reload();
  EXPECT_EQ(open.closeCode(), 1008);
  EXPECT_TRUE(log.waitFor(": closed: client certificate: certificate revoked", 10s)) << log.text();
  TestAgent again = agent(&asIssued);
  EXPECT_NE(again.open(port).status, 101);
  EXPECT_TRUE(log.waitFor("(client certificate: certificate revoked)", 10s)) << log.text();
}

// Each connection used to keep the trust set it was accepted with, CRL and all: a reload left one
// more copy for as long as an agent stayed. The heap in use after reloads with agents connected
// throughout grows by less than one copy of the CRL (the one in force replaces the one before).
TEST_F(ReceiverClientCertificateTest, AReloadLeavesNoCopyOfTheCRLBehind) {
  {
    std::ofstream index(directory_.path() + "/agents-ca/index.txt");
    for (int i = 0; i < 20000; ++i) {
      index << "R\t301001010000Z\t270101000000Z\t" << std::hex << std::uppercase << 0x100000 + i
            << "\tunknown\t/CN=acc" << std::dec << i << "\n";
    }
  }
  testing::runToEnd(
      {NIMBREL_TEST_DATA_DIR "/../scripts/nimbrel-ca", "crl", directory_.path() + "/agents-ca"});
  const auto inUse = [] { return mallinfo2().uordblks; };
  const std::size_t before = inUse();
  std::optional<LoadedClientTrust> copy(
      loadClientTrust(agents_.caFile(), agents_.crlFile(), std::chrono::system_clock::now())
          .value());
  const std::size_t oneCopy = inUse() - before;
  copy.reset();
  // The sanitizers' allocators do not report through mallinfo.
  if (oneCopy < 1000000) GTEST_SKIP() << "the heap in use is not measured here";

  const Issued issued = agents_.issue("acc456");
  start();
  // An agent accepted under each trust set, all of them connected throughout.
  std::vector<std::unique_ptr<TestAgent>> agents;
  const auto connectOne = [&] {
    agents.push_back(std::make_unique<TestAgent>(server_.caFile, &issued));
    return agents.back()->open(receiver_->port()).status;
  };
  ASSERT_EQ(connectOne(), 101);
  receiver_->reload();
  ASSERT_EQ(connectOne(), 101);
  const std::size_t settled = inUse();
  for (int reload = 0; reload < 8; ++reload) {
    receiver_->reload();
    ASSERT_EQ(connectOne(), 101);
  }
  EXPECT_LT(inUse(), settled + oneCopy) << "one copy of the CRL: " << oneCopy << " bytes";
}

TEST_F(ReceiverClientCertificateTest, AFailedReloadKeepsWhatWasLoadedBefore) {
  const Issued issued = agents_.issue("acc456");
  testing::LogCapture log;
  start();
  TestAgent open = agent(&issued);
  ASSERT_EQ(open.open(receiver_->port()).status, 101);
  // A CRL half written, and then none at all: neither is taken, nothing is closed.
  const std::string crl = agents_.crlFile();
  std::string text;
  {
    std::ifstream in(crl);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const struct {
    std::string contents;
    std::string logged;
  } cases[] = {
      {text.substr(0, text.size() / 2), "-crl " + crl + ": holds no PEM CRL"},
      {"", "-crl " + crl + ": holds no PEM CRL"},
  };
  for (const auto& c : cases) {
    std::ofstream(crl) << c.contents;
    receiver_->reload();
    EXPECT_TRUE(log.waitFor(
        "reloading -cert, -key, -client-ca and -crl: " + c.logged + "; the ones loaded before stay",
        10s))
        << log.text();
  }
  std::filesystem::remove(crl);
  receiver_->reload();
  EXPECT_TRUE(log.waitFor("-crl " + crl + ": no such file or directory; the ones", 10s));
  open.send(reportOf("acc456"));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  TestAgent another = agent(&issued);
  EXPECT_EQ(another.open(receiver_->port()).status, 101);
}

TEST_F(ReceiverClientCertificateTest, TheServerCertificateRotatesAtTheReload) {
  const Issued issued = agents_.issue("acc456");
  start();
  TestAgent before = agent(&issued);
  ASSERT_EQ(before.open(receiver_->port()).status, 101);
  const std::string first = before.serverSerial();
  // A new certificate of the same CA for the same names, written over the old files.
  testing::TemporaryDirectory fresh;
  const testing::TestCertificates renewed = testing::createTestCertificates(fresh.path());
  std::filesystem::copy_file(renewed.certificateFile, server_.certificateFile,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed.keyFile, server_.keyFile,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed.caFile, server_.caFile,
                             std::filesystem::copy_options::overwrite_existing);
  receiver_->reload();
  TestAgent after = agent(&issued);
  ASSERT_EQ(after.open(receiver_->port()).status, 101);
  EXPECT_NE(after.serverSerial(), first);
  EXPECT_FALSE(after.serverSerial().empty());
  // The connection made before keeps going.
  before.send(reportOf("acc456"));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
}

TEST_F(ReceiverClientCertificateTest, AnAccountNoLongerListedIsClosedAtTheReload) {
  const Issued a = agents_.issue("acc-a");
  const Issued b = agents_.issue("acc-b");
  const std::string accounts = directory_.path() + "/accounts";
  std::ofstream(accounts) << "# the tenants\nacc-a\nacc-b\n";
  testing::LogCapture log;
  ReceiverOptions options;
  options.accountsFile = accounts;
  start(options);
  TestAgent agentA = agent(&a);
  TestAgent agentB = agent(&b);
  ASSERT_EQ(agentA.open(receiver_->port()).status, 101);
  ASSERT_EQ(agentB.open(receiver_->port()).status, 101);
  agentB.send(reportOf("acc-b", "i-b"));
  ASSERT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  std::ofstream(accounts) << "acc-a\n";
  receiver_->reload();
  EXPECT_EQ(agentB.closeCode(), 1008);
  EXPECT_TRUE(log.waitFor("reloaded the accounts from " + accounts + ": 1", 10s)) << log.text();
  EXPECT_TRUE(log.waitFor(": closed: account \"acc-b\" no longer allowed", 10s)) << log.text();
  agentA.send(reportOf("acc-a"));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 2; }));
}

// The page, the API, the metrics and /healthz ask for no certificate: a load balancer and a
// browser get them as before on the same address.
TEST_F(ReceiverClientCertificateTest, HealthzAndThePageNeedNoCertificate) {
  start();
  const std::string url = "https://localhost:" + std::to_string(receiver_->port());
  for (const char* path : {"/healthz", "/", "/metrics"}) {
    SCOPED_TRACE(path);
    const std::string said =
        testing::runToEnd({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                           "--cacert", server_.caFile, url + path});
    EXPECT_EQ(said, "200");
  }
}

// As the README has an operator do it: nimbrel-ca makes the CA and issues, the receiver takes the
// certificate, nimbrel-ca revokes it, SIGHUP, and the receiver refuses it.
TEST(ClientCertificateProcessTest, IssuedAcceptedRevokedAndRefusedAfterSighup) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates server = testing::createTestCertificates(directory.path());
  const AgentsCA agents(directory.path() + "/ca");
  const Issued issued = agents.issue("acc456", "30");
  const int port = testing::freeLoopbackPort();
  ChildProcess receiver({NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(port),
                         "-cert", server.certificateFile, "-key", server.keyFile, "-client-ca",
                         agents.caFile(), "-crl", agents.crlFile()});
  ASSERT_TRUE(receiver.waitForErrors("fleet page on", 10s)) << receiver.errors();
  {
    TestAgent agent(server.caFile, &issued);
    ASSERT_EQ(agent.open(static_cast<std::uint16_t>(port)).status, 101);
    agent.send(reportOf("acc456"));
    // Its report line says that it was taken before the revocation.
    ASSERT_TRUE(receiver.waitForOutput("acc456", 10s)) << receiver.errors();
    agents.revoke(issued);
    receiver.signal(SIGHUP);
    EXPECT_EQ(agent.closeCode(), 1008);
  }
  ASSERT_TRUE(receiver.waitForErrors("1 certificate revoked\n", 10s)) << receiver.errors();
  TestAgent again(server.caFile, &issued);
  EXPECT_NE(again.open(static_cast<std::uint16_t>(port)).status, 101);
  EXPECT_TRUE(receiver.waitForErrors("(client certificate: certificate revoked)", 10s))
      << receiver.errors();
  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(10s), 0);
}

}  // namespace
}  // namespace nimbrel::receiver
