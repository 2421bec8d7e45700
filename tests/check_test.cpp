// nimbrel-check against loopback fakes: the steps' outcomes, the exit status, and that nothing
// reaches the server without -send.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "agent/agent_settings.h"
#include "agent/machine_settings.h"
#include "agent/report_connection.h"
#include "base/timestamp.h"
#include "check_report.h"
#include "error_gloss.h"
#include "metadata/collect_metadata.h"
#include "metadata/digitalocean_metadata_service.h"
#include "metadata/linode_metadata_service.h"
#include "receiver/receiver.h"
#include "run_check.h"
#include "support/agents_ca.h"
#include "support/child_process.h"
#include "support/client_certificates.h"
#include "support/fake_metadata_server.h"
#include "support/fake_websocket_server.h"
#include "support/one_answer_proxy.h"
#include "support/receiver_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetadataServer;
using testing::FakeResponse;
using testing::FakeWebSocketServer;

// A status of -1 means that checkMain has not returned yet. The outcomes stay empty for a run
// without -json, since they are picked out of that document.
struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> outcomes;  // step -> outcome, read from the -json document

  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// Read with plain searches: a document can hold megabytes of a value.
std::map<std::string, std::string> outcomesOf(const std::string& json) {
  // The second pattern begins with the quote that closes the step's name, so a step counts only
  // when its outcome follows directly: "step":"server","outcome":"ok" gives server -> ok. Quotes
  // inside a JSON value are escaped, so a value that quotes these keys does not match.
  static constexpr std::string_view kStep = R"("step":")";
  static constexpr std::string_view kOutcome = R"(","outcome":")";
  std::map<std::string, std::string> outcomes;
  // Each search resumes behind the outcome just read, so the text is walked once. A step seen
  // twice keeps its last outcome.
  for (std::size_t at = json.find(kStep); at != std::string::npos; at = json.find(kStep, at)) {
    const std::size_t name = at + kStep.size();
    const std::size_t nameEnd = json.find(kOutcome, name);
    // A document cut off in the middle of a step ends the reading; the steps found so far are
    // still returned.
    if (nameEnd == std::string::npos) break;
    const std::size_t outcome = nameEnd + kOutcome.size();
    const std::size_t outcomeEnd = json.find('"', outcome);
    if (outcomeEnd == std::string::npos) break;
    outcomes[json.substr(name, nameEnd - name)] = json.substr(outcome, outcomeEnd - outcome);
    at = outcomeEnd;
  }
  return outcomes;
}

// Runs the check inside the test process with its two streams caught in memory. The program name
// goes in first because checkMain gets its arguments as main would, with the options starting at
// the second place.
CheckRun runCheckTool(std::vector<std::string> args, const AgentSettings& settings) {
  args.insert(args.begin(), "nimbrel-check");
  char* outBuffer = nullptr;
  char* errBuffer = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  std::FILE* out = open_memstream(&outBuffer, &outSize);
  std::FILE* err = open_memstream(&errBuffer, &errSize);
  CheckRun run;
  run.status = check::checkMain(args, settings, out, err, false);
  // open_memstream settles the buffer pointer and the size only at a flush or close, so both
  // streams are closed before their text is copied. The buffers then belong to the caller, hence
  // the two calls of free.
  std::fclose(out);
  std::fclose(err);
  run.out.assign(outBuffer, outSize);
  run.err.assign(errBuffer, errSize);
  std::free(outBuffer);
  std::free(errBuffer);
  run.outcomes = outcomesOf(run.out);
  return run;
}

// The agent's settings and real outside world, but the environment and the metadata address.
AgentSettings settingsFor(const std::string& metadataAddress,
                          std::map<std::string, std::string> environment = {}) {
  // The map stands in for the whole environment: a proxy or certificate variable set on the
  // machine that runs the tests does not reach the check unless the case names it.
  AgentSettings settings = machineAgentSettings(testing::environmentOf(std::move(environment)));
  settings.metadata.baseAddress = metadataAddress;
  return settings;
}

// The directory path at the top is what the provider probe asks for; the others are the token and
// the four values. The token's answer is left to the caller, so that a test can delay it while the
// GETs are answered normally.
void scriptAWS(FakeMetadataServer& fake, FakeResponse token) {
  fake.script("/latest/meta-data/", FakeResponse(200, "instance-id\n"));
  fake.script("/latest/api/token", std::move(token));
  fake.script("/latest/meta-data/instance-id", FakeResponse(200, "i-0abc"));
  fake.script("/latest/meta-data/instance-type", FakeResponse(200, "t3.micro"));
  fake.script("/latest/meta-data/placement/region", FakeResponse(200, "eu-west-1"));
  fake.script("/latest/meta-data/public-ipv4", FakeResponse(200, "203.0.113.5"));
}

// Compared as a whole map, so it also pins which steps exist: a run without a client certificate
// must not show a "client" step.
const std::map<std::string, std::string> kAllOK = {
    {"build", "ok"},    {"options", "ok"}, {"proxy", "ok"},  {"provider", "ok"},
    {"metadata", "ok"}, {"server", "ok"},  {"report", "ok"},
};

