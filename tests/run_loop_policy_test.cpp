// The run loop's policy (attempts, pauses, the stop, failed reports, ticks) against a dialer and
// metadata clients of the test's own, on a simulated steady clock: no socket, no process, no root,
// no real wait. What the wire must show is
// tested against loopback peers in run_loop_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "agent/report_connection.h"
#include "agent/run_loop.h"
#include "support/log_capture.h"
#include "support/simulated_run_clock.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;
using TimePoint = RunClock::TimePoint;

// The far side of the test's dialer: how each dial and each write goes, and what they saw.
struct FakeServer {
  // The result of dial n (from 0, over the whole run); a connection when not given.
  std::function<Status(int dial)> onDial;
  // The result of write n (over the whole run), and whether the stop ended it; fine when not given.
  std::function<Status(int write)> onWrite;
  // The run's steady time, which the far side reads too.
  testing::SimulatedRunClock clock;

  std::vector<TimePoint> dials;
  std::vector<std::string> dialEnvironment;  // HTTPS_PROXY as each dial's options read it
  std::vector<TimePoint> writes;             // when each write began
  std::vector<std::string> messages;         // what each write was given
  int closes = 0;
};

class FakeConnection final : public WebSocketConnection {
 public:
  explicit FakeConnection(FakeServer& server) : server_(server) {}

  Status writeText(std::string_view message) override {
    server_.writes.push_back(server_.clock.now());
    server_.messages.emplace_back(message);
    const int index = static_cast<int>(server_.writes.size()) - 1;
    return server_.onWrite ? server_.onWrite(index) : Status{};
  }
  Result<std::optional<ServerClose>> awaitServerClose(std::chrono::milliseconds /*wait*/) override {
    return std::optional<ServerClose>();
  }
  void close() override { ++server_.closes; }

 private:
  FakeServer& server_;
};

// A provider's client whose instance ID is `id`, every other value fixed.
class FakeDialer final : public ServerDialer {
 public:
  explicit FakeDialer(FakeServer& server) : server_(server) {}

  Result<std::unique_ptr<WebSocketConnection>> dial(const URL& /*url*/,
                                                    const WebSocketDialLimits& /*limits*/,
                                                    const OutsideWorld& world,
                                                    const Interrupt* /*interrupt*/,
                                                    DialTrace* /*trace*/) const override {
    server_.dials.push_back(server_.clock.now());
    server_.dialEnvironment.push_back(world.environment("HTTPS_PROXY"));
    const int index = static_cast<int>(server_.dials.size()) - 1;
    const Status dialled = server_.onDial ? server_.onDial(index) : Status{};
    if (!dialled.ok()) return dialled.error();
    return std::unique_ptr<WebSocketConnection>(std::make_unique<FakeConnection>(server_));
  }

 private:
  FakeServer& server_;
};

class ScriptedMetadataService final : public MetadataService {
 public:
  explicit ScriptedMetadataService(Result<std::string> id) : id_(std::move(id)) {}
  Result<std::string> GetInstanceID() override { return id_; }
  Result<std::string> GetInstanceType() override { return std::string("t3.micro"); }
  Result<std::string> GetPublicIP() override { return std::string("192.0.2.7"); }
  Result<std::string> GetRegion() override { return std::string("eu-west-1"); }

 private:
  Result<std::string> id_;
};

AgentSettings settingsFor(FakeServer& server) {
  AgentSettings settings;
  settings.startupDelay = 0ms;
  settings.retryPause = 1ms;
  settings.reportInterval = 1h;
  settings.clock = systemWallClock();
  settings.steadyClock = server.clock.runClock();
  settings.environment = testing::environmentOf(
      {{"WS_URL", "wss://monitor.test/ws"}, {"HTTPS_PROXY", "http://proxy.test:3128"}});
  settings.dialServer = std::make_shared<const FakeDialer>(server);
  settings.newMetadataService = [](CloudProvider, const MetadataEndpoint&, const Environment&) {
    return std::make_unique<ScriptedMetadataService>(std::string("i-svc"));
  };
  // Every run here names its provider or gives the whole identity.
  settings.detectProvider = [](const MetadataEndpoint&, const Environment&) {
    ADD_FAILURE() << "the provider was detected";
    return CloudProvider::kUnknown;
  };
  return settings;
}

// The options of a run whose record comes from the command line; the server comes from WS_URL.
Options givenIdentity() {
  Options opts;
  opts.UserID = "u";
  opts.AccountID = "a";
  opts.InstanceID = "i-1";
  opts.InstanceType = "t2.micro";
  opts.Region = "r-1";
  return opts;
}

