// The real binary, run as a user runs it, inside the test's loopback-only network namespace: what
// only a process shows (exit status, signals, the log on standard error). Everything else about a
// run is tested in the process, with its delays shortened (run_loop_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "agent/options.h"
#include "net/websocket/websocket_frame.h"
#include "support/child_process.h"
#include "support/client_certificates.h"
#include "support/fake_metadata_server.h"
#include "support/fake_websocket_server.h"
#include "support/silent_resolver.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeMetadataServer;
using testing::FakeResponse;
using testing::FakeWebSocketServer;

const std::string kBinary = NIMBREL_BINARY;

// The log without its date prefixes; the prefixes themselves are checked once here.
std::string withoutDates(const std::string& log) {
  static const std::regex kPrefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(log, kPrefix, "$1");
}

// A signal mask of the process's status file ("SigBlk", "ShdPnd"); 0 when it cannot be read.
unsigned long long signalMask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

unsigned long long bitOf(int signalNumber) {
  return 1ull << (signalNumber - 1);
}

// Whether the process has SIGINT and SIGTERM blocked, i.e. routed to its signal watcher.
bool signalsRouted(pid_t pid) {
  const unsigned long long wanted = bitOf(SIGINT) | bitOf(SIGTERM);
  return (signalMask(pid, "SigBlk") & wanted) == wanted;
}

// Whether `signalNumber` waits undelivered for the process as a whole (blocked in every thread).
bool signalPending(pid_t pid, int signalNumber) {
  return (signalMask(pid, "ShdPnd") & bitOf(signalNumber)) != 0;
}

