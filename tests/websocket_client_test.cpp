#include "net/websocket/websocket_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <tuple>

#include "net/http/http_head_reader.h"
#include "net/websocket/websocket_frame.h"
#include "net/websocket/websocket_handshake.h"
#include "support/child_process.h"
#include "support/fake_websocket_server.h"
#include "support/loopback_listener.h"
#include "support/one_answer_proxy.h"
#include "support/outside_world.h"
#include "support/own_sockets.h"
#include "support/silent_resolver.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using testing::FakeWebSocketServer;
using testing::OneAnswerProxy;
using Behaviour = FakeWebSocketServer::Behaviour;
using namespace std::chrono_literals;

// Bytes 0, 1, 2, ... in order, so that the key and every mask are known.
RandomSource countingRandom() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> buffer) -> Status {
    for (std::uint8_t& byte : buffer) byte = (*next)++;
    return {};
  };
}

// What one dial of a test is given.
struct TestDial {
  WebSocketDialLimits limits;
  OutsideWorld world;
  const Interrupt* interrupt = nullptr;
};

TestDial testOptions(std::chrono::milliseconds timeout = 10s) {
  TestDial options{{}, testing::outsideWorldWith(testing::environmentOf({}))};
  options.limits.handshakeTimeout = timeout;
  options.world.random = countingRandom();
  return options;
}

Result<std::unique_ptr<WebSocketConnection>> dial(const std::string& text,
                                                  const TestDial& options) {
  Result<URL> url = parseURL(text);
  if (!url.ok()) return url.error();
  return dialWebSocket(url.value(), options.limits, options.world, options.interrupt);
}

std::string masked(std::string_view payload, std::initializer_list<std::uint8_t> mask) {
  std::string out(payload);
  const std::vector<std::uint8_t> key(mask);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<char>(key[i % 4]);
  return out;
}

TEST(WebSocketClientTest, SendsTheExactUpgradeRequestAndFrames) {
  FakeWebSocketServer server;
  auto connection = dial(server.url("/ws?x=1&y=%20#fragment"), testOptions());
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  EXPECT_EQ(server.waitForRequest(5s).value_or(""),
            "GET /ws?x=1&y=%20 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "User-Agent: Nimbrel/" NIMBREL_VERSION
                "\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "Upgrade: websocket\r\n"
                "\r\n");

  const std::string report = "{\"instance_id\":\"i-0abc\"}" + std::string(120, ' ');
  ASSERT_TRUE(connection.value()->writeText("hello").ok());
  ASSERT_TRUE(connection.value()->writeText(report).ok());
  EXPECT_EQ(server.waitForMessage(5s), "hello");
  EXPECT_EQ(server.waitForMessage(5s), report);
  connection.value()->close();
  const std::string expected =
      std::string("\x81\x85\x10\x11\x12\x13") + masked("hello", {0x10, 0x11, 0x12, 0x13}) +
      std::string("\x81\xFE\x00\x90\x14\x15\x16\x17", 8) + masked(report, {0x14, 0x15, 0x16, 0x17});
  EXPECT_EQ(server.waitForClientClose(5s), expected);
  EXPECT_EQ(server.frameError(), "");
}

TEST(WebSocketClientTest, FragmentsAndCompressesWhenTheServerForcesDeflate) {
  std::string message;
  for (int i = 0; i < 10000; ++i) message.push_back(static_cast<char>('a' + i % 26));
  for (Behaviour behaviour : {Behaviour::kAccept, Behaviour::kForceDeflate}) {
    SCOPED_TRACE(static_cast<int>(behaviour));
    FakeWebSocketServer server(behaviour);
    auto connection = dial(server.url(), testOptions());
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    ASSERT_TRUE(connection.value()->writeText(message).ok());
    ASSERT_TRUE(connection.value()->writeText("second").ok());
    EXPECT_EQ(server.waitForMessage(5s), message);
    EXPECT_EQ(server.waitForMessage(5s), "second");
    connection.value().reset();
    const std::string wire = server.waitForClientClose(5s).value_or("");
    if (behaviour == Behaviour::kAccept) {
      EXPECT_EQ(wire.size(), 10000u + 3 * 8 + 6 + 6);  // three frames, then one small one
    } else {
      ASSERT_FALSE(wire.empty());
      EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 0xC1);  // FIN, RSV1, text
      EXPECT_LT(wire.size(), 1000u);
    }
    EXPECT_EQ(server.frameError(), "");
  }
}