TEST(CheckTool, HealthyAWSMachineReportsAndSendsNothingWithoutSend) {
  FakeMetadataServer fake;
  scriptAWS(fake, FakeResponse(200, "token-1"));
  FakeWebSocketServer server;
  const CheckRun run = runCheckTool({"-json", "-url", server.url(), "-uid", "u1", "-aid", "a1"},
                                    settingsFor(fake.baseAddress()));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.outcomes, kAllOK) << run.out;
  EXPECT_TRUE(run.has(R"("verdict":"reports")"));
  EXPECT_TRUE(run.has(R"("token":"granted")")) << run.out;
  EXPECT_TRUE(run.has(R"("instance_id":"i-0abc  from the service")")) << run.out;
  EXPECT_TRUE(run.has(R"("probe_aws":"GET /latest/meta-data/ -\u003e 200)")) << run.out;
  EXPECT_TRUE(run.has(R"("report":{"instance_id":"i-0abc","instance_type":"t3.micro")"));
  EXPECT_TRUE(run.has(R"("sent":false)"));
  // The upgrade was accepted, then the connection closed without a single frame.
  const std::optional<std::string> afterHead = server.waitForClientClose(10s);
  // No value means that the close was not seen within 10 s; an empty string means that it was seen
  // and no byte came after the upgrade request.
  ASSERT_TRUE(afterHead);
  EXPECT_EQ(*afterHead, "");
  // One token for the whole collection, as the agent asks.
  const std::vector<std::string> lines = fake.requestLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PUT /latest/api/token"), 1);
}

TEST(CheckTool, SendWritesTheOneReportItShows) {
  FakeMetadataServer fake;
  scriptAWS(fake, FakeResponse(200, "token-1"));
  FakeWebSocketServer server;
  AgentSettings settings = settingsFor(fake.baseAddress());
  // A fixed time makes the stamps predictable. The expected text is still built with
  // formatRFC3339Local, because it depends on the time zone of the machine; {0} puts the same
  // stamp in both fields.
  const SystemTime fixed = std::chrono::system_clock::from_time_t(1700000000);
  settings.clock = [fixed] { return fixed; };
  const CheckRun run = runCheckTool(
      {"-json", "-send", "-url", server.url(), "-uid", "u1", "-aid", "a1", "-provider", "aws"},
      settings);
  EXPECT_EQ(run.status, 0) << run.out;
  // The report's time stamps come from the clock it is given.
  EXPECT_TRUE(
      run.has(fmt::format(R"("launch_time":"{0}","report_time":"{0}")", formatRFC3339Local(fixed))))
      << run.out;
  EXPECT_EQ(run.outcomes.at("provider"), "skip");  // named: the agent does not probe
  EXPECT_TRUE(run.has(R"("sent":true)"));
  const std::optional<std::string> message = server.waitForMessage(10s);
  ASSERT_TRUE(message);
  // The received message must stand in the document byte for byte, followed by the comma before
  // the next key. A report built a second time for display could differ from the one sent.
  EXPECT_TRUE(run.has(R"("report":)" + *message + ",")) << *message;
  // With the provider named, the first request is already the token PUT: no probe of the metadata
  // directory came before it.
  EXPECT_EQ(fake.requestLines().front(), "PUT /latest/api/token");
}

// A container behind the default hop limit of 1: the answer to the token PUT never arrives, while
// the GETs are answered without a token.
TEST(CheckTool, TokenTimeOutWithAnsweredGetsGivesTheHopLimitHint) {
  FakeMetadataServer fake;
  // The answer is held back for 60 s against a -timeout of 0.2 s, so the PUT runs out while the
  // GETs on the same fake are answered at once.
  scriptAWS(fake, FakeResponse(200, "lost").delayed(60s));
  FakeWebSocketServer server;
  const CheckRun run =
      runCheckTool({"-json", "-timeout", "0.2", "-url", server.url(), "-uid", "u1", "-aid", "a1"},
                   settingsFor(fake.baseAddress()));
  // A warning does not change the exit status; only the hint and the "warn" outcome tell the
  // operator about the lost token.
  EXPECT_EQ(run.status, 0) << run.out;  // the values still come, without a token
  EXPECT_EQ(run.outcomes.at("metadata"), "warn") << run.out;
  EXPECT_TRUE(run.has(R"("token":"timed out")")) << run.out;
  EXPECT_TRUE(run.has("hop limit")) << run.out;
  EXPECT_TRUE(run.has(R"("instance_id":"i-0abc  from the service")")) << run.out;
}

TEST(CheckTool, MachinesWhereTheAgentStaysSilent) {
  FakeWebSocketServer server;
  // Nothing in this test listens on this port, so a dial to it is refused at once instead of
  // waiting for a time-out.
  const std::string deadPort = std::to_string(testing::freeLoopbackPort());
  const std::string nowhere = "127.0.0.1:" + deadPort;
  const std::vector<std::string> identity = {"-uid", "u1", "-aid", "a1"};
  // Lists only the outcomes that matter to the case; steps left out may read as they like. The
  // identity options and -json are added in the loop.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    AgentSettings settings;
    std::map<std::string, std::string> outcomes;  // the steps that must read so
    std::vector<std::string> shown;               // texts the document must hold
  };
  // The steps are judged one by one: without metadata the server is still dialled and reads "ok",
  // and only the report is skipped for want of values. In the last two cases -id, -type and
  // -region supply the values, so the dead metadata address does no harm and the server step alone
  // makes the verdict silent.
  const Case cases[] = {
      {"no metadata service",
       {"-url", server.url()},
       settingsFor(nowhere),
       {{"provider", "fail"}, {"metadata", "fail"}, {"server", "ok"}, {"report", "skip"}},
       {"无法检测云服务商，请通过-provider参数指定", R"("report":null)"}},
      // The real metadata address, but the proxy variable sends it to a loopback port.
      {"a proxy captures the metadata requests",
       {"-url", server.url()},
       settingsFor(std::string(kMetadataBaseAddress),
                   {{"HTTP_PROXY", "http://127.0.0.1:" + deadPort}}),
       {{"proxy", "warn"}, {"provider", "fail"}, {"metadata", "fail"}},
       {"NO_PROXY=169.254.169.254", "proxy connect"}},
      {"a server that refuses",
       {"-url", "ws://" + nowhere + "/ws", "-id", "i-1", "-type", "t", "-region", "r"},
       settingsFor(nowhere),
       {{"provider", "skip"}, {"metadata", "ok"}, {"server", "fail"}, {"report", "ok"}},
       {"failed at the TCP connection", "WebSocket连接失败: "}},
      // The attempt ends before its dial; the report it would send is still shown.
      {"a URL that does not parse",
       {"-url", "ws://%zz/ws", "-id", "i-1", "-type", "t", "-region", "r"},
       settingsFor(nowhere),
       {{"metadata", "ok"}, {"server", "fail"}, {"report", "ok"}},
       {"the URL does not parse", "解析WebSocket URL失败: ", R"("report":{"instance_id":"i-1")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), identity.begin(), identity.end());
    args.emplace_back("-json");
    const CheckRun run = runCheckTool(args, c.settings);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.has(R"("verdict":"silent")"));
    for (const auto& [step, outcome] : c.outcomes) {
      // A step that is missing from the document makes at() throw, which fails the test rather
      // than passing unnoticed.
      EXPECT_EQ(run.outcomes.at(step), outcome) << step << "\n" << run.out;
    }
    for (const std::string& text : c.shown) EXPECT_TRUE(run.has(text)) << text << "\n" << run.out;
  }
}

