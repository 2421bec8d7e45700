// The real run loop with millisecond delays against loopback peers.
#include "agent/run_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "agent/machine_settings.h"
#include "agent/report_connection.h"
#include "net/websocket/websocket_frame.h"
#include "support/child_process.h"
#include "support/fake_metadata_server.h"
#include "support/fake_websocket_server.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeMetadataServer;
using testing::FakeResponse;
using testing::FakeWebSocketServer;
using ::testing::HasSubstr;
using testing::LogCapture;

// The settings of a test run: no delays unless a test sets one, the server given by -url, and a
// metadata endpoint that refuses at once (the reports take their values from the options), and
// the process's clocks, dial and metadata clients.
AgentSettings fastSettings() {
  AgentSettings settings = machineAgentSettings(testing::environmentOf({}));
  settings.startupDelay = 0ms;
  settings.retryPause = 1ms;
  settings.reportInterval = 1h;
  settings.dial.handshakeTimeout = 5s;
  settings.metadata.baseAddress = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  return settings;
}

// With the identity given here the record comes from the command line and the metadata service is
// not needed. IPv4 stays empty, and reaches the report as an empty string unless a test sets it.
Options reportOptions(const std::string& url) {
  Options opts;
  opts.WSURL = url;
  opts.UserID = "u";
  opts.AccountID = "a";
  opts.InstanceID = "i-1";
  opts.InstanceType = "t2.micro";
  opts.Region = "r-1";
  return opts;
}

// The URL is well formed and names a loopback port with no listener, so the failure comes from the
// dial and not from parsing.
std::string refusedURL() {
  return "ws://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/ws";
}

// Keeps the order and the duplicates of the log, and finds the part anywhere in a line. A short
// part such as "失败" therefore matches both the line of a failed report and the line of the attempt
// it used up.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// fastSettings leaves maxAttempts alone, so the limit of ten tested here is the default of
// AgentSettings.
TEST(RunLoop, GivesUpAfterTenFailedAttempts) {
  LogCapture log;
  StopChannel stop;
  EXPECT_EQ(runAgent(reportOptions(refusedURL()), stop, fastSettings()),
            RunOutcome::kAttemptsExhausted);
  const std::vector<std::string> lines = log.messages();
  const std::vector<std::string> attempts = matching(lines, "连接失败 (尝试 ");
  // The loop below indexes ten entries, so a wrong count has to end the test here.
  ASSERT_EQ(attempts.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. For i = 0
    // the line must begin "连接失败 (尝试 1/10): WebSocket连接失败: "; the system's own error text after
    // that is left open.
    EXPECT_EQ(
        attempts[i].rfind(fmt::format("连接失败 (尝试 {}/10): WebSocket连接失败: ", i + 1), 0), 0u)
        << attempts[i];
  }
  EXPECT_EQ(matching(lines, "连接到WebSocket服务器: ").size(), 10u);
  EXPECT_EQ(lines.back(), "Nimbrel 退出");
}

TEST(RunLoop, DoesNotPauseAfterTheLastAttempt) {
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.maxAttempts = 1;
  settings.retryPause = 1h;  // a pause here would hold the test until its time-out
  runAgent(reportOptions(refusedURL()), stop, settings);
  EXPECT_EQ(log.messages().back(), "Nimbrel 退出");
}

TEST(RunLoop, StopDuringTheStartUpDelayEndsBeforeTheURLIsResolved) {
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.startupDelay = 1h;
  // The thread may close the stop before or after runAgent enters the delay. Both orders give the
  // same result, because a closed stop stays closed and ends a wait that begins later.
  std::thread stopper([&] { stop.close(); });
  runAgent(reportOptions(refusedURL()), stop, settings);
  stopper.join();
  // The whole log is compared: one more line, such as the one naming the server, would show that
  // the run had gone past the delay.
  EXPECT_THAT(log.messages(), ElementsAre("启动阶段被中断，退出"));
}

