// The agent and the receiver as an operator runs them with mutual TLS: the agents' CA made and its
// certificates issued and revoked by scripts/nimbrel-ca, the receiver started with -client-ca and
// -crl, each agent given its files in NIMBREL_CLIENT_CERT and NIMBREL_CLIENT_KEY. Both are the real
// programs; every agent waits out its real start-up delay, so the cases of a test run at once.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/agents_ca.h"
#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::AgentsCA;
using testing::ChildProcess;
using testing::IssuedCertificate;

class AgentReceiverMutualTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::freeLoopbackPort();
    receiver_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(port_), "-cert",
        server_.certificateFile, "-key", server_.keyFile, "-client-ca", agents_.caFile(), "-crl",
        agents_.crlFile()});
    ASSERT_TRUE(receiver_->waitForErrors("fleet page on", 10s)) << receiver_->errors();
  }

  // An agent reporting instance `instance` for `account`, presenting `issued` when given.
  std::unique_ptr<ChildProcess> agent(const std::string& instance, const std::string& account,
                                      const IssuedCertificate* issued) const {
    std::map<std::string, std::string> environment{{"SSL_CERT_FILE", server_.caFile}};
    if (issued) {
      environment["NIMBREL_CLIENT_CERT"] = issued->certificate;
      environment["NIMBREL_CLIENT_KEY"] = issued->key;
    }
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{
            NIMBREL_BINARY, "-url", "wss://localhost:" + std::to_string(port_) + "/ws", "-uid",
            "u1", "-aid", account, "-id", instance, "-type", "t3.micro", "-region", "eu-west-1"},
        environment);
  }

  testing::TemporaryDirectory directory_;
  testing::TestCertificates server_ = testing::createTestCertificates(directory_.path());
  AgentsCA agents_{directory_.path() + "/agents-ca"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> receiver_;
};

TEST_F(AgentReceiverMutualTLSTest, OnlyTheAccountsOwnCertificateWritesItsReports) {
  const AgentsCA another(directory_.path() + "/another-ca");
  const IssuedCertificate forA = agents_.issue("acc-a");
  const IssuedCertificate ofAnother = another.issue("acc-a");
  const IssuedCertificate expired = agents_.issueExpired("acc-a");
  struct Case {
    const char* instance;
    const char* account;
    const IssuedCertificate* issued;
  };
  const std::vector<Case> refused = {
      {"i-without", "acc-a", nullptr},        // the upgrade gets 403
      {"i-another-ca", "acc-a", &ofAnother},  // the handshake fails
      {"i-expired", "acc-a", &expired},       // refused by the agent before the dial
  };
  std::unique_ptr<ChildProcess> good = agent("i-good", "acc-a", &forA);
  std::unique_ptr<ChildProcess> otherAccount = agent("i-other-account", "acc-b", &forA);
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (const Case& c : refused) agents.push_back(agent(c.instance, c.account, c.issued));

  ASSERT_TRUE(receiver_->waitForOutput("i-good", 20s)) << receiver_->errors();
  EXPECT_TRUE(good->waitForErrors("上报状态: ID=i-good", 10s)) << good->errors();
  // The certificate names acc-a: its report for acc-b is refused and its connection closed.
  EXPECT_TRUE(receiver_->waitForErrors("report refused: account_mismatch", 20s))
      << receiver_->errors();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].instance);
    EXPECT_TRUE(agents[i]->waitForErrors("连接失败 (尝试 1/10): WebSocket连接失败: ", 20s))
        << agents[i]->errors();
  }
  EXPECT_TRUE(agents[2]->waitForErrors("expired", 1s)) << agents[2]->errors();
  for (const char* instance : {"i-without", "i-another-ca", "i-expired", "i-other-account"}) {
    EXPECT_EQ(receiver_->output().find(instance), std::string::npos) << instance;
  }
  receiver_->signal(SIGTERM);
  EXPECT_EQ(receiver_->wait(10s), 0);
}