TEST(CheckTool, WssShowsTheCertificateAndTheTrustStore) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const int port = testing::freeLoopbackPort();
  auto peer = testing::startPrintServer("127.0.0.1", port, &tls);
  const std::string url = "wss://localhost:" + std::to_string(port) + "/ws";
  // The three values are given as options, so the metadata service is not needed and the server
  // step alone decides the exit status.
  const std::vector<std::string> args = {"-json", "-url", url,     "-uid", "u",       "-aid", "a",
                                         "-id",   "i",    "-type", "t",    "-region", "r"};
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());

  // The environment is empty, so the check falls back to the system store, which does not hold the
  // CA made a moment ago. The same arguments are used again below with SSL_CERT_FILE set, so the
  // trust store is the only difference between the two runs.
  const CheckRun untrusted = runCheckTool(args, settingsFor(nowhere));
  EXPECT_EQ(untrusted.status, 1) << untrusted.out;
  EXPECT_EQ(untrusted.outcomes.at("server"), "fail");
  // The closing parenthesis belongs to the raw string's end, not to the text: the needle stops
  // after "system store " and leaves the path open, since it differs between systems. The
  // SSL_CERT_FILE needle below is built the same way, with the CA's path added.
  EXPECT_TRUE(untrusted.has(R"("trust_store":"system store )")) << untrusted.out;
  // The peer's certificate and its issuer are shown even though the verification failed, so the
  // operator can see which CA is missing.
  EXPECT_TRUE(untrusted.has(R"("certificate":"CN=localhost","issuer":"CN=Nimbrel Test CA")"))
      << untrusted.out;
  EXPECT_TRUE(untrusted.has(R"("verification":"unable to get local issuer certificate")"));
  EXPECT_TRUE(untrusted.has("point SSL_CERT_FILE at the CA")) << untrusted.out;

  const CheckRun trusted =
      runCheckTool(args, settingsFor(nowhere, {{"SSL_CERT_FILE", tls.caFile}}));
  EXPECT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_EQ(trusted.outcomes.at("server"), "ok");
  EXPECT_TRUE(trusted.has(R"("trust_store":"SSL_CERT_FILE )" + tls.caFile)) << trusted.out;
  EXPECT_TRUE(trusted.has(R"("tls":"TLSv1.3")")) << trusted.out;
  EXPECT_TRUE(trusted.has(R"("compression":"none")"));
  // The peer prints what it receives after its first line, so an unchanged output shows that the
  // run without -send wrote no report.
  EXPECT_EQ(peer->output(), "listening\n");  // nothing was sent
}

// The client certificate as the check shows it, against a server that requires one from the
// fleet's CA: what it proves, whether the server asked and accepted it, and why it refused it.
TEST(CheckTool, ShowsTheClientCertificateAndTheServersVerdictOnIt) {
  testing::TemporaryDirectory directory;
  const testing::ClientCertificateAuthority authority(directory.path());
  const testing::ClientCertificateFiles agent = authority.issue("agent-7");
  // The flag has this certificate signed by a CA that the server does not know, which is what the
  // "unknown CA" case needs.
  const testing::ClientCertificateFiles stranger = authority.issue("stranger", true);
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  // The agent's certificate has one day left, so a server whose clock runs 72 hours ahead finds it
  // expired while the check, on the present time, does not. That is why the client step reads "ok"
  // and the server step "fail".
  const std::time_t afterExpiry =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 72h);
  // Separates what the check can judge from the files (clientOutcome) from what the server answers
  // (serverOutcome). An unknown CA passes the first and fails the second. A serverTime of 0 leaves
  // the server on the present time. The certificate_required alert exists only in TLS 1.3, where
  // the server's verdict on the client certificate comes after the client has finished its own
  // side of the handshake.
  const struct {
    const char* name;
    std::optional<testing::ClientCertificateFiles> presented;
    std::time_t serverTime;
    std::string clientOutcome;  // empty: no such step
    std::string serverOutcome;
    std::vector<std::string> shown;
  } cases[] = {
      {"none presented",
       std::nullopt,
       0,
       "",
       "fail",
       {R"("client_cert_asked":"yes, issued by CN=Nimbrel Fleet CA")",
        R"("client_cert":"none presented")", R"("server_alert":"certificate_required")",
        "failed at the TLS", "the server requires a client certificate: set NIMBREL_CLIENT_CERT"}},
      {"accepted",
       agent,
       0,
       "ok",
       "ok",
       {R"("subject":"CN=agent-7,O=Nimbrel Test","account":"agent-7","issuer":"CN=Nimbrel Fleet CA")",
        R"("days_left":"1")", R"("client_cert":"presented, accepted")"}},
      {"unknown CA",
       stranger,
       0,
       "ok",
       "fail",
       {R"("server_alert":"unknown_ca")", R"("client_cert":"presented, refused")",
        "the server does not trust the CA that issued the client certificate: it accepts "
        "certificates issued by CN=Nimbrel Fleet CA"}},
      {"expired to the server",
       agent,
       afterExpiry,
       "ok",
       "fail",
       {R"("server_alert":"certificate_expired")",
        "the server finds the client certificate expired: renew it"}},
  };
  // The first line of the key's body, taken as a marker: if the check ever printed the key file,
  // this line would turn up in the document. The PEM header would be a poor marker, being the same
  // for other keys.
  const std::string keyLine = [&] {
    std::ifstream key(agent.key);
    std::string line;
    std::getline(key, line);  // the PEM header
    std::getline(key, line);
    return line;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, because its clock is set when it is made. It asks for client
    // certificates from the authority that also signed its own, so SSL_CERT_FILE below names the
    // same CA.
    FakeWebSocketServer server(
        FakeWebSocketServer::Behaviour::kAccept,
        FakeWebSocketServer::Tls{authority.serverCertificate(), authority.serverKey(),
                                 authority.caFile(), c.serverTime, 0});
    std::map<std::string, std::string> environment{{"SSL_CERT_FILE", authority.caFile()}};
    // With nothing presented both variables stay unset, which is what makes the client step
    // disappear; setting them to empty strings would be a different case.
    if (c.presented) {
      environment["NIMBREL_CLIENT_CERT"] = c.presented->certificate;
      environment["NIMBREL_CLIENT_KEY"] = c.presented->key;
    }
    const CheckRun run = runCheckTool({"-json", "-url", server.url(), "-uid", "u", "-aid", "a",
                                       "-id", "i", "-type", "t", "-region", "r"},
                                      settingsFor(nowhere, environment));
    EXPECT_EQ(run.status, c.serverOutcome == "ok" ? 0 : 1) << run.out;
    // An absent step is turned into the empty string first, since at() would throw in the case
    // that expects no client step.
    EXPECT_EQ(run.outcomes.count("client") != 0 ? run.outcomes.at("client") : "", c.clientOutcome);
    EXPECT_EQ(run.outcomes.at("server"), c.serverOutcome) << run.out;
    for (const std::string& text : c.shown) EXPECT_TRUE(run.has(text)) << text << "\n" << run.out;
    EXPECT_FALSE(run.has(keyLine)) << run.out;
  }
}