TEST(RunLoop, StopDuringAPauseEndsTheRun) {
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.retryPause = 1h;
  // Waiting for the first failure line puts the stop after attempt 1 has failed, and the hour's
  // pause leaves no room for attempt 2.
  std::thread stopper([&] {
    if (log.waitFor("连接失败 (尝试 1/10)", 20s)) stop.close();
  });
  runAgent(reportOptions(refusedURL()), stop, settings);
  stopper.join();
  const std::vector<std::string> lines = log.messages();
  // The stop is not itself logged as a failed attempt, so the count stays at the one refused dial.
  EXPECT_EQ(matching(lines, "连接失败").size(), 1u);
  EXPECT_EQ(lines.back(), "重试等待期间被中断，退出");
}

TEST(RunLoop, ReportsAtOnceAndStopsWhileConnectedWithoutACloseFrame) {
  FakeWebSocketServer server;
  LogCapture log;
  StopChannel stop;
  // The stop is closed once the server holds a whole message, so the first report is already on
  // the wire. With the next tick an hour away, the run has nothing left to do but wait.
  std::thread stopper([&] {
    if (server.waitForMessage(20s)) stop.close();
  });
  Options opts = reportOptions(server.url("/ws"));
  opts.IPv4 = "192.0.2.7";
  EXPECT_EQ(runAgent(opts, stop, fastSettings()), RunOutcome::kStoppedWhileConnected);
  stopper.join();

  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "连接到WebSocket服务器: " + server.url("/ws"));
  EXPECT_EQ(lines[1], "WebSocket连接成功");
  EXPECT_EQ(lines[2], "使用命令行参数: ID=i-1, Type=t2.micro, Region=r-1");
  EXPECT_EQ(lines[3], "上报状态: ID=i-1, Type=t2.micro, IP=192.0.2.7, Region=r-1");
  EXPECT_EQ(lines[4], "收到退出信号，正在关闭...");
  EXPECT_EQ(lines[5], "Nimbrel 退出");

  // The connection was released: nothing but the one text frame went on the wire.
  const std::optional<std::string> bytes = server.waitForClientClose(10s);
  ASSERT_TRUE(bytes);
  // The decoder takes the server's side because these bytes came from a client, and client frames
  // are masked.
  FrameDecoder decoder(FrameDecoder::Side::kServer, 1 << 20);
  decoder.feed(*bytes);
  std::vector<Opcode> opcodes;
  // An empty optional means that the bytes fed so far hold no further frame. A close frame, had
  // one been sent, would show up as a second opcode in the list.
  for (;;) {
    Result<std::optional<Frame>> frame = decoder.next();
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    if (!frame.value()) break;
    opcodes.push_back(frame.value()->opcode);
  }
  EXPECT_THAT(opcodes, ElementsAre(Opcode::kText));
}