TEST_F(AgentReceiverMutualTLSTest, ARevokedCertificatesConnectionIsClosedAtTheReload) {
  const IssuedCertificate kept = agents_.issue("acc-a");
  const IssuedCertificate revoked = agents_.issue("acc-a");
  std::unique_ptr<ChildProcess> staying = agent("i-kept", "acc-a", &kept);
  std::unique_ptr<ChildProcess> going = agent("i-revoked", "acc-a", &revoked);
  ASSERT_TRUE(receiver_->waitForOutput("i-kept", 20s)) << receiver_->errors();
  ASSERT_TRUE(receiver_->waitForOutput("i-revoked", 20s)) << receiver_->errors();

  agents_.revoke(revoked);
  receiver_->signal(SIGHUP);
  ASSERT_TRUE(receiver_->waitForErrors("1 certificate revoked\n", 10s)) << receiver_->errors();
  // One connection closed, its certificate named as the reason; the other one stays.
  EXPECT_TRUE(receiver_->waitForErrors("closed: client certificate: ", 10s)) << receiver_->errors();
  const std::string log = receiver_->errors();
  const std::size_t first = log.find("closed: client certificate: ");
  EXPECT_EQ(log.find("closed: client certificate: ", first + 1), std::string::npos) << log;
  receiver_->signal(SIGTERM);
  EXPECT_EQ(receiver_->wait(10s), 0);
}

// One CA for both ends, as the README sets a fleet up: the receiver's certificate from
// `nimbrel-ca server`, for a name and an address, trusted by the agents through SSL_CERT_FILE
// naming the CA. Each certificate serves its own end alone: the receiver's presented by an agent
// fails the receiver's check, an agent's presented by a receiver fails the agent's.
TEST(AgentReceiverOneCATest, EachEndsCertificateServesThatEndAlone) {
  const testing::TemporaryDirectory directory;
  const AgentsCA fleet(directory.path() + "/agents-ca");
  const IssuedCertificate receiverFiles = fleet.server({"localhost", "127.0.0.1"});
  const IssuedCertificate agentFiles = fleet.issue("acc-a");
  const auto receiver = [&](int port, const IssuedCertificate& serving) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(port), "-cert",
        serving.certificate, "-key", serving.key, "-client-ca", fleet.caFile(), "-crl",
        fleet.crlFile()});
  };
  const auto agent = [&](const std::string& url, const std::string& instance,
                         const IssuedCertificate& presenting) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{NIMBREL_BINARY, "-url", url, "-uid", "u1", "-aid", "acc-a", "-id",
                                 instance, "-type", "t3.micro", "-region", "eu-west-1"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", fleet.caFile()},
                                           {"NIMBREL_CLIENT_CERT", presenting.certificate},
                                           {"NIMBREL_CLIENT_KEY", presenting.key}});
  };
  const int port = testing::freeLoopbackPort();
  const int wrongPort = testing::freeLoopbackPort();
  const std::unique_ptr<ChildProcess> right = receiver(port, receiverFiles);
  const std::unique_ptr<ChildProcess> wrong = receiver(wrongPort, agentFiles);
  ASSERT_TRUE(right->waitForErrors("fleet page on", 10s)) << right->errors();
  ASSERT_TRUE(wrong->waitForErrors("fleet page on", 10s)) << wrong->errors();
  const std::string at = "wss://localhost:" + std::to_string(port) + "/ws";
  const std::unique_ptr<ChildProcess> byName = agent(at, "i-by-name", agentFiles);
  const std::unique_ptr<ChildProcess> byAddress =
      agent("wss://127.0.0.1:" + std::to_string(port) + "/ws", "i-by-address", agentFiles);
  const std::unique_ptr<ChildProcess> receiversAsClient =
      agent(at, "i-receivers-certificate", receiverFiles);
  const std::unique_ptr<ChildProcess> toAgentsAsServer = agent(
      "wss://localhost:" + std::to_string(wrongPort) + "/ws", "i-agents-as-server", agentFiles);

  EXPECT_TRUE(right->waitForOutput("i-by-name", 20s)) << right->errors();
  EXPECT_TRUE(right->waitForOutput("i-by-address", 20s)) << right->errors();
  // Refused for the certificate's purpose, in OpenSSL's words: the receiver's alert, the agent's
  // own check.
  EXPECT_TRUE(receiversAsClient->waitForErrors("unsupported certificate", 20s))
      << receiversAsClient->errors();
  EXPECT_TRUE(toAgentsAsServer->waitForErrors("unsuitable certificate purpose", 20s))
      << toAgentsAsServer->errors();
  EXPECT_EQ(right->output().find("i-receivers-certificate"), std::string::npos) << right->output();
  EXPECT_EQ(wrong->output().find("i-agents-as-server"), std::string::npos) << wrong->output();
}

}  // namespace
}  // namespace nimbrel