// The real openssl s_server with the fleet's CA and its CRL: a revoked certificate is refused with
// certificate_revoked; a good one is taken, and the server's HTTP status page (it speaks no
// WebSocket) shows that the TLS went through with it.
TEST(CheckTool, RevokedClientCertificateAtARealServer) {
  testing::TemporaryDirectory directory;
  const testing::ClientCertificateAuthority authority(directory.path());
  const testing::ClientCertificateFiles good = authority.issue("agent-7");
  const testing::ClientCertificateFiles revoked = authority.issue("agent-9");
  // Has to come before the server starts: openssl is handed this list on its command line. Both
  // certificates come from the same CA, so revocation is the only thing that sets them apart.
  const std::string crl = authority.revoke(revoked);
  const int port = testing::freeLoopbackPort();
  // -Verify demands a client certificate, and -verify_return_error makes a failed verification end
  // the handshake, where s_server would otherwise carry on. -crl_check with -CRL consults the
  // list, and -www answers HTTP requests with a status page. The one server handles both cases in
  // turn.
  testing::ChildProcess server(
      {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       authority.serverCertificate(), "-key", authority.serverKey(), "-CAfile", authority.caFile(),
       "-Verify", "1", "-verify_return_error", "-crl_check", "-CRL", crl, "-www"});
  // s_server prints ACCEPT once it is listening; a dial before that would fail at the TCP
  // connection and hide the certificate's part.
  ASSERT_TRUE(server.waitForOutput("ACCEPT", 10s)) << server.errors();
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  const struct {
    const char* name;
    testing::ClientCertificateFiles presented;
    std::vector<std::string> shown;
  } cases[] = {
      {"revoked",
       revoked,
       {R"("server_alert":"certificate_revoked")", R"("client_cert":"presented, refused")",
        "the server has revoked the client certificate: have a new one issued"}},
      {"good",
       good,
       {R"("client_cert":"presented, accepted")", R"("upgrade":"200")",
        "the server answered 200 instead of 101"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run =
        runCheckTool({"-json", "-url", "wss://localhost:" + std::to_string(port) + "/ws", "-uid",
                      "u", "-aid", "a", "-id", "i", "-type", "t", "-region", "r"},
                     settingsFor(nowhere, {{"SSL_CERT_FILE", authority.caFile()},
                                           {"NIMBREL_CLIENT_CERT", c.presented.certificate},
                                           {"NIMBREL_CLIENT_KEY", c.presented.key}}));
    EXPECT_EQ(run.outcomes.at("client"), "ok") << run.out;
    // Fails for the good certificate as well, but later: the TLS is through, and the 200 is
    // refused because a WebSocket upgrade needs 101. The texts shown tell the two failures apart.
    EXPECT_EQ(run.outcomes.at("server"), "fail") << run.out;
    for (const std::string& text : c.shown) EXPECT_TRUE(run.has(text)) << text << "\n" << run.out;
  }
}

// What the check finds wrong before any dial: the files themselves, judged by the check's clock,
// and settings that a ws URL leaves unused.
TEST(CheckTool, ClientCertificateThatCannotBeUsed) {
  testing::TemporaryDirectory directory;
  const testing::ClientCertificateAuthority authority(directory.path());
  const testing::ClientCertificateFiles agent = authority.issue("agent-7");
  const testing::ClientCertificateFiles other = authority.issue("agent-8");
  // This server would accept the agent's certificate, so a failing client step comes from the
  // files or the clock and not from the server.
  FakeWebSocketServer server(
      FakeWebSocketServer::Behaviour::kAccept,
      FakeWebSocketServer::Tls{authority.serverCertificate(), authority.serverKey(),
                               authority.caFile(), 0, 0});
  FakeWebSocketServer plain;
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  // The certificate is the same in all three cases; only the key, the clock or the URL changes.
  // The mismatched key is a sound key of the same CA's other agent, so nothing but the pairing is
  // wrong.
  const struct {
    const char* name;
    std::string url;
    std::string key;
    bool later;  // the check's clock three days on
    std::string outcome;
    std::string shown;
  } cases[] = {
      {"mismatched key", server.url(), other.key, false, "fail",
       "client key " + other.key + " does not match the client certificate " + agent.certificate},
      {"expired by this machine's clock", server.url(), agent.key, true, "fail",
       "client certificate " + agent.certificate + " expired at "},
      {"ws URL", plain.url(), agent.key, false, "warn",
       "NIMBREL_CLIENT_CERT and NIMBREL_CLIENT_KEY are not used: the server URL is not wss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSettings settings = settingsFor(nowhere, {{"SSL_CERT_FILE", authority.caFile()},
                                                   {"NIMBREL_CLIENT_CERT", agent.certificate},
                                                   {"NIMBREL_CLIENT_KEY", c.key}});
    // Moves the check's own clock past the certificate's end, the reverse of the server's shifted
    // clock in ShowsTheClientCertificateAndTheServersVerdictOnIt. Here the client step itself must
    // notice the expiry.
    if (c.later) {
      settings.clock = [] { return std::chrono::system_clock::now() + 72h; };
    }
    const CheckRun run = runCheckTool({"-json", "-url", c.url, "-uid", "u", "-aid", "a", "-id", "i",
                                       "-type", "t", "-region", "r"},
                                      settings);
    EXPECT_EQ(run.outcomes.at("client"), c.outcome) << run.out;
    EXPECT_TRUE(run.has(c.shown)) << run.out;
  }
}

TEST(CheckTool, ServerThatForcesCompressionIsShown) {
  FakeWebSocketServer server(FakeWebSocketServer::Behaviour::kForceDeflate);
  const CheckRun run =
      runCheckTool({"-json", "-url", server.url(), "-uid", "u", "-aid", "a", "-id", "i", "-type",
                    "t", "-region", "r"},
                   settingsFor("127.0.0.1:" + std::to_string(testing::freeLoopbackPort())));
  EXPECT_EQ(run.status, 0) << run.out;
  // The text holds a parenthesis followed by a quote, which would end a plain raw string early;
  // the delimiter json prevents that. Forced compression is shown but does not fail the run.
  EXPECT_TRUE(run.has(R"json("compression":"forced by the server (permessage-deflate)")json"))
      << run.out;
}

// With -send the verdict holds only when the report went out: a server that stops reading (the
// write runs into -timeout, not the agent's 30 s) and one that closes right after the upgrade fail
// the report step and the verdict. The report is made larger than the socket buffers hold (the
// user ID), so that neither write can end before the server's failure shows.
TEST(CheckTool, SendThatFailsMakesTheVerdictSilent) {
  // The second text stops after the agent's prefix, because what follows depends on how the system
  // reports a write to a closed connection. The first names the time-out, which must be the cause
  // there.
  const std::pair<FakeWebSocketServer::Behaviour, std::string> cases[] = {
      {FakeWebSocketServer::Behaviour::kStopReading, R"("reason":"发送失败: write timed out")"},
      {FakeWebSocketServer::Behaviour::kCloseAfterHandshake, R"("reason":"发送失败: )"},
  };
  for (const auto& [behaviour, shown] : cases) {
    SCOPED_TRACE(shown);
    FakeWebSocketServer server(behaviour);
    // The user ID is 8 << 20, that is 8,388,608 bytes, and it goes into the report. -timeout 1
    // limits the write to about a second.
    const CheckRun run = runCheckTool(
        {"-json", "-send", "-timeout", "1", "-url", server.url(), "-uid", std::string(8 << 20, 'u'),
         "-aid", "a", "-id", "i", "-type", "t", "-region", "r"},
        settingsFor("127.0.0.1:" + std::to_string(testing::freeLoopbackPort())));
    // The document is not printed on failure here, as it is in the other tests: it carries the 8
    // MB user ID. For the same reason only its first 2000 characters are shown below.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.has(R"("verdict":"silent")"));
    EXPECT_EQ(run.outcomes.at("report"), "fail");
    EXPECT_TRUE(run.has(shown));
    EXPECT_TRUE(run.has(R"("sent":"no: the write failed")"));
    // The write (the report step's time) ended well before the agent's own 30 s write time-out:
    // -timeout bounded it.
    const std::string tookKey = R"("step":"report","outcome":"fail","took_ms":)";
    // The step's time is cut out by hand: 12 characters after the key hold the digits and a little
    // more, and stol stops at the first character that is no digit. Anything under 29,000 ms shows
    // that the 30 s limit was not the one that ended the write.
    const std::size_t took = run.out.find(tookKey);
    ASSERT_NE(took, std::string::npos) << run.out.substr(0, 2000);
    EXPECT_LT(std::stol(run.out.substr(took + tookKey.size(), 12)), 29000);
  }
}

// After a sent report the check listens for the server's answer: a close frame is a refusal
// (exit 1, its code and reason named), silence until the wait (here -timeout) is acceptance.
TEST(CheckTool, SendHearsWhetherTheServerRefusedTheReport) {
  // The silent server costs the whole wait, so -timeout is kept at 0.3 s. The "none within" text
  // leaves the length of the wait open.
  const struct {
    FakeWebSocketServer::Behaviour behaviour;
    int status;
    std::string outcome;
    std::vector<std::string> shown;
  } cases[] = {
      {FakeWebSocketServer::Behaviour::kRefuseFirstMessage,
       1,
       "fail",
       {R"("answer":"close 1008 account_mismatch")",
        R"("reason":"the server refused the report: close 1008 account_mismatch")",
        "the client certificate names another account", R"("verdict":"silent")"}},
      {FakeWebSocketServer::Behaviour::kAccept,
       0,
       "ok",
       {R"("answer":"none within )", R"("verdict":"reports")", R"("sent":true)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    FakeWebSocketServer server(c.behaviour);
    const CheckRun run =
        runCheckTool({"-json", "-send", "-timeout", "0.3", "-url", server.url(), "-uid", "u",
                      "-aid", "a", "-id", "i", "-type", "t", "-region", "r"},
                     settingsFor("127.0.0.1:" + std::to_string(testing::freeLoopbackPort())));
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.outcomes.at("report"), c.outcome) << run.out;
    for (const std::string& shown : c.shown) EXPECT_TRUE(run.has(shown)) << shown << run.out;
    // The report must have reached the server in both cases, so the refusal is an answer to it and
    // not a connection lost beforehand.
    EXPECT_TRUE(server.waitForMessage(10s));
  }
}

// The real receiver with -client-ca: a certificate for another account than -aid is refused after
// the report (1008 account_mismatch), and no certificate at all is refused at the upgrade with a
// 403 whose hint names the client certificate.
TEST(CheckTool, SendAgainstAReceiverThatChecksTheAccount) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates server = testing::createTestCertificates(directory.path());
  // Two separate CAs: the receiver's certificate is vouched for by the one in server.caFile, which
  // the check trusts through SSL_CERT_FILE, while the agents' CA is what the receiver checks
  // clients against. Swapping the files would break the handshake.
  const testing::AgentsCA agents(directory.path() + "/agents-ca");
  const testing::IssuedCertificate forOther = agents.issue("acc-other");
  receiver::ReceiverOptions options;
  // Port 0 lets the system choose a free port, so the URL can be built only after the start, from
  // receiver->port().
  options.listen = "127.0.0.1:0";
  options.quiet = true;
  options.certificateFile = server.certificateFile;
  options.keyFile = server.keyFile;
  options.clientCAFile = agents.caFile();
  auto started = receiver::Receiver::start(options, testing::receiverEnvironment());
  // Has to stop the test on failure: the next line takes the value out of the result, and there is
  // none when the start failed.
  ASSERT_TRUE(started.ok()) << started.error().message;
  const std::unique_ptr<receiver::Receiver> receiver = std::move(started).value();
  const std::string url = fmt::format("wss://localhost:{}/ws", receiver->port());
  const std::string metadata = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());

  // In the first case the certificate names acc-other while the run below reports for acc-a. The
  // report still counts as sent, since the write succeeded and the refusal came after it; the
  // verdict is silent nevertheless.
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> shown;
  } cases[] = {
      {"another account",
       {{"SSL_CERT_FILE", server.caFile},
        {"NIMBREL_CLIENT_CERT", forOther.certificate},
        {"NIMBREL_CLIENT_KEY", forOther.key}},
       {R"("answer":"close 1008 account_mismatch")", R"("sent":true)"}},
      {"no certificate",
       {{"SSL_CERT_FILE", server.caFile}},
       {R"("client_cert":"none presented")", R"("upgrade":"403")",
        "refused the upgrade without one: set NIMBREL_CLIENT_CERT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = runCheckTool({"-json", "-send", "-url", url, "-uid", "u", "-aid", "acc-a",
                                       "-id", "i", "-type", "t", "-region", "r"},
                                      settingsFor(metadata, c.environment));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.has(R"("verdict":"silent")")) << run.out;
    for (const std::string& shown : c.shown) EXPECT_TRUE(run.has(shown)) << shown << run.out;
  }
  // Neither run may leave a machine in the fleet: a report that was delivered but refused must not
  // be recorded.
  EXPECT_EQ(receiver->fleet().size(), 0U);
}