TEST(WebSocketClientTest, FailsOnAFaultyAnswer) {
  const std::tuple<Behaviour, std::string, ErrorKind> cases[] = {
      {Behaviour::kWrongAcceptValue, "websocket: bad handshake", ErrorKind::kMalformed},
      {Behaviour::kStatus200, "websocket: bad handshake", ErrorKind::kMalformed},
      {Behaviour::kForceDeflateWithoutClientParameter, "websocket: invalid compression negotiation",
       ErrorKind::kMalformed},
      {Behaviour::kSilent, "handshake timed out", ErrorKind::kTimeout},
  };
  for (const auto& [behaviour, expected, kind] : cases) {
    SCOPED_TRACE(expected);
    FakeWebSocketServer server(behaviour);
    auto connection = dial(server.url(), testOptions(300ms));
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, expected);
    EXPECT_EQ(connection.error().kind, kind);
  }
}

// The proxy's reason phrase becomes the error, and so reaches the log: it is escaped.
TEST(WebSocketClientTest, EscapesTheReasonPhraseOfARefusingProxy) {
  OneAnswerProxy proxy("HTTP/1.1 403 Go away\x1b[2J\rforged\xff\r\nContent-Length: 0\r\n\r\n");
  TestDial options = testOptions();
  options.world.environment = testing::environmentOf({{"HTTP_PROXY", proxy.url()}});
  auto connection = dial("ws://192.0.2.1/ws", options);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().message, R"(Go away\x1b[2J\rforged\xff)");
  EXPECT_EQ(connection.error().kind, ErrorKind::kRefused);
}

// Only a 200 opens the tunnel: any other answer to CONNECT, a success of another kind included,
// fails the dial. An answer without a reason phrase still says what the proxy answered.
TEST(WebSocketClientTest, OnlyA200OpensTheTunnel) {
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\n\r\n", "Created"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
      {"HTTP/1.1 204\r\n\r\n", "proxy answered CONNECT with status 204"},
      {"HTTP/1.1 299 \r\n\r\n", "proxy answered CONNECT with status 299"},
      {"HTTP/1.1 403\r\nContent-Length: 0\r\n\r\n", "proxy answered CONNECT with status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    OneAnswerProxy proxy(c.answer);
    TestDial options = testOptions(2s);
    options.world.environment = testing::environmentOf({{"HTTP_PROXY", proxy.url()}});
    auto connection = dial("ws://192.0.2.1/ws", options);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, c.expected);
  }
}

// The proxy decision seen through the process's real environment, where libcurl would look
// itself: entries our rules reject, and a lower-case no_proxy beside NO_PROXY, send nothing
// direct. The proxy's refusal shows that the dial went to it.
TEST(WebSocketClientTest, OnlyOurSelectionDecidesInTheRealEnvironment) {
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"NO_PROXY", "192.0.0.0/08"}},
      {{"NO_PROXY", "example.com"}, {"no_proxy", "192.0.2.1"}},
      {{"NO_PROXY", "example.com"}, {"no_proxy", "*"}},
  };
  for (const auto& variables : cases) {
    SCOPED_TRACE(::testing::PrintToString(variables));
    OneAnswerProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    auto all = variables;
    all["HTTP_PROXY"] = proxy.url();
    const testing::ScopedProcessEnvironment environment(all);
    TestDial options = testOptions(2s);
    options.world.environment = processEnvironment();
    auto connection = dial("ws://192.0.2.1/ws", options);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, "Forbidden");
  }
}

