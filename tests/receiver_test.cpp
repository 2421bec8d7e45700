/*
 * Runs the receiver binary as a child process and checks it from outside: what it answers on its
 * socket, what it prints, what it logs and how it exits. The fixtures start the process on a
 * loopback port and hold the test back until it logs that it listens. A test then connects with
 * the project's own WebSocket client, with a Python one, or with a raw socket for bytes a proper
 * client would not send. Reports are expected on standard output and diagnostics on the error
 * stream, so the tests wait for text on the one or the other before they judge it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "net/websocket/websocket_client.h"
#include "report/instance_metadata.h"
#include "support/child_process.h"
#include "support/fake_websocket_server.h"
#include "support/loopback_listener.h"
#include "support/outside_world.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// GoogleTest builds a fresh fixture for each test, so no test sees the output, connections or port
// setting of another test's receiver.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the start because it goes into the child's command line and,
    // later, into the URLs and raw connections of the tests.
    port_ = testing::freeLoopbackPort();
    receiver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{NIMBREL_RECEIVER_BINARY, "-listen",
                                 "127.0.0.1:" + std::to_string(port_), "-path", "/reports"});
    // Without this wait a test could connect before the socket listens and be refused. An ASSERT
    // failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(receiver_->waitForErrors("listening on ws://127.0.0.1:", 10s))
        << receiver_->errors();
  }

  // Returns the Result unopened, since some tests expect the dial to fail and look at its error.
  // The client gets an outside world built from an empty set of environment settings.
  Result<std::unique_ptr<WebSocketConnection>> dial(const std::string& path) {
    const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
    return dialWebSocket(parseURL("ws://127.0.0.1:" + std::to_string(port_) + path).value(),
                         WebSocketDialLimits{}, world);
  }

  // A plain TCP connection to the receiver, for bytes no WebSocket client would send; -1 on
  // failure.
  int connectRaw() const { return testing::connectToLoopback(port_); }

  int port_ = 0;
  // A pointer because the process is created in SetUp and not with the fixture, which lets a
  // derived fixture choose other arguments.
  std::unique_ptr<ChildProcess> receiver_;
};

// Whether the peer closed `fd` (end of stream or reset) within `timeout`; what it sent before is
// appended to `received`.
bool closedByPeer(int fd, std::chrono::milliseconds timeout, std::string* received = nullptr) {
  // The deadline is fixed once, so a peer that keeps sending small pieces cannot stretch the wait
  // beyond `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Besides ending the wait, this keeps the value given to poll positive: a negative one would
    // make it block without limit.
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // Zero (nothing came) and -1 (an interrupted call, for example) both go round again, where the
    // deadline check decides.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // 0 is an orderly end of stream and -1 an error such as a reset; both count as closed.
    if (n <= 0) return true;
    if (received != nullptr) received->append(chunk, static_cast<std::size_t>(n));
  }
}

TEST_F(ReceiverTest, PrintsOneLinePerReport) {
  auto connection = dial("/reports?from=test");
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  const std::string report = encodeReportJSON(
      {"i-0abc", "t3.micro", "u1", "a1", "192.0.2.1", "eu-west-1", "launch", "now"});
  // Long in an extra field: the report's own fields are bounded.
  const std::string longReport =
      encodeReportJSON({"i-0abd", "t3.micro", "u1", "a1", "", "", "", ""})
          .insert(1, "\"note\":\"" + std::string(10000, 'p') + "\",");
  // A report may hold line breaks between its fields and any character in its values: it can
  // neither end its line nor forge another one.
  const std::string forging =
      "{\r\n\"x\":\"\",\n" +
      encodeReportJSON({"i-0abe", "", "forged\u0085", "a1", "", "", "", ""}).substr(1);
  ASSERT_TRUE(connection.value()->writeText(report).ok());
  ASSERT_TRUE(connection.value()->writeText(longReport).ok());
  ASSERT_TRUE(connection.value()->writeText(forging).ok());
  // The first report has "now" as its report time, so this text with an empty one can first appear
  // at the end of the long report. Its line has then arrived to the last byte.
  ASSERT_TRUE(receiver_->waitForOutput("\"report_time\":\"\"}\n", 10s)) << receiver_->errors();
  ASSERT_TRUE(receiver_->waitForOutput("i-0abe", 10s)) << receiver_->errors();
  // Group 1 is the time zone and group 2 the message. The client's port is whatever the system
  // gave it, hence `\d+`. The dot matches no line break, so a raw carriage return inside a message
  // fails the match as well.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1:\d+ (.*))");
  std::istringstream lines(receiver_->output());
  std::vector<std::string> messages;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    // The text is cut in the failure message because one of the lines is over 10000 characters
    // long.
    ASSERT_TRUE(std::regex_match(text, match, line)) << text.substr(0, 200);
    messages.push_back(match[2]);
  }
  // Three reports were sent; a line break copied as it is from the third would give more lines
  // than that, or one without a time stamp.
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[0], report);
  EXPECT_EQ(messages[1], longReport);
  EXPECT_TRUE(messages[2].starts_with(R"({\r\n"x":"",\n"instance_id":"i-0abe")")) << messages[2];
  EXPECT_NE(messages[2].find(R"("user_id":"forged\u0085")"), std::string::npos) << messages[2];
}

TEST_F(ReceiverTest, TalksToARealClientWithCompressionPingAndClose) {
  // python3-websockets offers permessage-deflate, pings and waits for the closing handshake.
  const std::string script =
      "import asyncio, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:" +
      std::to_string(port_) +
      "/reports', close_timeout=5) as ws:\n"
      "        print(ws.response_headers.get('Sec-WebSocket-Extensions'), flush=True)\n"
      "        await ws.send('{\"instance_id\":\"i-1\",\"instance_type\":\"\",\"note\":\"' +\n"
      "            'c' * 5000 + "
      "'\",\"user_id\":\"\",\"account_id\":\"a\",\"ipv4\":\"\",\"region\":\"\",'\n"
      "            '\"launch_time\":\"\",\"report_time\":\"\"}')\n"
      "        await asyncio.wait_for(await ws.ping(), 5)\n"
      "        print('pong', flush=True)\n"
      "asyncio.run(main())\n";
  ChildProcess client({"/usr/bin/python3", "-c", script});
  // An exception in the script, such as a pong that does not come within 5 s, makes Python exit
  // with a status other than 0.
  EXPECT_EQ(client.wait(20s), 0) << client.errors();
  EXPECT_TRUE(client.waitForOutput("pong\n", 5s));
  EXPECT_EQ(client.output(),
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover\npong\n");
  // The 5000 letters went out after compression was agreed and must be printed in full, as plain
  // text.
  EXPECT_TRUE(receiver_->waitForOutput(std::string(5000, 'c') + "\",", 5s));
}

TEST_F(ReceiverTest, RefusesOtherPathsAndBadRequests) {
  // "/reports/x" shows that the path must match as a whole and not just by its beginning.
  for (const std::string path : {"/", "/reports/x", "/other"}) {
    SCOPED_TRACE(path);
    auto connection = dial(path);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, "websocket: bad handshake");
  }
  // The first two requests both lack the upgrade headers and differ in the path: an unknown path
  // gives 404, the right path with a request that is no valid opening gives 400.
  const struct {
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /reports HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /reports HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /reports HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error the test can report;
    // otherwise SIGPIPE would end the whole test program.
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    std::string answer;
    char chunk[1024];
    // Reads until the receiver closes, so this also relies on a refused connection being ended and
    // not kept alive for another request.
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
    close(fd);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer;
  }
}

TEST_F(ReceiverTest, LogsAMalformedFrameAndClosesThatConnection) {
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  // An upgrade, then, once it is answered, an unmasked text frame, which no client may send.
  const std::string upgrade =
      "GET /reports HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(upgrade.size()));
  std::string answer;
  char chunk[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // An end of stream before the blank line fails here; otherwise the loop would spin on a closed
    // socket.
    ASSERT_GT(n, 0);
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  // The accept value that RFC 6455 works out for the sample key sent above.
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);
  // 0x81 is a final text frame. 0x02 is a length of 2 with the mask bit clear; a masked frame
  // would have 0x82 and four key bytes before "hi".
  ASSERT_EQ(send(fd, "\x81\x02hi", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closedByPeer(fd, 10s));
  close(fd);
  EXPECT_TRUE(receiver_->waitForErrors("websocket: The WebSocket frame was unmasked\n", 5s))
      << receiver_->errors();
  EXPECT_EQ(receiver_->output(), "");
  // The receiver itself goes on.
  auto connection = dial("/reports");
  ASSERT_TRUE(connection.ok()) << connection.error().message;
}

TEST_F(ReceiverTest, StopsInAnOrderlyWayOnSignals) {
  auto connection = dial("/reports");
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  // `connection` is still open at this point, so the receiver has to stop with a client attached.
  receiver_->signal(SIGINT);
  // Status 0 means that the process handled the signal and left by itself.
  EXPECT_EQ(receiver_->wait(10s), 0);
  EXPECT_TRUE(receiver_->waitForErrors("received signal Interrupt, stopping", 5s))
      << receiver_->errors();
}

// The same receiver with room for two connections and an idle time-out of 1 s, small enough to
// reach both limits within a test.
class LimitedReceiverTest : public ReceiverTest {
 protected:
  // Replaces the base SetUp and does not call it, as that would start a receiver without these
  // limits.
  void SetUp() override {
    port_ = testing::freeLoopbackPort();
    receiver_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(port_), "-path",
        "/reports", "-max-connections", "2", "-idle-timeout", "1"});
    ASSERT_TRUE(receiver_->waitForErrors("listening on ws://127.0.0.1:", 10s))
        << receiver_->errors();
  }
};

TEST_F(LimitedReceiverTest, ClosesIdleConnections) {
  // Silent before the request, and silent after the upgrade.
  const int silent = connectRaw();
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closedByPeer(silent, 10s));
  close(silent);
  EXPECT_TRUE(receiver_->waitForErrors("closed after 1 s without a whole request", 5s))
      << receiver_->errors();

  auto connection = dial("/reports");
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  // The client stays connected and sends nothing. The log text differs from the one above: before
  // the upgrade a whole request is awaited, afterwards a message.
  EXPECT_TRUE(receiver_->waitForErrors("closed after 1 s without a message", 10s))
      << receiver_->errors();
}

TEST_F(LimitedReceiverTest, RefusesConnectionsBeyondTheLimit) {
  const int first = connectRaw();
  const int second = connectRaw();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // The first two are held open by a request that never ends; the third is turned away.
  for (const int fd : {first, second}) ASSERT_EQ(send(fd, "GET", 3, MSG_NOSIGNAL), 3);
  // The idle time-out runs for the first two as well, so nothing slow may come before this
  // connect: after 1 s they would be closed and leave their places free.
  const int third = connectRaw();
  ASSERT_GE(third, 0);
  std::string answer;
  // The third client sends nothing; the 503 must come on connecting alone.
  EXPECT_TRUE(closedByPeer(third, 10s, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  close(third);
  EXPECT_TRUE(receiver_->waitForErrors("refused: 2 connections open", 5s)) << receiver_->errors();

  // Once one has gone, a new one is served again.
  close(first);
  close(second);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Result<std::unique_ptr<WebSocketConnection>> connection = dial("/reports");
  // The receiver learns of the two closed sockets in its own time, so early dials may still be
  // refused; they are repeated for up to 10 s.
  while (!connection.ok() && std::chrono::steady_clock::now() < deadline) {
    connection = dial("/reports");
  }
  ASSERT_TRUE(connection.ok()) << connection.error().message;
}

TEST(ReceiverStartTest, ReportsAPortInUseAndBadOptions) {
  // Holds a port for the whole test, so that both `-listen` and `-web-listen` can be pointed at
  // one already in use.
  testing::FakeWebSocketServer occupant;
  testing::TemporaryDirectory directory;
  const std::string notOurs = directory.path() + "/notes";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a receiver opens it.
  std::ofstream(notOurs) << "someone's notes, not a database\n";
  const std::string address = "127.0.0.1:" + std::to_string(occupant.port());
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const std::string missingKey = directory.path() + "/missing.key";
  const std::string users = directory.path() + "/web-users";
  std::ofstream(users) << "ops:$2y$05$z8MU98ojoNBKT5eiwOnQF.4yyxL2nPKE9HYRvK5mVAqC82Oze.152\n"
                       << "viewer:$apr1$Rk2b1g3N$Vx2mWZk6hO1mXf0QwTg3m/\n";
  // Status 2 goes with a bad command line and is followed by the usage text, status 1 with
  // well-formed options that fail at the start, and 0 with `-h`. Port 65616 is past 65535 and
  // would become 80 if cut to 16 bits, so it must be refused. Port 0 in the `-web-listen` case
  // leaves the choice to the system, so only the web address clashes.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"-listen", address}, 1, "listen " + address + ": address already in use\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage: nimbrel-receiver"},
      {{"-max-connections", "0"},
       2,
       "invalid value \"0\" for -max-connections: 1 to 100000\nUsage: nimbrel-receiver"},
      {{"-idle-timeout=5x"},
       2,
       "invalid value \"5x\" for -idle-timeout: a duration such as 90, 90s, 15m, 12h or 7d\n"
       "Usage: nimbrel-receiver"},
      {{"-db", notOurs},
       1,
       notOurs + ": not a Nimbrel receiver database (file is not a database); left as it is\n"},
      {{"-listen", "127.0.0.1:65616"},
       2,
       "invalid value \"127.0.0.1:65616\" for -listen: ADDRESS:PORT with a port from 0 to 65535\n"
       "Usage: nimbrel-receiver"},
      {{"-path", "/metrics"},
       2,
       "invalid value \"/metrics\" for -path: a path of its own, not /, /metrics, /healthz or "
       "/api/...\nUsage: nimbrel-receiver"},
      {{"-cert", tls.certificateFile, "-key", missingKey},
       1,
       "-key " + missingKey + ": no such file or directory\n"},
      {{"-web-users", users},
       1,
       "-web-users: " + users + ", line 2: not a bcrypt hash ($2y$, $2b$ or $2a$, htpasswd -B)\n"},
      {{"-web-users", missingKey},
       1,
       "-web-users: " + missingKey + ": no such file or directory\n"},
      {{"-listen", "127.0.0.1:0", "-web-listen", address},
       1,
       "-web-listen: listen " + address + ": address already in use\n"},
      {{"-h"}, 0, "Usage: nimbrel-receiver"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NIMBREL_RECEIVER_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess receiver(argv);
    // In these cases the receiver must end by itself; one that started serving would still be
    // running after 10 s.
    EXPECT_EQ(receiver.wait(10s), c.status);
    EXPECT_TRUE(receiver.waitForErrors(c.error, 5s)) << receiver.errors();
  }
}

}  // namespace
}  // namespace nimbrel
