// The client certificate: how its two files are loaded and refused, and how a wss dial presents it
// to a server that asks for one (our fake, requiring and verifying it as a fleet's server would).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client_credential_warning.h"
#include "base/system_file.h"
#include "net/tls/client_credential.h"
#include "net/websocket/websocket_client.h"
#include "support/client_certificates.h"
#include "support/fake_websocket_server.h"
#include "support/outside_world.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientCertificateAuthority;
using testing::ClientCertificateFiles;
using testing::environmentOf;
using testing::FakeWebSocketServer;
using ::testing::HasSubstr;

// Reads the whole file in one go through its stream buffer. A file that can't be opened, or is
// empty, comes back as an empty string rather than a failure, so a caller that loops over the
// result would then check nothing.
std::string contentsOf(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// One CA and its certificates for the whole suite: the openssl command takes a while.
class ClientCertificateTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of a suite, and the dial fixture below
  // inherits it, so that suite builds its own directory, CA and certificates in the same static
  // members after this suite has torn its set down.
  static void SetUpTestSuite() {
    directory_ = new testing::TemporaryDirectory();
    authority_ = new ClientCertificateAuthority(directory_->path());
    agent1_ = authority_->issue("agent-1");
    agent2_ = authority_->issue("agent-2");
    // Issued with the extra flag so that the fleet's server does not recognise its issuer: the
    // dials below expect unknown_ca for it.
    stranger_ = authority_->issue("stranger", true);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the authority was built on the directory's path, so it goes
    // first.
    delete authority_;
    delete directory_;
  }
  // Valid between suite set-up and tear-down, while the directory exists. The tests of a suite
  // share that directory, so each one picks leaf names of its own.
  static std::string path(const std::string& leaf) { return directory_->path() + "/" + leaf; }

  static testing::TemporaryDirectory* directory_;
  static ClientCertificateAuthority* authority_;
  static ClientCertificateFiles agent1_, agent2_, stranger_;
};
testing::TemporaryDirectory* ClientCertificateTest::directory_ = nullptr;
ClientCertificateAuthority* ClientCertificateTest::authority_ = nullptr;
ClientCertificateFiles ClientCertificateTest::agent1_, ClientCertificateTest::agent2_,
    ClientCertificateTest::stranger_;