TEST(WebSocketClientTest, ReportsAWriteToAClosedConnection) {
  FakeWebSocketServer server(Behaviour::kCloseAfterHandshake);
  auto connection = dial(server.url(), testOptions());
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(server.waitForServerClose(5s));
  // The first writes may still fit into the socket buffer before the reset arrives.
  Status failure;
  for (int i = 0; i < 200 && failure.ok(); ++i) failure = connection.value()->writeText("report");
  ASSERT_FALSE(failure.ok());
  EXPECT_FALSE(failure.error().message.empty());
  std::printf("write to a closed connection: %s\n", failure.error().message.c_str());
  connection.value()->close();
  EXPECT_EQ(connection.value()->writeText("x").error().message, "the connection is closed");
}

TEST(WebSocketClientTest, RefusesURLsThatAreNotPlainWsOrWss) {
  for (const std::string url : {"http://127.0.0.1/ws", "wss://user:pw@127.0.0.1/ws",
                                "ws://user@127.0.0.1/ws", "ws:opaque", "ws:///ws"}) {
    SCOPED_TRACE(url);
    auto connection = dial(url, testOptions());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, "malformed ws or wss URL");
    EXPECT_EQ(connection.error().kind, ErrorKind::kMalformed);
  }
}

// A listener whose backlog is full and that never accepts: further connection attempts hang, so the
// budget runs out inside libcurl's connect.
TEST(WebSocketClientTest, TimesOutWhileConnecting) {
  const testing::LoopbackListener listener(0);
  const int fillers[] = {testing::connectToLoopback(listener.port(), true),
                         testing::connectToLoopback(listener.port(), true)};
  auto connection = dial("ws://" + listener.address() + "/ws", testOptions(300ms));
  ASSERT_FALSE(connection.ok());
  std::printf("connect time-out: %s\n", connection.error().message.c_str());
  // libcurl words it one way or the other, depending on which of its timers sees the end first:
  // the kind says it.
  EXPECT_EQ(connection.error().kind, ErrorKind::kTimeout) << connection.error().message;
  for (int fd : fillers) close(fd);
}

TEST(WebSocketClientTest, ReportsARefusedConnection) {
  const int port = testing::freeLoopbackPort();
  auto connection = dial("ws://127.0.0.1:" + std::to_string(port) + "/ws", testOptions());
  ASSERT_FALSE(connection.ok());
  std::printf("refused: %s\n", connection.error().message.c_str());
  EXPECT_NE(connection.error().message.find("Couldn't connect to server"), std::string::npos);
  EXPECT_EQ(connection.error().kind, ErrorKind::kRefused);
}

// Writes 1 MiB messages until one fails: the socket buffers hold a few megabytes, so against a
// server that reads nothing a write soon has to wait. Gives the failure, or "all written".
std::string writeUntilAFailure(WebSocketConnection& connection) {
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    const Status written = connection.writeText(chunk);
    if (!written.ok()) return written.error().message;
  }
  return "all written";
}

// Runs writeUntilAFailure in a thread and waits for it with a deadline. A write that never returns
// would hold the test for good, so on time-out the server goes, which resets the connection and
// ends the write.
std::optional<std::string> writeUntilAFailureWithin(
    WebSocketConnection& connection, std::unique_ptr<FakeWebSocketServer>& server,
    std::chrono::milliseconds deadline, const std::function<void()>& meanwhile = [] {}) {
  auto failure = std::async(std::launch::async, [&] { return writeUntilAFailure(connection); });
  meanwhile();
  if (failure.wait_for(deadline) == std::future_status::ready) return failure.get();
  server.reset();
  failure.wait();
  return std::nullopt;
}

TEST(WebSocketClientTest, AWriteThatCannotCompleteFailsAtItsDeadline) {
  auto server = std::make_unique<FakeWebSocketServer>(Behaviour::kStopReading);
  TestDial options = testOptions();
  options.limits.writeTimeout = 200ms;
  auto connection = dial(server->url(), options);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  const std::optional<std::string> failure =
      writeUntilAFailureWithin(*connection.value(), server, 20s);
  ASSERT_TRUE(failure) << "the write was still waiting at the test's deadline";
  EXPECT_EQ(*failure, "write timed out");
  // Part of a frame went out: nothing more may follow it on this connection, which failed by a
  // time-out.
  const Status after = connection.value()->writeText("report");
  EXPECT_EQ(after.error().message, "the connection is unusable after a failed write");
  EXPECT_EQ(after.error().kind, ErrorKind::kTimeout);
}