// Why a wss dial failed, named in its phase: trust anchors that cannot be loaded are the cause (not
// a server without TLS), and a CONNECT answer over libcurl's size limit is the tunnel's failure.
TEST(CheckTool, NamesTheCauseOfAFailedWssDial) {
  testing::TemporaryDirectory directory;
  const std::string notCertificates = directory.path() + "/ca.pem";
  // The file exists and can be read but holds no certificate, so loading the trust anchors fails
  // on its content and not on a missing path.
  std::FILE* file = std::fopen(notCertificates.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("not a certificate\n", file);
  std::fclose(file);
  // A server without TLS behind a wss URL: "does the server speak TLS" would be a plausible hint
  // here, which is why that case forbids it. The trust anchors fail first and must be named
  // instead.
  FakeWebSocketServer server;
  const std::string wssURL = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  // The status line grants the tunnel, and only the size of the head spoils it: the padding alone
  // is 200 * 1024 = 204,800 bytes. A check that looked at the status alone would go on and blame
  // the TLS. The target is a documentation address, used because the proxy answers in its place.
  testing::OneAnswerProxy proxy("HTTP/1.1 200 Connection established\r\nX-Padding: " +
                                std::string(200 * 1024, 'p') + "\r\n\r\n");
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  const struct {
    const char* name;
    std::string url;
    std::map<std::string, std::string> environment;
    std::vector<std::string> shown;
    std::string notShown;
  } cases[] = {
      {"unusable SSL_CERT_FILE",
       wssURL,
       {{"SSL_CERT_FILE", notCertificates}},
       {"failed at the TLS", "SSL_CERT_FILE " + notCertificates + ") could not be loaded"},
       "does the server speak TLS"},
      {"CONNECT answer over the size limit",
       "wss://192.0.2.1/ws",
       {{"HTTPS_PROXY", proxy.url()}},
       {"failed at the proxy tunnel"},
       "failed at the TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = runCheckTool({"-json", "-url", c.url, "-uid", "u", "-aid", "a", "-id", "i",
                                       "-type", "t", "-region", "r"},
                                      settingsFor(nowhere, c.environment));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.outcomes.at("server"), "fail") << run.out;
    for (const std::string& text : c.shown) EXPECT_TRUE(run.has(text)) << text << "\n" << run.out;
    EXPECT_FALSE(run.has(c.notShown)) << run.out;
  }
}