const Error kRefused{"Couldn't connect to server", ErrorKind::kRefused};

std::vector<std::string> failures(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find("失败") != std::string::npos) found.push_back(line);
  }
  return found;
}

// Attempts are counted over the whole run, however long a connection lasted: a connection whose
// report later fails uses up its attempt as a refused dial does. A pause follows every failed
// attempt but the last.
TEST(RunLoopPolicy, CountsAttemptsOverTheWholeRunAndPausesBetweenThem) {
  FakeServer server;
  server.onDial = [](int dial) { return dial == 1 ? Status{kRefused} : Status{}; };
  server.onWrite = [](int write) {
    return write == 0 ? Status{} : Status{Error{"write timed out", ErrorKind::kTimeout}};
  };
  AgentSettings settings = settingsFor(server);
  settings.maxAttempts = 3;
  settings.retryPause = 20ms;
  settings.reportInterval = 1ms;
  LogCapture log;
  StopChannel stop;
  EXPECT_EQ(runAgent(givenIdentity(), stop, settings), RunOutcome::kAttemptsExhausted);

  ASSERT_EQ(server.dials.size(), 3u);
  for (std::size_t i = 1; i < server.dials.size(); ++i) {
    EXPECT_GE(server.dials[i] - server.dials[i - 1], settings.retryPause) << "before dial " << i;
  }
  EXPECT_THAT(failures(log.messages()),
              ElementsAre("发送元数据失败: 发送失败: write timed out",
                          "连接失败 (尝试 1/3): 发送失败: write timed out",
                          "连接失败 (尝试 2/3): WebSocket连接失败: Couldn't connect to server",
                          "发送元数据失败: 发送失败: write timed out",
                          "连接失败 (尝试 3/3): 发送失败: write timed out"));
  EXPECT_EQ(server.messages.size(), 3u);
  EXPECT_EQ(server.closes, 2);  // every connection, however it ended
  EXPECT_EQ(log.messages().back(), "Nimbrel 退出");
  // The one environment of the run reached every dial.
  EXPECT_THAT(
      server.dialEnvironment,
      ElementsAre("http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128"));

  // No pause after the last attempt: the run ends when its one dial is refused.
  FakeServer refusing;
  refusing.onDial = [](int) { return Status{kRefused}; };
  AgentSettings once = settingsFor(refusing);
  once.maxAttempts = 1;
  once.retryPause = 1h;
  EXPECT_EQ(runAgent(givenIdentity(), stop, once), RunOutcome::kAttemptsExhausted);
  ASSERT_EQ(refusing.dials.size(), 1u);
  EXPECT_EQ(refusing.clock.now(), refusing.dials[0]);
}