TEST(WebSocketClientTest, AWaitingWriteEndsWhenTheInterruptIsRaised) {
  for (const bool raisedBeforeTheWrite : {true, false}) {
    SCOPED_TRACE(raisedBeforeTheWrite ? "raised before the write" : "raised while it writes");
    auto server = std::make_unique<FakeWebSocketServer>(Behaviour::kStopReading);
    Interrupt interrupt;
    TestDial options = testOptions();
    options.limits.writeTimeout = 1h;
    options.interrupt = &interrupt;
    auto connection = dial(server->url(), options);
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    if (raisedBeforeTheWrite) interrupt.raise();
    const std::optional<std::string> failure =
        writeUntilAFailureWithin(*connection.value(), server, 20s, [&] { interrupt.raise(); });
    ASSERT_TRUE(failure) << "the write was still waiting at the test's deadline";
    EXPECT_EQ(*failure, "the write was interrupted");
    EXPECT_EQ(connection.value()->writeText("x").error().kind, ErrorKind::kStopped);
  }
}

// A server host that goes away without a reset: the data written after it went is never
// acknowledged, and the kernel gives the connection up after the acknowledgement time-out.
TEST(WebSocketClientTest, ADeadPeerFailsTheConnectionAfterTheAcknowledgementTimeout) {
  FakeWebSocketServer server(Behaviour::kVanishAfterFirstMessage);
  TestDial options = testOptions();
  options.limits.acknowledgementTimeout = 300ms;
  auto connection = dial(server.url(), options);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText("first").ok());
  ASSERT_EQ(server.waitForMessage(5s).value_or("(none)"), "first");
  ASSERT_EQ(server.frameError(), "");

  const int socket = testing::ownSocketConnectedTo(server.port());
  ASSERT_GE(socket, 0);
  int keepAlive = 0;
  socklen_t length = sizeof keepAlive;
  ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length), 0);
  EXPECT_EQ(keepAlive, 1);

  // The kernel takes this one into its buffer: nobody is there to acknowledge it.
  ASSERT_TRUE(connection.value()->writeText("second").ok());
  pollfd entry{socket, 0, 0};  // errors and hang-ups are always reported
  ASSERT_EQ(poll(&entry, 1, 20000), 1) << "the connection was still alive at the test's deadline";
  int error = 0;
  length = sizeof error;
  ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_FALSE(connection.value()->writeText("third").ok());
}