bool waitUntilSignalsRouted(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (signalsRouted(pid)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(AgentBinary, HelpAndOptionErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help", "-uid", "u"}, 0, ""},
      {{"-h", "-undefined"}, 0, ""},
      {{"-undefined"}, 2, "flag provided but not defined: -undefined\n"},
      {{"-help", "-undefined"}, 2, "flag provided but not defined: -undefined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess agent(argv);
    ASSERT_EQ(agent.wait(10s), c.status);
    EXPECT_TRUE(std::regex_search(agent.errors(),
                                  std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Nimbrel)")));
    EXPECT_EQ(withoutDates(agent.errors()), "Nimbrel 启动中...\n" + c.message + usageText(kBinary));
    EXPECT_EQ(agent.output(), "");
  }
}

TEST(AgentBinary, InterruptDuringTheStartUpDelayEndsTheRun) {
  ChildProcess agent({kBinary, "-uid", "u"});
  ASSERT_TRUE(waitUntilSignalsRouted(agent.pid()));
  // The second interrupt arrives while the first is handled: it is absorbed, not fatal.
  agent.signal(SIGINT);
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), 0);
  EXPECT_EQ(withoutDates(agent.errors()),
            "Nimbrel 启动中...\n"
            "警告: user_id或account_id未指定，可能影响实例管理功能\n"
            "收到退出信号: interrupt\n"
            "启动阶段被中断，退出\n");
}

// The opcodes of the client frames in `bytes`.
std::vector<Opcode> frameOpcodes(const std::string& bytes) {
  FrameDecoder decoder(FrameDecoder::Side::kServer, 1 << 20);
  decoder.feed(bytes);
  std::vector<Opcode> opcodes;
  for (;;) {
    Result<std::optional<Frame>> frame = decoder.next();
    if (!frame.ok() || !frame.value()) return opcodes;
    opcodes.push_back(frame.value()->opcode);
  }
}

TEST(AgentBinary, ReportsOnConnectingAndStopsOnTerminate) {
  FakeWebSocketServer server;
  ChildProcess agent({kBinary, "-url", server.url("/ws"), "-uid", "u", "-aid", "a", "-id", "i-1",
                      "-type", "t2.micro", "-region", "r-1"});
  const std::optional<std::string> report = server.waitForMessage(20s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rfind(R"({"instance_id":"i-1","instance_type":"t2.micro","user_id":"u",)", 0),
            0u);
  ASSERT_TRUE(agent.waitForErrors("上报状态", 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(10s), 0);
  EXPECT_EQ(withoutDates(agent.errors()),
            "Nimbrel 启动中...\n"
            "连接到WebSocket服务器: " +
                server.url("/ws") +
                "\n"
                "WebSocket连接成功\n"
                "使用命令行参数: ID=i-1, Type=t2.micro, Region=r-1\n"
                "上报状态: ID=i-1, Type=t2.micro, IP=, Region=r-1\n"
                "收到退出信号: terminated\n"
                "收到退出信号，正在关闭...\n"
                "Nimbrel 退出\n");
  const std::optional<std::string> wire = server.waitForClientClose(10s);
  ASSERT_TRUE(wire);
  EXPECT_EQ(frameOpcodes(*wire), std::vector<Opcode>{Opcode::kText});  // no close frame
}

// The client certificate's two variables as the process reads them, every case at once (each run
// waits out the real start-up delay): presented to a server that requires it, with a warning for a
// key that others can read, and refused before the dial when half set or when unused with ws.
TEST(AgentBinary, ClientCertificateFromTheEnvironment) {
  testing::TemporaryDirectory directory;
  const testing::ClientCertificateAuthority authority(directory.path());
  const testing::ClientCertificateFiles agentFiles = authority.issue("agent-3");
  const std::string looseKey = directory.path() + "/loose.key";
  std::filesystem::copy_file(agentFiles.key, looseKey);
  ASSERT_EQ(chmod(looseKey.c_str(), 0644), 0);
  const FakeWebSocketServer::Tls requiring{authority.serverCertificate(), authority.serverKey(),
                                           authority.caFile(), 0, 0};
  struct Case {
    const char* name;
    bool secure;
    std::string certificate;
    std::string key;
    std::string warning;  // the line after the start, empty for none
    bool reports;
    std::string failure;  // the first attempt's error when it does not report
  };
  const std::vector<Case> cases = {
      {"presented", true, agentFiles.certificate, agentFiles.key, "", true, ""},
      {"key others can read", true, agentFiles.certificate, looseKey,
       "Warning: the client key " + looseKey +
           " can be read by its group or others: make it its owner's alone (chmod 600)\n",
       true, ""},
      {"certificate without key", true, agentFiles.certificate, "", "", false,
       "WebSocket连接失败: NIMBREL_CLIENT_CERT is set but NIMBREL_CLIENT_KEY is not: set both, or "
       "neither"},
      {"unused with ws", false, agentFiles.certificate, agentFiles.key,
       "Warning: NIMBREL_CLIENT_CERT and NIMBREL_CLIENT_KEY are not used: the server URL is not "
       "wss\n",
       true, ""},
  };
  std::vector<std::unique_ptr<FakeWebSocketServer>> servers;
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (const Case& c : cases) {
    servers.push_back(c.secure ? std::make_unique<FakeWebSocketServer>(
                                     FakeWebSocketServer::Behaviour::kAccept, requiring)
                               : std::make_unique<FakeWebSocketServer>());
    agents.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{kBinary, "-url", servers.back()->url("/ws"), "-uid", "u", "-aid",
                                 "a", "-id", "i-1", "-type", "t", "-region", "r"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", authority.caFile()},
                                           {"NIMBREL_CLIENT_CERT", c.certificate},
                                           {"NIMBREL_CLIENT_KEY", c.key}}));
  }
  std::ifstream keyFile(agentFiles.key);
  const std::string keyText((std::istreambuf_iterator<char>(keyFile)), {});
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ChildProcess& agent = *agents[i];
    const std::string connecting = "连接到WebSocket服务器: " + servers[i]->url("/ws") + "\n";
    if (c.reports) {
      ASSERT_TRUE(agent.waitForErrors("上报状态", 20s)) << agent.errors();
      if (c.secure) {
        EXPECT_EQ(servers[i]->clientCertificates(),
                  std::vector<std::string>{"CN=agent-3,O=Nimbrel Test"});
      }
      agent.signal(SIGTERM);
      ASSERT_EQ(agent.wait(10s), 0);
      EXPECT_EQ(withoutDates(agent.errors()), "Nimbrel 启动中...\n" + c.warning + connecting +
                                                  "WebSocket连接成功\n"
                                                  "使用命令行参数: ID=i-1, Type=t, Region=r\n"
                                                  "上报状态: ID=i-1, Type=t, IP=, Region=r\n"
                                                  "收到退出信号: terminated\n"
                                                  "收到退出信号，正在关闭...\n"
                                                  "Nimbrel 退出\n");
    } else {
      ASSERT_TRUE(agent.waitForErrors("连接失败 (尝试 1/10)", 20s)) << agent.errors();
      agent.signal(SIGTERM);
      ASSERT_EQ(agent.wait(10s), 0);
      EXPECT_EQ(withoutDates(agent.errors()), "Nimbrel 启动中...\n" + c.warning + connecting +
                                                  "连接失败 (尝试 1/10): " + c.failure +
                                                  "\n"
                                                  "收到退出信号: terminated\n"
                                                  "重试等待期间被中断，退出\n");
      EXPECT_FALSE(servers[i]->waitForRequest(0ms).has_value());
    }
    EXPECT_EQ(agent.errors().find(keyLine), std::string::npos);
  }
}