// The stop ends the run wherever it finds it, each way with its own final line, and a connection
// it ends is closed.
TEST(RunLoopPolicy, TheStopEndsTheRunInEveryState) {
  struct Case {
    const char* name;
    // Arranges for the stop to come in the state under test.
    std::function<void(AgentSettings&, FakeServer&, StopChannel&)> arrange;
    RunOutcome outcome;
    std::size_t dials;
    int closes;  // every connection made is closed
    std::vector<std::string> lastLines;
  };
  const Case cases[] = {
      {"during the start-up delay",
       [](AgentSettings& settings, FakeServer&, StopChannel& stop) {
         settings.startupDelay = 1h;
         stop.close();
       },
       RunOutcome::kStoppedDuringStartUp,
       0,
       0,
       {"启动阶段被中断，退出"}},
      // The server URL is read from the environment after the start-up delay and before the first
      // attempt: the stop comes in between.
      {"before the first attempt",
       [](AgentSettings& settings, FakeServer&, StopChannel& stop) {
         settings.environment = [&stop](std::string_view) {
           stop.close();
           return std::string();
         };
       },
       RunOutcome::kStoppedBeforeAttempt,
       0,
       0,
       {"程序被中断，退出"}},
      {"while connected, between reports",
       [](AgentSettings&, FakeServer& server, StopChannel& stop) {
         server.onWrite = [&stop](int) {
           stop.close();
           return Status{};
         };
       },
       RunOutcome::kStoppedWhileConnected,
       1,
       1,
       {"上报状态: ID=i-1, Type=t2.micro, IP=, Region=r-1", "收到退出信号，正在关闭...",
        "Nimbrel 退出"}},
      // A write the stop cut short is neither sent nor failed.
      {"while a write waits for the server",
       [](AgentSettings&, FakeServer& server, StopChannel& stop) {
         server.onWrite = [&stop](int) {
           stop.close();
           return Status{Error{"the write was interrupted", ErrorKind::kStopped}};
         };
       },
       RunOutcome::kStoppedWhileConnected,
       1,
       1,
       {"使用命令行参数: ID=i-1, Type=t2.micro, Region=r-1", "收到退出信号，正在关闭...",
        "Nimbrel 退出"}},
      {"during a pause",
       [](AgentSettings& settings, FakeServer& server, StopChannel& stop) {
         settings.retryPause = 1h;
         server.onDial = [&stop](int) {
           stop.close();
           return Status{kRefused};
         };
       },
       RunOutcome::kStoppedDuringPause,
       1,
       0,
       {"连接失败 (尝试 1/10): WebSocket连接失败: Couldn't connect to server",
        "重试等待期间被中断，退出"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    StopChannel stop;
    AgentSettings settings = settingsFor(server);
    settings.maxAttempts = 10;
    c.arrange(settings, server, stop);
    LogCapture log;
    EXPECT_EQ(runAgent(givenIdentity(), stop, settings), c.outcome);
    EXPECT_EQ(server.dials.size(), c.dials);
    EXPECT_EQ(server.closes, c.closes);
    const std::vector<std::string> lines = log.messages();
    ASSERT_GE(lines.size(), c.lastLines.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(c.lastLines.size()), lines.end()),
        c.lastLines);
    EXPECT_TRUE(failures(lines).size() <= 1u) << ::testing::PrintToString(lines);
  }
}

// A report whose instance ID the service cannot give ends the connection before anything is
// written, as one failed attempt; the failure keeps the service's kind through every prefix.
TEST(RunLoopPolicy, AFailedCollectionEndsTheConnection) {
  FakeServer server;
  AgentSettings settings = settingsFor(server);
  settings.maxAttempts = 1;
  std::vector<std::string> endpointEnvironment;
  settings.newMetadataService = [&endpointEnvironment](CloudProvider, const MetadataEndpoint&,
                                                       const Environment& environment) {
    endpointEnvironment.push_back(environment("HTTPS_PROXY"));
    return std::make_unique<ScriptedMetadataService>(
        Error{"Operation timed out after 5000 milliseconds", ErrorKind::kTimeout});
  };
  Options opts = givenIdentity();
  opts.InstanceID.clear();
  opts.Provider = CloudProvider::kAWS;
  LogCapture log;
  StopChannel stop;
  EXPECT_EQ(runAgent(opts, stop, settings), RunOutcome::kAttemptsExhausted);
  EXPECT_THAT(failures(log.messages()),
              ElementsAre("发送元数据失败: 收集元数据失败: 获取实例ID失败: Operation timed out "
                          "after 5000 milliseconds",
                          "连接失败 (尝试 1/1): 收集元数据失败: 获取实例ID失败: Operation timed "
                          "out after 5000 milliseconds"));
  EXPECT_TRUE(server.messages.empty());
  EXPECT_EQ(server.closes, 1);
  EXPECT_THAT(endpointEnvironment, ElementsAre("http://proxy.test:3128"));

  FakeConnection connection(server);
  const Status failed = sendMetadata(connection, reportRequestOf(opts), settings);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::kTimeout);
}

// A report slower than the interval is followed at once by the tick it held, not by a wait for the
// next one.
TEST(RunLoopPolicy, ASlowReportIsFollowedAtOnceByTheTickItHeld) {
  FakeServer server;
  AgentSettings settings = settingsFor(server);
  settings.reportInterval = 1000ms;
  StopChannel stop;
  server.onWrite = [&](int write) {
    // The first report takes two and a quarter intervals; the second ends the run.
    if (write == 0) server.clock.advance(2250ms);
    if (write == 1) stop.close();
    return Status{};
  };
  LogCapture log;
  EXPECT_EQ(runAgent(givenIdentity(), stop, settings), RunOutcome::kStoppedWhileConnected);
  ASSERT_EQ(server.writes.size(), 2u);
  // The tick held comes at once, at 2.25 intervals; a wait would have lasted to the next tick on
  // the grid (3 intervals) or a whole interval (3.25).
  EXPECT_EQ(server.writes[1] - server.writes[0], 2250ms);
}

}  // namespace
}  // namespace nimbrel