// Values from the command line and from the metadata service can hold any bytes. In the log they
// are escaped, so that no value can end its entry or forge another; the JSON keeps its own
// escapes.
TEST(RunLoop, OutsideValuesReachTheLogEscaped) {
  // Runs the agent until the server has one report; gives the log and the report.
  const auto runUntilOneReport = [](const Options& base, const AgentSettings& settings) {
    // Each call has its own server and log, so the lines of one run cannot mix with those of the
    // next. The server's URL replaces the one in the base options, which is why a caller may pass
    // an empty URL.
    FakeWebSocketServer server;
    LogCapture log;
    StopChannel stop;
    std::string received;
    std::thread stopper([&] {
      // The stop is closed even when no message came in time, so the run ends and the checks fail
      // instead of the test hanging. The received text is read only after the join, so it needs no
      // lock.
      if (std::optional<std::string> message = server.waitForMessage(20s)) received = *message;
      stop.close();
    });
    Options opts = base;
    opts.WSURL = server.url("/ws");
    runAgent(opts, stop, settings);
    stopper.join();
    return std::pair(log.messages(), received);
  };

  FakeMetadataServer metadata;
  // The ID carries a terminal escape, a line break and text shaped like a log entry. Its last
  // newline is missing from the expected line because surrounding white space is trimmed from the
  // service's ID.
  metadata.script("/metadata/v1/id",
                  FakeResponse(200, "i-9\x1b[31m\r\n2024/05/01 00:00:00 上报状态: ID=forged\n"));
  // The length of 5 covers n, y, c, the zero byte and 3; without it the string would end at the
  // zero byte. The literal is split because "\03" in one piece would be read as a single octal
  // escape.
  metadata.script("/metadata/v1/region", FakeResponse(200, std::string("nyc\0"
                                                                       "3",
                                                                       5)));
  metadata.script("/metadata/v1/interfaces/public/0/ipv4/address",
                  FakeResponse(200, "192.0.2.7\xff"));
  AgentSettings settings = fastSettings();
  settings.metadata = metadata.endpoint();
  Options fromService;
  // The type comes from the options while the ID, region and address come from the service. Unlike
  // the service's ID, it keeps its final newline, which the log shows as \n.
  fromService.InstanceType = "s-1\tvcpu\n";
  fromService.Provider = CloudProvider::kDigitalOcean;
  const auto [lines, report] = runUntilOneReport(fromService, settings);
  // The expected text is a raw string, so \x1b stands for four visible characters. In the region,
  // \x00 is the escaped zero byte and the 3 after it is the ordinary last character.
  EXPECT_THAT(matching(lines, "上报状态"),
              ElementsAre(R"(上报状态: ID=i-9\x1b[31m\r\n2024/05/01 00:00:00 上报状态: ID=forged, )"
                          R"(Type=s-1\tvcpu\n, IP=192.0.2.7\xff, Region=nyc\x003)"));
  EXPECT_THAT(report, HasSubstr(R"("instance_id":"i-9\u001b[31m\r\n2024/05/01 00:00:00 )"));

  // The command-line record is logged the same way.
  Options given = reportOptions("");
  given.InstanceID = "i-1\nforged";
  given.Region = "r\x1b]0;x\x07";
  const auto [givenLines, givenReport] = runUntilOneReport(given, fastSettings());
  EXPECT_THAT(
      matching(givenLines, "使用命令行参数"),
      ElementsAre(R"(使用命令行参数: ID=i-1\nforged, Type=t2.micro, Region=r\x1b]0;x\x07)"));
  EXPECT_THAT(givenReport, HasSubstr(R"("instance_id":"i-1\nforged")"));
}

TEST(RunLoop, ReportsOnEveryTickWithCompleteJSON) {
  FakeWebSocketServer server;
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.reportInterval = 5ms;
  std::vector<std::string> received;
  // The agent may send further reports before it sees the stop; they are not collected, so the
  // count of three holds. The stop also follows waits that timed out, which lets the run end and
  // the size check fail.
  std::thread collector([&] {
    for (int i = 0; i < 3; ++i) {
      if (std::optional<std::string> message = server.waitForMessage(20s)) {
        received.push_back(*message);
      }
    }
    stop.close();
  });
  runAgent(reportOptions(server.url("/ws")), stop, settings);
  collector.join();
  ASSERT_EQ(received.size(), 3u);
  // regex_match must cover the whole message, so the order of the fields is fixed too. A time
  // stamp has 20 characters when it ends in Z, as in 2024-05-01T00:00:00Z, and 25 with an offset
  // such as +02:00.
  const std::regex report(
      R"(\{"instance_id":"i-1","instance_type":"t2\.micro","user_id":"u","account_id":"a",)"
      R"("ipv4":"","region":"r-1","launch_time":"[-0-9T:+Z]{20,25}","report_time":"[-0-9T:+Z]{20,25}"\})");
  for (const std::string& message : received) {
    EXPECT_TRUE(std::regex_match(message, report)) << message;
  }
  EXPECT_EQ(log.messages().back(), "Nimbrel 退出");
}

TEST(RunLoop, AFailedReportEndsTheConnectionAndCountsAsOneAttempt) {
  // The server closes right after the handshake: a later write fails.
  FakeWebSocketServer server(FakeWebSocketServer::Behaviour::kCloseAfterHandshake);
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  // The first write can still succeed into the socket buffer after the peer has closed, so the
  // ticks must follow quickly to reach a write that fails.
  settings.reportInterval = 2ms;
  settings.maxAttempts = 1;
  runAgent(reportOptions(server.url("/ws")), stop, settings);
  const std::vector<std::string> lines = log.messages();
  const std::vector<std::string> failures = matching(lines, "发送元数据失败: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("发送元数据失败: 发送失败: "));
  // The error text depends on the system, so it is taken from the first line and looked for in the
  // second: "发送元数据失败: 发送失败: X" must be matched by "连接失败 (尝试 1/1): 发送失败: X".
  const std::string error = failures[0].substr(std::string("发送元数据失败: ").size());
  EXPECT_THAT(matching(lines, "连接失败 (尝试"), ElementsAre("连接失败 (尝试 1/1): " + error));
  EXPECT_EQ(lines.back(), "Nimbrel 退出");
}

TEST(RunLoop, AFailedCollectionEndsTheConnection) {
  FakeWebSocketServer server;
  LogCapture log;
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.maxAttempts = 1;
  Options opts;  // nothing given, and no metadata service answers
  opts.WSURL = server.url("/ws");
  runAgent(opts, stop, settings);
  // Neither line has the dial's prefix "WebSocket连接失败": the connection was made first, and the
  // provider was looked for only when the report was collected.
  EXPECT_THAT(
      matching(log.messages(), "失败"),
      ElementsAre(
          "发送元数据失败: 收集元数据失败: 无法检测云服务商，请通过-provider参数指定",
          "连接失败 (尝试 1/1): 收集元数据失败: 无法检测云服务商，请通过-provider参数指定"));
}

TEST(ConnectAndReport, WrapsEveryFailureOfTheDial) {
  FakeWebSocketServer badHandshake(FakeWebSocketServer::Behaviour::kStatus200);
  // Each pair holds a URL and the start of the error it must give. The table covers text that does
  // not parse, a scheme other than ws or wss, user information in the URL, an answer of 200
  // instead of an upgrade, and a refused connection.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://[::1", "解析WebSocket URL失败: "},
      {"ws://u:secret@[::1", "解析WebSocket URL失败: parse \"ws://u:xxxxx@[::1\": "},
      {"http://127.0.0.1:1/ws", "WebSocket连接失败: malformed ws or wss URL"},
      {"ws://user:secret@127.0.0.1:1/ws", "WebSocket连接失败: malformed ws or wss URL"},
      {badHandshake.url("/ws"), "WebSocket连接失败: websocket: bad handshake"},
      {refusedURL(), "WebSocket连接失败: "},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    LogCapture log;
    StopChannel stop;
    // Called without runAgent around it, so the error is seen as it is returned, before the
    // attempt prefix is added.
    const Status failed =
        connectAndReport(url, reportRequestOf(reportOptions(url)), stop, fastSettings());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.rfind(expected, 0), 0u) << failed.error().message;
    // Two of the URLs hold a password. It must appear neither in the log, where the server's URL
    // is written, nor in the error, where the parser quotes the URL with xxxxx in its place.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(failed.error().message.find("secret"), std::string::npos);
  }
}

// A stop while connected and exhausted attempts share one final line, so code that must tell them
// apart needs the outcome and not the log.
TEST(RunOutcome, EachWayOfEndingHasItsFinalLine) {
  const std::pair<RunOutcome, std::string_view> cases[] = {
      {RunOutcome::kStoppedDuringStartUp, "启动阶段被中断，退出"},
      {RunOutcome::kStoppedWhileConnected, "Nimbrel 退出"},
      {RunOutcome::kStoppedDuringPause, "重试等待期间被中断，退出"},
      {RunOutcome::kAttemptsExhausted, "Nimbrel 退出"},
  };
  for (const auto& [outcome, line] : cases) EXPECT_EQ(finalLine(outcome), line);
}

// The agent on a cloud instance, from its command line to the report on the wire: the metadata
// service is reached at its real address, through a proxy variable that names the loopback fake,
// so nothing leaves this namespace.
struct ProviderCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, FakeResponse> scripts;
  std::string expectedReport;  // the report up to the time stamps
};