// The environment of an agent whose metadata requests go through the fake as its proxy. Any
// no-proxy list of the machine's is dropped: it may name the metadata address.
std::map<std::string, std::string> metadataThroughProxy(const FakeMetadataServer& metadata) {
  return {
      {"http_proxy", metadata.proxyURL()}, {"HTTP_PROXY", ""}, {"NO_PROXY", ""}, {"no_proxy", ""}};
}

TEST(AgentBinary, ASecondInterruptDuringAReportIsAbsorbed) {
  FakeMetadataServer metadata;
  metadata.script("/latest/api/token", FakeResponse(200, "token"));
  // The instance ID is held back until the test has sent both interrupts.
  metadata.script("/latest/meta-data/instance-id", FakeResponse(200, "i-slow").heldAtGate());
  FakeWebSocketServer server;
  ChildProcess agent(
      {kBinary, "-url", server.url("/ws"), "-uid", "u", "-aid", "a", "-provider", "aws"},
      metadataThroughProxy(metadata));
  // Both interrupts arrive while the instance ID is being read: the report is not cut short.
  ASSERT_TRUE(metadata.waitForRequests(2, 30s));
  agent.signal(SIGINT);
  ASSERT_TRUE(agent.waitForErrors("收到退出信号: interrupt", 10s));
  agent.signal(SIGINT);
  // Still blocked and never taken: it neither ends the process nor repeats the stop.
  EXPECT_TRUE(signalPending(agent.pid(), SIGINT));
  metadata.openGate();
  ASSERT_EQ(agent.wait(20s), 0);
  const std::string log = withoutDates(agent.errors());
  // The unscripted type, region and address answer 404 and stay empty.
  EXPECT_EQ(log.substr(log.find("收到退出信号: ")),
            "收到退出信号: interrupt\n"
            "上报状态: ID=i-slow, Type=, IP=, Region=\n"
            "收到退出信号，正在关闭...\n"
            "Nimbrel 退出\n");
}

// The metadata proxy is named by a host name and the resolver never answers. libcurl resolves in
// a thread of its own and would wait for it at the end of each request, so every metadata request
// would last as long as the resolver waits (here 30 s) rather than its own time-out (5 s): the stop
// would then wait for the whole collection at that pace.
TEST(AgentBinary, AStalledResolverHoldsNoMetadataRequestPastItsTimeOut) {
  testing::SilentResolver resolver(30s);
  FakeWebSocketServer server;
  ChildProcess agent(
      {kBinary, "-url", server.url("/ws"), "-uid", "u", "-aid", "a", "-provider", "aws"},
      {{"http_proxy", "http://proxy.nimbrel.test:3128"},
       {"HTTP_PROXY", ""},
       {"NO_PROXY", ""},
       {"no_proxy", ""}});
  ASSERT_TRUE(resolver.waitForQuery(30s)) << "the proxy's name was never asked for";
  agent.signal(SIGTERM);
  // The token request and the instance ID's request each end at their 5 s.
  ASSERT_EQ(agent.wait(25s), 0) << "still collecting at the test's deadline";
  const std::string log = withoutDates(agent.errors());
  EXPECT_NE(log.find("收集元数据失败: 获取实例ID失败: Get \"http://169.254.169.254/"),
            std::string::npos)
      << log;
}

// nimbrel-check's -timeout bounds each metadata request the same way.
TEST(CheckBinary, ATimeOutHoldsWhileTheResolverNeverAnswers) {
  testing::SilentResolver resolver(30s);
  FakeWebSocketServer server;
  ChildProcess check(
      {NIMBREL_CHECK_BINARY, "-timeout", "1", "-url", server.url("/ws"), "-uid", "u", "-aid", "a"},
      {{"http_proxy", "http://proxy.nimbrel.test:3128"},
       {"HTTP_PROXY", ""},
       {"NO_PROXY", ""},
       {"no_proxy", ""}});
  ASSERT_TRUE(resolver.waitForQuery(10s)) << "the proxy's name was never asked for";
  // Three one-second probes and a dial to loopback: far from the resolver's 30 s per request.
  EXPECT_TRUE(check.wait(20s).has_value()) << "still probing at the test's deadline";
}

}  // namespace
}  // namespace nimbrel