// libcurl resolves names in a thread of its own and, unless told otherwise, waits for that thread
// when the budget runs out: a resolver that answers late would hold the dial past its budget.
TEST(WebSocketClientTest, TheDialEndsAtItsBudgetWhileTheResolverNeverAnswers) {
  testing::SilentResolver resolver(20s);
  auto dialed = std::async(std::launch::async, [] {
    return dial("ws://monitor.nimbrel.test:8080/ws", testOptions(300ms));
  });
  ASSERT_TRUE(resolver.waitForQuery(10s)) << "the name was never asked for";
  ASSERT_EQ(dialed.wait_for(10s), std::future_status::ready)
      << "the dial was still waiting for the resolver at the test's deadline";
  const auto connection = dialed.get();
  ASSERT_FALSE(connection.ok());
  std::printf("resolver time-out: %s\n", connection.error().message.c_str());
  EXPECT_TRUE(connection.error().message.starts_with("Resolving timed out after "));
  EXPECT_EQ(connection.error().kind, ErrorKind::kTimeout);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// A server that answers an upgrade from a script: it reads the request head, sends the first
// `cut` bytes of `answer` in pieces of `pieceSize` bytes, then closes its side. One connection.
class ScriptedUpgradeServer {
 public:
  ScriptedUpgradeServer(const std::string& answer, std::size_t cut, std::size_t pieceSize)
      : answer_(answer.substr(0, cut)), pieceSize_(pieceSize) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpgradeServer() { thread_.join(); }

  std::string url() const { return "ws://" + listener_.address() + "/ws"; }

 private:
  void serve() {
    pollfd waiting{listener_.fd(), POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return;
    const int fd = listener_.accept();
    if (fd < 0) return;
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const ReceiveBytes receive = testing::receiveFromSocket(fd);
    std::string input;
    const Result<HeadRead> request = readHead(input, 64 * 1024, receive);
    if (request.ok() && request.value().end == HeadEnd::kComplete) {
      for (std::size_t at = 0; at < answer_.size(); at += pieceSize_) {
        const std::string_view piece = std::string_view(answer_).substr(at, pieceSize_);
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(piece.size())) {
          break;
        }
      }
      shutdown(fd, SHUT_WR);
      // Until the client goes, so that it reads the close and not a reset.
      while (receive(input).value()) {
      }
    }
    close(fd);
  }

  testing::LoopbackListener listener_;
  std::string answer_;
  std::size_t pieceSize_;
  std::thread thread_;
};

// The answer to the key that countingRandom() gives, with `padding` more header lines.
std::string upgradeAnswer(const std::string& padding = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         padding + "Sec-WebSocket-Accept: " + webSocketAcceptKey("AAECAwQFBgcICQoLDA0ODw==") +
         "\r\n\r\n";
}

// The server fails at every step of its answer: closed after 0, 1, 2, ... bytes, the dial fails
// with the close; the whole answer, in one piece or byte by byte, succeeds.
TEST(WebSocketDialFailLoop, ServerClosesAfterEveryByteOfTheAnswer) {
  const std::string answer = upgradeAnswer();
  for (const std::size_t pieceSize : {answer.size(), std::size_t{1}, std::size_t{7}}) {
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes, pieces of " +
                   std::to_string(pieceSize));
      ScriptedUpgradeServer server(answer, cut, pieceSize);
      auto connection = dial(server.url(), testOptions(5s));
      if (cut < answer.size()) {
        ASSERT_FALSE(connection.ok());
        EXPECT_EQ(connection.error().message,
                  "the server closed the connection during the handshake");
      } else {
        ASSERT_TRUE(connection.ok()) << connection.error().message;
      }
    }
  }
}