TEST_F(ClientCertificateTest, NeitherVariableMeansNoCertificate) {
  // Having no certificate is a success that holds an empty optional. An error is kept for a
  // configuration that was given but can't be used.
  const auto loaded = loadClientCredential(environmentOf({}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_FALSE(loaded.value().has_value());
}

TEST_F(ClientCertificateTest, LoadsTheCertificateItsChainAndKey) {
  const std::string chain = path("agent-1-chain.pem");
  // The agent's own certificate comes first and the CA after it. The temporary stream closes at
  // the end of this statement, so the file is complete before it is loaded.
  std::ofstream(chain) << contentsOf(agent1_.certificate) << contentsOf(authority_->caFile());
  const auto loaded = loadClientCredential(
      environmentOf({{"NIMBREL_CLIENT_CERT", chain}, {"NIMBREL_CLIENT_KEY", agent1_.key}}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded.value().has_value());
  const ClientCredential& credential = *loaded.value();
  EXPECT_EQ(credential.facts.subject, "CN=agent-1,O=Nimbrel Test");
  EXPECT_EQ(credential.facts.commonName, "agent-1");
  EXPECT_EQ(credential.facts.issuer, "CN=Nimbrel Fleet CA");
  // The file holds two certificates. The first supplies the facts checked above and is not counted
  // here, which leaves the CA as the one entry.
  EXPECT_EQ(credential.chain.size(), 1u);
  // The certificate lasts 48 hours from its issue. The hour of slack absorbs the time spent since
  // then and the rounding of its dates to whole seconds.
  const auto left = credential.facts.notAfter - std::chrono::system_clock::now();
  EXPECT_GT(left, 47h);
  EXPECT_LE(left, 48h);
}

// Every refusal names the file (or the variable) and never shows what the key file holds.
TEST_F(ClientCertificateTest, RefusalsNameTheFileAndNeverTheKey) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The loader has to refuse it by its file type, or this test would hang.
  const std::string fifo = path("key.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string encrypted = authority_->encryptedKey(agent1_);
  const std::string missing = path("missing.pem");
  // 72 hours ahead is past the 48-hour life of the certificate, so the loader sees it as expired
  // by about a day without the test waiting.
  const auto later = std::chrono::system_clock::now() + 72h;
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string expected;
    // The clock handed to the loader. The cases leave it at the present, except the last, which
    // sets it ahead.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  };
  // An empty string stands for the unset half of the pair: the variable is still passed, and the
  // loader must treat its empty value as not set. The texts are matched as substrings, so the last
  // one can stop before the expiry time, which differs on each run.
  const std::vector<Case> cases = {
      {"certificate without key", agent1_.certificate, "",
       "NIMBREL_CLIENT_CERT is set but NIMBREL_CLIENT_KEY is not: set both, or neither"},
      {"key without certificate", "", agent1_.key,
       "NIMBREL_CLIENT_KEY is set but NIMBREL_CLIENT_CERT is not: set both, or neither"},
      {"missing certificate", missing, agent1_.key,
       "client certificate " + missing + ": cannot read it: No such file or directory"},
      {"missing key", agent1_.certificate, missing,
       "client key " + missing + ": cannot read it: No such file or directory"},
      {"key that is a FIFO", agent1_.certificate, fifo,
       "client key " + fifo + ": cannot read it: a FIFO, not a regular file"},
      {"key that is a folder", agent1_.certificate, directory_->path(),
       "client key " + directory_->path() + ": cannot read it: a folder, not a regular file"},
      {"certificate file holding a key", agent1_.key, agent1_.key,
       "client certificate " + agent1_.key + ": no PEM certificate in it"},
      {"key file holding a certificate", agent1_.certificate, agent1_.certificate,
       "client key " + agent1_.certificate + ": no PEM private key in it"},
      {"key of another certificate", agent1_.certificate, agent2_.key,
       "client key " + agent2_.key + " does not match the client certificate " +
           agent1_.certificate},
      {"encrypted key", agent1_.certificate, encrypted,
       "client key " + encrypted + " is encrypted: the agent needs the key without a passphrase"},
      {"expired certificate", agent1_.certificate, agent1_.key,
       "client certificate " + agent1_.certificate + " expired at ", later},
  };
  const std::string keyText = contentsOf(agent1_.key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = loadClientCredential(
        environmentOf({{"NIMBREL_CLIENT_CERT", c.certificate}, {"NIMBREL_CLIENT_KEY", c.key}}),
        c.now);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message, HasSubstr(c.expected));
    // Catches the PEM header and footer of whichever key file the case uses. The match is
    // case-sensitive, so the loader's own words "no PEM private key in it" pass.
    EXPECT_THAT(loaded.error().message, ::testing::Not(HasSubstr("PRIVATE KEY")));
    std::istringstream lines(keyText);
    // Checks line by line, so a message that leaked a single line of agent-1's key would fail too.
    // The key must have no blank line, since an empty string is found in every message; getline
    // gives no extra empty line for the final newline.
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(loaded.error().message, ::testing::Not(HasSubstr(line)));
    }
  }
}

TEST_F(ClientCertificateTest, KeyReadableByGroupOrOthersIsSeen) {
  const std::string key = path("loose.key");
  // Works on a copy, because the other tests share the original key and its mode.
  std::filesystem::copy_file(agent1_.key, key);
  for (const auto& [mode, loose] : std::vector<std::pair<mode_t, bool>>{
           {0600, false}, {0400, false}, {0640, true}, {0604, true}}) {
    // The trace prints the mode in decimal: 0640 shows as 416 and 0604 as 388.
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    EXPECT_EQ(readableByOthers(key), loose);
  }
}

// A key that systemd handed over as a credential is the service's alone, whatever its mode; the
// same key elsewhere gets the warning.
TEST_F(ClientCertificateTest, KeyReadableByTheGroupWarnsUnlessSystemdHandedItOver) {
  const std::string credentials = path("credentials");
  std::filesystem::create_directory(credentials);
  const std::string key = credentials + "/client.key";
  std::filesystem::copy_file(agent1_.key, key);
  // 0440 includes the group's read bit, so the mode alone would bring the warning. What decides
  // between the calls below is whether the key lies in the credentials directory.
  ASSERT_EQ(chmod(key.c_str(), 0440), 0);
  const auto warning = [&](const std::string& credentialsDirectory) {
    return clientCredentialWarning(
        "wss://fleet.example:8443/ws",
        environmentOf({{"NIMBREL_CLIENT_CERT", agent1_.certificate},
                       {"NIMBREL_CLIENT_KEY", key},
                       {"CREDENTIALS_DIRECTORY", credentialsDirectory}}));
  };
  EXPECT_EQ(warning(credentials), std::nullopt);
  // An empty directory variable must not count as holding the key.
  EXPECT_THAT(warning(""), ::testing::Optional(HasSubstr("can be read by its group or others")));
  EXPECT_THAT(warning(path("elsewhere")),
              ::testing::Optional(HasSubstr("can be read by its group or others")));
}

TEST_F(ClientCertificateTest, SecretReadStopsAtItsBuffer) {
  const std::string file = path("twelve");
  std::ofstream(file) << "0123456789ab";
  // Exactly as long as the file: 12 bytes fit in 12, with no room needed for a terminator. The
  // result is the number of bytes read, which is why the string is built from pointer and length.
  std::array<char, 12> exact{};
  const auto read = readSystemFileInto(file, exact);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(std::string(exact.data(), read.value()), "0123456789ab");
  // One byte short: the read is refused as too large instead of returning the first 11 bytes, as a
  // truncated secret would be mistaken for a whole one.
  std::array<char, 11> small{};
  const auto refused = readSystemFileInto(file, small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kTooLarge);
}

// ---- Dials of a server that requires a client certificate from the fleet's CA.

struct Dialled {
  Result<std::unique_ptr<WebSocketConnection>> connection;
  DialTrace trace;
};

class ClientCertificateDialTest : public ClientCertificateTest {
 protected:
  // Passing the CA file is what makes the server ask for a certificate; the last server but one
  // below passes an empty path and asks for none. The tests set verifyTime to move the server's
  // clock and maxVersion to hold it to TLS 1.2, and leave them at 0 otherwise.
  FakeWebSocketServer::Tls requiring(std::time_t verifyTime = 0, int maxVersion = 0) const {
    return {authority_->serverCertificate(), authority_->serverKey(), authority_->caFile(),
            verifyTime, maxVersion};
  }
  static Dialled dial(const FakeWebSocketServer& server,
                      const std::optional<ClientCertificateFiles>& presented) {
    // Makes the client trust the fake server's certificate, which the test CA issued.
    std::map<std::string, std::string> variables{{"SSL_CERT_FILE", authority_->caFile()}};
    // With nothing presented both variables stay unset, which loads as no certificate rather than
    // as an error.
    if (presented) {
      variables["NIMBREL_CLIENT_CERT"] = presented->certificate;
      variables["NIMBREL_CLIENT_KEY"] = presented->key;
    }
    WebSocketDialLimits limits;
    limits.handshakeTimeout = 10s;
    // A Result needs a value or an error from the start, so this placeholder stands until the
    // dial's outcome replaces it.
    Dialled dialled{Error{"not dialled", ErrorKind::kOther}, {}};
    dialled.connection =
        dialWebSocket(parseURL(server.url()).value(), limits,
                      testing::outsideWorldWith(environmentOf(variables)), nullptr, &dialled.trace);
    return dialled;
  }
};

TEST_F(ClientCertificateDialTest, PresentedCertificateIsAcceptedAndRotatesWithItsFiles) {
  FakeWebSocketServer server(FakeWebSocketServer::Behaviour::kAccept, requiring());
  // Private copies under fixed names, so that the files can be replaced without touching the
  // shared ones.
  const ClientCertificateFiles files{path("rotating.pem"), path("rotating.key")};
  std::filesystem::copy_file(agent1_.certificate, files.certificate);
  std::filesystem::copy_file(agent1_.key, files.key);
  Dialled first = dial(server, files);
  ASSERT_TRUE(first.connection.ok()) << first.connection.error().message;
  EXPECT_TRUE(first.trace.clientCertificateRequested);
  EXPECT_EQ(first.trace.acceptedIssuers, "CN=Nimbrel Fleet CA");
  EXPECT_EQ(first.trace.serverAlert, "");
  // A message that arrives shows the connection works beyond the handshake, which matters because
  // under TLS 1.3 a refusal can reach the client after its side has finished.
  ASSERT_TRUE(first.connection.value()->writeText("{}").ok());
  EXPECT_EQ(server.waitForMessage(5s), "{}");
  first.connection.value()->close();

  // Replaced in place, as a renewal does: the next dial presents the new one, no restart.
  std::filesystem::copy_file(agent2_.certificate, files.certificate,
                             std::filesystem::copy_options::overwrite_existing);
  // Between these two copies the new certificate sits beside the old key, a pair the loader
  // refuses as not matching. The next dial therefore waits until both are replaced.
  std::filesystem::copy_file(agent2_.key, files.key,
                             std::filesystem::copy_options::overwrite_existing);
  Dialled second = dial(server, files);
  ASSERT_TRUE(second.connection.ok()) << second.connection.error().message;
  second.connection.value()->close();
  // Lets the server finish with the second connection before its list is compared; the list holds
  // one subject per connection, in dialling order.
  ASSERT_TRUE(server.waitForServerClose(5s));
  EXPECT_THAT(server.clientCertificates(),
              ::testing::ElementsAre("CN=agent-1,O=Nimbrel Test", "CN=agent-2,O=Nimbrel Test"));
}

// The server's refusals, each with the alert it sends: with TLS 1.3 the client hears it on its
// first read (the upgrade answer), with TLS 1.2 during the handshake.
TEST_F(ClientCertificateDialTest, RefusalsCarryTheServersAlert) {
  // Moves the server's clock alone, past the 48-hour life. The client still uses the present time,
  // so its own expiry check passes and the refusal comes from the server.
  const std::time_t afterExpiry =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 72h);
  struct Case {
    const char* name;
    std::optional<ClientCertificateFiles> presented;
    std::time_t verifyTime;
    int maxVersion;
    std::string alert;
  };
  // The same missing certificate gives two alerts, because certificate_required exists only from
  // TLS 1.3 on; TLS 1.2 reports it as handshake_failure.
  const std::vector<Case> cases = {
      {"none presented", std::nullopt, 0, 0, "certificate_required"},
      {"none presented, TLS 1.2", std::nullopt, 0, TLS1_2_VERSION, "handshake_failure"},
      {"unknown CA", stranger_, 0, 0, "unknown_ca"},
      {"unknown CA, TLS 1.2", stranger_, 0, TLS1_2_VERSION, "unknown_ca"},
      {"expired to the server", agent1_, afterExpiry, 0, "certificate_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the list checked at the end can't hold entries from an
    // earlier one.
    FakeWebSocketServer server(FakeWebSocketServer::Behaviour::kAccept,
                               requiring(c.verifyTime, c.maxVersion));
    Dialled dialled = dial(server, c.presented);
    ASSERT_FALSE(dialled.connection.ok());
    EXPECT_TRUE(dialled.trace.clientCertificateRequested);
    EXPECT_EQ(dialled.trace.serverAlert, c.alert);
    // In TLS 1.3 the client sends its certificate and finishes its side without waiting for the
    // verdict, so it is already at the upgrade when the alert arrives. In TLS 1.2 it still awaits
    // the server's last handshake message.
    EXPECT_EQ(dialled.trace.reached,
              c.maxVersion == TLS1_2_VERSION ? DialPhase::kTLS : DialPhase::kUpgrade);
    EXPECT_TRUE(server.clientCertificates().empty());
  }
}

TEST_F(ClientCertificateDialTest, ServerThatAsksForNoneSeesNone) {
  FakeWebSocketServer server(
      FakeWebSocketServer::Behaviour::kAccept,
      FakeWebSocketServer::Tls{authority_->serverCertificate(), authority_->serverKey(), "", 0, 0});
  Dialled dialled = dial(server, agent1_);
  ASSERT_TRUE(dialled.connection.ok()) << dialled.connection.error().message;
  EXPECT_FALSE(dialled.trace.clientCertificateRequested);
  dialled.connection.value()->close();
  ASSERT_TRUE(server.waitForServerClose(5s));
  // One entry with an empty subject: a connection was accepted without a certificate. A refused
  // handshake, as in the test above, leaves no entry at all.
  EXPECT_THAT(server.clientCertificates(), ::testing::ElementsAre(""));
}

TEST_F(ClientCertificateDialTest, UnusableFilesFailTheDialBeforeAnyConnection) {
  FakeWebSocketServer server(FakeWebSocketServer::Behaviour::kAccept, requiring());
  // Each file is sound by itself, but the key belongs to the other agent, so the pair fails when
  // it is loaded.
  Dialled dialled = dial(server, ClientCertificateFiles{agent1_.certificate, agent2_.key});
  ASSERT_FALSE(dialled.connection.ok());
  EXPECT_THAT(dialled.connection.error().message, HasSubstr("does not match"));
  // The failure is booked under the TLS phase although no handshake began; tlsStarted is what
  // tells the two apart.
  EXPECT_EQ(dialled.trace.reached, DialPhase::kTLS);
  EXPECT_FALSE(dialled.trace.tlsStarted);
  // The server is up and listening, so its silence shows that the client stopped first. Proving
  // this costs the full 100 ms on each run.
  EXPECT_FALSE(server.waitForRequest(100ms).has_value());
}

}  // namespace
}  // namespace nimbrel
