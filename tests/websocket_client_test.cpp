#include "platform/websocket_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.h"
#include "support/fake_websocket_server.h"
#include "support/loopback_listener.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using testing::FakeWebSocketServer;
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

WebSocketDialOptions testOptions(std::chrono::milliseconds timeout = 10s) {
  WebSocketDialOptions options;
  options.handshakeTimeout = timeout;
  options.environment = testing::environmentOf({});
  options.random = countingRandom();
  return options;
}

Result<std::unique_ptr<WebSocketConnection>> dial(const std::string& text,
                                                  const WebSocketDialOptions& options) {
  Result<URL> url = parseURL(text);
  if (!url.ok()) return url.error();
  return dialWebSocket(url.value(), options);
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
  const std::pair<Behaviour, std::string> cases[] = {
      {Behaviour::kWrongAcceptValue, "websocket: bad handshake"},
      {Behaviour::kStatus200, "websocket: bad handshake"},
      {Behaviour::kForceDeflateWithoutClientParameter,
       "websocket: invalid compression negotiation"},
      {Behaviour::kSilent, "handshake timed out"},
  };
  for (const auto& [behaviour, expected] : cases) {
    SCOPED_TRACE(expected);
    FakeWebSocketServer server(behaviour);
    auto connection = dial(server.url(), testOptions(300ms));
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, expected);
  }
}

// A proxy on 127.0.0.1 that answers the first request with `answer` and then waits for the
// client to go.
class OneAnswerProxy {
 public:
  explicit OneAnswerProxy(std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) break;
        head.append(buffer, static_cast<std::size_t>(received));
      }
      (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      close(fd);
    });
  }
  ~OneAnswerProxy() {
    shutdown(listener_, SHUT_RDWR);  // ends an accept that is still waiting
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  OneAnswerProxy(const OneAnswerProxy&) = delete;
  OneAnswerProxy& operator=(const OneAnswerProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The proxy's reason phrase becomes the error, and so reaches the log: it is escaped.
TEST(WebSocketClientTest, EscapesTheReasonPhraseOfARefusingProxy) {
  OneAnswerProxy proxy("HTTP/1.1 403 Go away\x1b[2J\rforged\xff\r\nContent-Length: 0\r\n\r\n");
  WebSocketDialOptions options = testOptions();
  options.environment = [url = proxy.url()](std::string_view name) {
    return name == "HTTP_PROXY" ? url : std::string();
  };
  auto connection = dial("ws://192.0.2.1/ws", options);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().message, R"(Go away\x1b[2J\rforged\xff)");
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
  }
}

// A listener whose backlog is full and that never accepts: further connection attempts hang, so the
// budget runs out inside libcurl's connect.
TEST(WebSocketClientTest, TimesOutWhileConnecting) {
  const testing::LoopbackListener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) fillers.push_back(testing::connectToLoopback(listener.port(), true));
  auto connection = dial("ws://" + listener.address() + "/ws", testOptions(300ms));
  ASSERT_FALSE(connection.ok());
  std::printf("connect time-out: %s\n", connection.error().message.c_str());
  EXPECT_TRUE(connection.error().message.starts_with("Connection timed out after "));
  for (int fd : fillers) close(fd);
}

TEST(WebSocketClientTest, ReportsARefusedConnection) {
  const int port = testing::freeLoopbackPort();
  auto connection = dial("ws://127.0.0.1:" + std::to_string(port) + "/ws", testOptions());
  ASSERT_FALSE(connection.ok());
  std::printf("refused: %s\n", connection.error().message.c_str());
  EXPECT_NE(connection.error().message.find("Couldn't connect to server"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