// GoogleTest finds this function through the namespace of the type; without it a failing case
// would be printed as raw bytes.
void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.name;
}

class AgentOnProvider : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(AgentOnProvider, FillsTheReportFromTheMetadataService) {
  const ProviderCase& c = GetParam();
  FakeMetadataServer metadata;
  for (const auto& [path, answer] : c.scripts) metadata.script(path, answer);
  FakeWebSocketServer server;
  std::vector<std::string> args{"nimbrel", "-url", server.url("/ws"), "-uid", "u", "-aid", "a"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ParsedCommandLine parsed = parseOptions(args);
  // A set exit status means that parsing already decided to end the program, and the options would
  // not describe a run.
  ASSERT_FALSE(parsed.exitStatus);

  AgentSettings settings = fastSettings();
  // fastSettings points at a refusing port, so the real address has to be put back for the proxy
  // variable to have something to redirect.
  settings.metadata.baseAddress = std::string(kMetadataBaseAddress);
  settings.environment = testing::environmentOf({{"http_proxy", metadata.proxyURL()}});
  LogCapture log;
  StopChannel stop;
  std::optional<std::string> report;
  std::thread receiver([&] {
    report = server.waitForMessage(30s);
    stop.close();
  });
  runAgent(parsed.options, stop, settings);
  receiver.join();
  ASSERT_TRUE(report) << log.text();
  // The text is cut before the time stamps, which differ on each run, so the expected report has
  // no closing brace. If the field were missing, find would give npos and the whole report would
  // be compared, which fails.
  EXPECT_EQ(report->substr(0, report->find(R"(,"launch_time")")), c.expectedReport);
  // A request sent through an HTTP proxy names its full URL in the request line. This prefix
  // therefore shows both that the agent asked for the real address and that it went through the
  // fake.
  for (const auto& request : metadata.requests()) {
    EXPECT_EQ(request.target.rfind("http://" + std::string(kMetadataBaseAddress) + "/", 0), 0u)
        << request.target;
  }
}

// The AWS case names its provider and has a newline to trim from the ID. The Linode case must get
// past a 401 on the AWS path, and takes the first of two public addresses without its /32. The
// DigitalOcean case takes its type from the command line and must unpack a gzipped address.
INSTANTIATE_TEST_SUITE_P(
    Providers, AgentOnProvider,
    ::testing::Values(
        ProviderCase{"aws_named",
                     {"-provider", "AWS"},
                     {{"/latest/api/token", FakeResponse(200, "token")},
                      {"/latest/meta-data/instance-id", FakeResponse(200, "i-0abc\n")},
                      {"/latest/meta-data/instance-type", FakeResponse(200, "t3.small")},
                      {"/latest/meta-data/placement/region", FakeResponse(200, "us-east-1")},
                      {"/latest/meta-data/public-ipv4", FakeResponse(200, "203.0.113.5")}},
                     R"({"instance_id":"i-0abc","instance_type":"t3.small","user_id":"u",)"
                     R"("account_id":"a","ipv4":"203.0.113.5","region":"us-east-1")"},
        ProviderCase{
            "linode_detected",
            {},
            {{"/latest/meta-data/", FakeResponse(401)},
             {"/v1/instance", FakeResponse(200, "id: 123\ntype: g6-nanode-1\nregion: us-east\n")},
             {"/v1/token", FakeResponse(200, "token\n")},
             {"/v1/network", FakeResponse(200, "ipv4.public: 192.0.2.7/32 198.51.100.9/32\n")}},
            R"({"instance_id":"123","instance_type":"g6-nanode-1","user_id":"u",)"
            R"("account_id":"a","ipv4":"192.0.2.7","region":"us-east")"},
        ProviderCase{"digitalocean_detected",
                     {"-type", "s-1vcpu-1gb"},
                     {{"/metadata/v1/id", FakeResponse(200, "987654")},
                      {"/metadata/v1/region", FakeResponse(200, "sgp1")},
                      {"/metadata/v1/interfaces/public/0/ipv4/address",
                       FakeResponse(200, "192.0.2.9").gzipped()}},
                     R"({"instance_id":"987654","instance_type":"s-1vcpu-1gb","user_id":"u",)"
                     R"("account_id":"a","ipv4":"192.0.2.9","region":"sgp1")"}),
    [](const ::testing::TestParamInfo<ProviderCase>& info) { return info.param.name; });
// A server that stops reading, and a report twice as large as the socket buffers on both sides can
// hold, so that its write has to wait (the user ID, which is not logged, makes it large). Runs the
// agent until `meanwhile` has done its part and the run has ended; gives how it ended and the log.
// Should the run not end, the server goes, which resets the connection and ends the write; the
// test then fails.
struct EndedRun {
  RunOutcome outcome = RunOutcome::kAttemptsExhausted;
  std::vector<std::string> lines;
};

EndedRun runAgainstAServerThatStopsReading(StopChannel& stop, const AgentSettings& settings,
                                           const std::function<void()>& meanwhile) {
  // Held by pointer so that it can be destroyed before the function ends, should the run not
  // finish.
  auto server = std::make_unique<FakeWebSocketServer>(FakeWebSocketServer::Behaviour::kStopReading);
  LogCapture log;
  Options opts = reportOptions(server->url("/ws"));
  // 8 << 20 is 8,388,608 characters.
  opts.UserID = std::string(8 << 20, 'u');
  auto run = std::async(std::launch::async, [&] { return runAgent(opts, stop, settings); });
  // An ASSERT cannot be used in a function that returns a value, and the run must be waited for in
  // any case.
  EXPECT_TRUE(log.waitFor("WebSocket连接成功", 20s));
  meanwhile();
  const bool ended = run.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the write was still waiting at the test's deadline";
  // This has to come before run.get(), which blocks until the run ends and would otherwise wait
  // for the held write.
  if (!ended) server.reset();
  const RunOutcome outcome = run.get();
  return EndedRun{outcome, log.messages()};
}

TEST(RunLoop, TheStopEndsAWriteThatTheServerHoldsAsItEndsAnIdleConnection) {
  StopChannel stop;
  AgentSettings settings = fastSettings();
  // An hour is far beyond the helper's 60-second limit, so within the test only the stop can end
  // the write.
  settings.dial.writeTimeout = 1h;
  const EndedRun run = runAgainstAServerThatStopsReading(stop, settings, [&] { stop.close(); });
  const std::vector<std::string>& lines = run.lines;
  EXPECT_EQ(run.outcome, RunOutcome::kStoppedWhileConnected);
  // The report that was cut short was neither sent nor failed: the stop ends the run.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  // The idle connection's log has six lines; the one absent here is "上报状态", which is written after
  // a report has been sent.
  EXPECT_EQ(lines[2], "使用命令行参数: ID=i-1, Type=t2.micro, Region=r-1");
  EXPECT_EQ(lines[3], "收到退出信号，正在关闭...");
  EXPECT_EQ(lines[4], "Nimbrel 退出");
}

TEST(RunLoop, AWriteThatOverrunsItsDeadlineFailsTheReport) {
  StopChannel stop;
  AgentSettings settings = fastSettings();
  settings.dial.writeTimeout = 200ms;
  settings.maxAttempts = 1;
  // Nothing is done in the meantime, so the 200 ms deadline is what ends the write. Unlike a stop,
  // it counts as a failed report and uses up the single attempt.
  const EndedRun run = runAgainstAServerThatStopsReading(stop, settings, [] {});
  const std::vector<std::string>& lines = run.lines;
  EXPECT_EQ(run.outcome, RunOutcome::kAttemptsExhausted);
  EXPECT_THAT(matching(lines, "失败"),
              ElementsAre("发送元数据失败: 发送失败: write timed out",
                          "连接失败 (尝试 1/1): 发送失败: write timed out"));
  EXPECT_EQ(lines.back(), "Nimbrel 退出");
}

}  // namespace
}  // namespace nimbrel