// What a diagnosis hears after the upgrade (the agent never asks): the server's close frame past
// its other frames, whether it came with the answer's head or byte by byte; a close without a code;
// and the faults: a close frame of one byte, a connection ended without a close frame.
TEST(WebSocketDialFailLoop, AwaitingTheServersCloseReadsItsFrames) {
  const auto frame = [](Opcode opcode, const std::string& payload) {
    return encodeFrame(Frame{true, false, opcode, payload}, std::nullopt);
  };
  const std::string policyViolation = std::string("\x03\xf0", 2) + "account_mismatch";
  const struct {
    const char* name;
    std::string frames;
    std::optional<ServerClose> close;  // none: the error below
    std::string error;
  } cases[] = {
      {"ping and message, then the close",
       frame(Opcode::kPing, "p") + frame(Opcode::kText, "hello") +
           frame(Opcode::kClose, policyViolation),
       ServerClose{1008, "account_mismatch"}, ""},
      {"a close without a code", frame(Opcode::kClose, ""), ServerClose{}, ""},
      {"a close of one byte", frame(Opcode::kClose, "x"), std::nullopt,
       "websocket: close frame with a one-byte payload"},
      {"no close frame", "", std::nullopt,
       "the server closed the connection without a close frame"},
  };
  for (const auto& c : cases) {
    const std::string answer = upgradeAnswer() + c.frames;
    for (const std::size_t pieceSize : {answer.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      ScriptedUpgradeServer server(answer, answer.size(), pieceSize);
      auto connection = dial(server.url(), testOptions(5s));
      ASSERT_TRUE(connection.ok()) << connection.error().message;
      const Result<std::optional<ServerClose>> heard = connection.value()->awaitServerClose(10s);
      if (c.close) {
        ASSERT_TRUE(heard.ok()) << heard.error().message;
        ASSERT_TRUE(heard.value().has_value());
        EXPECT_EQ(heard.value()->code, c.close->code);
        EXPECT_EQ(heard.value()->reason, c.close->reason);
      } else {
        ASSERT_FALSE(heard.ok());
        EXPECT_EQ(heard.error().message, c.error);
      }
    }
  }
}

// A server whose answer ends its lines in bare LFs is understood, whole or byte by byte.
TEST(WebSocketDialFailLoop, AnAnswerWithBareLineFeedsIsAccepted) {
  std::string answer = upgradeAnswer();
  for (std::size_t at = answer.find("\r\n"); at != std::string::npos; at = answer.find("\r\n")) {
    answer.erase(at, 1);
  }
  for (const std::size_t pieceSize : {answer.size(), std::size_t{1}}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    ScriptedUpgradeServer server(answer, answer.size(), pieceSize);
    auto connection = dial(server.url(), testOptions(5s));
    ASSERT_TRUE(connection.ok()) << connection.error().message;
  }
}

// A head is read up to 64 KiB: a valid answer just below fits, one that goes on past it without
// ending is refused, whole or in pieces.
TEST(WebSocketDialFailLoop, HeadOverTheSizeLimit) {
  const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  std::string below;
  while (below.size() + line.size() < 60 * 1024) below += line;
  std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
  while (endless.size() < 70 * 1024) endless += line;
  for (const std::size_t pieceSize : {std::size_t{100000}, std::size_t{1000}}) {
    SCOPED_TRACE(pieceSize);
    {
      const std::string answer = upgradeAnswer(below);
      ScriptedUpgradeServer server(answer, answer.size(), pieceSize);
      auto connection = dial(server.url(), testOptions(5s));
      EXPECT_TRUE(connection.ok()) << connection.error().message;
    }
    {
      ScriptedUpgradeServer server(endless, endless.size(), pieceSize);
      auto connection = dial(server.url(), testOptions(5s));
      ASSERT_FALSE(connection.ok());
      EXPECT_EQ(connection.error().message, "websocket: bad handshake");
      EXPECT_EQ(connection.error().kind, ErrorKind::kTooLarge);
    }
  }
}

// The random source fails at its first, second, ... draw: the key of the upgrade, then the
// masking key of each frame. The draw that fails reports the source's error, and nothing is sent
// that needed it.
TEST(WebSocketDialFailLoop, RandomSourceFailsAtEveryDraw) {
  for (int failAt = 0; failAt < 4; ++failAt) {
    SCOPED_TRACE("draw " + std::to_string(failAt) + " fails");
    FakeWebSocketServer server;
    TestDial options = testOptions();
    const RandomSource counting = countingRandom();
    options.world.random = [counting, draws = std::make_shared<int>(0),
                            failAt](std::span<std::uint8_t> buffer) -> Status {
      if ((*draws)++ == failAt) return Error{"no randomness", ErrorKind::kOther};
      return counting(buffer);
    };
    auto connection = dial(server.url(), options);
    if (failAt == 0) {
      ASSERT_FALSE(connection.ok());
      EXPECT_EQ(connection.error().message, "no randomness");
      EXPECT_FALSE(server.waitForRequest(200ms).has_value());
      continue;
    }
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    std::vector<std::string> sent;
    for (int message = 1; message <= 3; ++message) {
      const Status written = connection.value()->writeText(fmt::format("m{}", message));
      if (message == failAt) {
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message, "no randomness");
        break;
      }
      ASSERT_TRUE(written.ok()) << written.error().message;
      sent.push_back(fmt::format("m{}", message));
    }
    for (const std::string& message : sent) EXPECT_EQ(server.waitForMessage(5s), message);
    connection.value()->close();
    ASSERT_TRUE(server.waitForClientClose(5s).has_value());
    EXPECT_EQ(server.frameError(), "");
  }
}

}  // namespace
}  // namespace nimbrel