// Even -h writes its text to the error stream and differs from the errors only in its status of 0.
// The output stream stays empty, so a script reading the document gets nothing instead of half of
// one.
TEST(CheckTool, OptionErrorsEndWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-timeout", "soon"},
       2,
       "invalid value \"soon\" for flag -timeout: a number of seconds above 0"},
      {{"-timeout", "0"}, 2, "invalid value \"0\" for flag -timeout: a number of seconds above 0"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-json=maybe"}, 2, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-url"}, 2, "flag needs an argument: -url"},
      {{"-h"}, 0, "nimbrel-check - what the nimbrel agent would do on this machine, step by step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CheckRun run = runCheckTool(c.args, settingsFor("127.0.0.1:9"));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Only the first line is compared; the usage text after it is recognised by its -timeout
    // entry, which has to follow in each case.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
    EXPECT_NE(run.err.find("  -timeout string\n"), std::string::npos);
  }
}

TEST(CheckReportText, EscapesOutsideValuesAndColoursOnlyWhenAsked) {
  check::CheckReport report;
  check::Step step("metadata");
  step.outcome = check::Outcome::kFail;
  // Values from outside, as a metadata service could return them: one sequence sets a terminal's
  // title, the next clears the screen, and \xff is a byte that does not occur in UTF-8. Summary,
  // detail and reason each get one, because each is printed at a place of its own.
  step.summary = "evil\x1b]0;title\x07";
  step.details.push_back({"instance_id", "i-\x1b[2J\r\n"});
  step.reason = "bad \xff byte";
  report.steps.push_back(step);
  const std::string plain = check::renderText(report, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\r'), std::string::npos);
  EXPECT_EQ(plain.find('\x07'), std::string::npos);
  EXPECT_EQ(plain.find('\xff'), std::string::npos);
  EXPECT_NE(plain.find("fail  metadata"), std::string::npos) << plain;
  EXPECT_NE(plain.find("The agent would stay silent on this machine: metadata failed"),
            std::string::npos);
  // With colours on, the renderer's own sequences must appear, bold red around "fail" and a reset
  // behind it. The plain rendering above must hold no escape character at all, neither from the
  // values nor from the renderer.
  const std::string coloured = check::renderText(report, true);
  EXPECT_NE(coloured.find("\x1b[1;31mfail\x1b[0m"), std::string::npos) << coloured;
  // Chinese and other printable text stays as it is.
  EXPECT_EQ(check::printable("获取实例ID失败: status: 404"), "获取实例ID失败: status: 404");
}

// The agent's Chinese error chains read in English, link by link, a renewal not read twice as a
// first fetch; the verdict and the JSON document carry the meaning beside the agent's own words.
TEST(CheckReportText, GivesTheMeaningOfTheAgentsChineseErrors) {
  // The meaning covers the Chinese links alone, joined by "; ", and leaves out the English tail:
  // three links followed by "status 401" give three parts. The text for a token renewal contains
  // the one for a first fetch, so a plain search for each text would report both. An error without
  // a Chinese link has an empty meaning.
  const std::pair<std::string, std::string> cases[] = {
      {"WebSocket连接失败: handshake timed out", "the WebSocket connection failed"},
      {"收集元数据失败: 获取实例ID失败: 重新获取token失败: status 401",
       "collecting the metadata failed; getting the instance ID failed; renewing the token failed"},
      {"发送失败: write timed out", "sending failed"},
      {"the server refused the report: close 1008 account_mismatch", ""},
  };
  for (const auto& [error, meaning] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(check::englishGloss(error), meaning);
  }
  check::CheckReport report;
  check::Step step("server");
  step.outcome = check::Outcome::kFail;
  // The same error must now show its meaning in three places: as a detail line, in brackets inside
  // the closing verdict, and under its own key in the JSON document.
  step.reason = cases[0].first;
  report.steps.push_back(step);
  const std::string plain = check::renderText(report, false);
  EXPECT_NE(plain.find("meaning            the WebSocket connection failed\n"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("handshake timed out (the WebSocket connection failed).\n"),
            std::string::npos)
      << plain;
  EXPECT_NE(check::renderJSON(report).find(R"("meaning":"the WebSocket connection failed")"),
            std::string::npos);
}

// The operator's pages name every Chinese text of the agent's errors, as the code writes it, and
// the check glosses each one.
TEST(CheckReportText, EveryChineseErrorIsExplainedToTheOperator) {
  // The constants the agent itself logs with, not copies of their text: rewording one in the code
  // fails this test until the page, the manual and the gloss follow. A new Chinese error has to be
  // added to this list by hand.
  const std::string_view texts[] = {
      kURLParseFailedPrefix,
      kDialFailedPrefix,
      kCollectionFailedPrefix,
      kSendFailedPrefix,
      kInstanceIDFailedPrefix,
      kProviderUnknownError,
      kProviderUnknownFallbackLine,
      kLinodeTokenFailedPrefix,
      kLinodeTokenRenewalFailedPrefix,
      kLinodeInstanceFailedPrefix,
      kLinodeNetworkFailedPrefix,
      kLinodeNoInstanceIDPrefix,
      kLinodeNoInstanceType,
      kLinodeNoRegion,
      kLinodeNoPublicIP,
      kDigitalOceanNoInstanceType,
  };
  // The path is taken from the directory above the test data. A file that cannot be opened reads
  // as an empty string, which the two assertions further down turn into a clear failure.
  const auto read = [](const std::string& path) {
    std::ifstream file(std::string(NIMBREL_TEST_DATA_DIR) + "/../" + path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string page = read("docs/agent-log.md");
  // The manual's dashes are roff's \- .
  std::string manual = read("man/nimbrel.8");
  // Turns \-provider into -provider, so that a text naming an option can be found in the manual.
  // After the erase, the position points at the dash itself and the search goes on from there.
  for (std::size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.erase(at, 1);
  }
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(manual.empty());
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(page.find(text), std::string::npos);
    EXPECT_NE(manual.find(text), std::string::npos);
    // The fallback is a log line of its own, not an error the check shows.
    if (text != kProviderUnknownFallbackLine) {
      // An empty gloss means that the check does not know the text, so the operator would see the
      // Chinese words without a meaning.
      EXPECT_NE(check::englishGloss(text), "");
    }
  }
}

// The real program: the same grammar, its JSON well-formed, metadata reached through a proxy
// variable that names the fake (a proxy that captures metadata requests is warned about).
TEST(CheckBinary, ReportsThroughAProxiedFakeAndPrintsValidJSON) {
  FakeMetadataServer fake;
  scriptAWS(fake, FakeResponse(200, "token-1"));
  FakeWebSocketServer server;
  // The child makes its own settings, so the fake can be brought in only through the environment:
  // requests to the metadata address go to it as to a proxy. The other variables are blanked so
  // that values from the surrounding environment cannot redirect the run, for instance a NO_PROXY
  // that exempts the metadata address.
  testing::ChildProcess check(
      {NIMBREL_CHECK_BINARY, "-json", "-url", server.url(), "-uid", "u1", "-aid", "a1"},
      {{"HTTP_PROXY", fake.proxyURL()},
       {"http_proxy", ""},
       {"NO_PROXY", ""},
       {"no_proxy", ""},
       {"BASE_URL", ""},
       {"WS_URL", ""}});
  ASSERT_EQ(check.wait(60s), 0) << check.output() << check.errors();
  // The exit does not prove that the whole output has been read yet, so the test waits for the
  // document's last characters before it parses anything.
  ASSERT_TRUE(check.waitForOutput("\"sent\":false}\n", 10s)) << check.output();
  const std::map<std::string, std::string> outcomes = outcomesOf(check.output());
  EXPECT_EQ(outcomes.at("proxy"), "warn");
  EXPECT_EQ(outcomes.at("metadata"), "ok");
  EXPECT_EQ(check.errors(), "");  // the agent's own log lines are not repeated

  // outcomesOf only searches for text and would accept a malformed document. A strict parser does
  // not: json.loads raises, python exits with a status other than 0, and the assertion below
  // fails. The 7 is the number of steps, the same seven as in kAllOK.
  testing::ChildProcess validate({"/usr/bin/python3", "-c",
                                  "import json,sys; d=json.loads(sys.argv[1]); "
                                  "print(d['verdict'], len(d['steps']))",
                                  check.output()});
  ASSERT_EQ(validate.wait(30s), 0) << validate.errors();
  ASSERT_TRUE(validate.waitForOutput("\n", 10s));
  EXPECT_EQ(validate.output(), "reports 7\n");
}

TEST(CheckTool, VersionIsPrintedAndNothingElseIsDone) {
  // The URL leads to a port where no answer is expected. Were a step run after all, its outcome
  // would show in the output, which has to equal the version line exactly.
  const CheckRun run =
      runCheckTool({"-version", "-url", "ws://127.0.0.1:9/ws"}, settingsFor("127.0.0.1:9"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "nimbrel-check " NIMBREL_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

TEST(CheckBinary, OptionErrorExitsWithStatusTwo) {
  testing::ChildProcess check({NIMBREL_CHECK_BINARY, "-send", "-timeout"});
  EXPECT_EQ(check.wait(30s), 2);
  // Waits for a part of the usage text that comes after the error line, so the line compared next
  // has arrived in full.
  ASSERT_TRUE(check.waitForErrors("Exit status", 10s));
  // rfind with position 0 tries the start of the text only, so the result 0 means that the output
  // begins with this line.
  EXPECT_EQ(check.errors().rfind("flag needs an argument: -timeout\n", 0), 0u) << check.errors();
  EXPECT_EQ(check.output(), "");
}

}  // namespace
}  // namespace nimbrel
