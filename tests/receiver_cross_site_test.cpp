// The receiver in-process against what a web page can make a browser send: a WebSocket opening
// from another site, a read under a re-pointed name. Agents and the receiver's own names still get
// through.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/websocket/websocket_client.h"
#include "receiver/receiver.h"
#include "receiver/web/request_guard.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/outside_world.h"
#include "support/receiver_environment.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const std::string kReport = encodeReportJSON(
    {"i-1", "t3.micro", "u1", "a1", "192.0.2.7", "eu-west-1", "2024-05-01T13:45:07Z", "now"});

class ReceiverCrossSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReceiverOptions options;
    options.listen = "127.0.0.1:0";
    options.allowedHosts = {"fleet.example.com"};
    options.quiet = true;
    ReceiverEnvironment environment = testing::receiverEnvironment();
    environment.machineName = "receiver-1";
    auto started = Receiver::start(options, std::move(environment));
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
  }

  asio::ip::tcp::endpoint endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), receiver_->port()};
  }

  // A request for `target` with this Host and, when not empty, this Origin: the status.
  int request(const std::string& target, const std::string& host, const std::string& origin = "",
              bool upgrade = false) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(10s);
    stream.connect(endpoint());
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, host);
    if (!origin.empty()) request.set(http::field::origin, origin);
    if (upgrade) {
      // A WebSocket opening as a browser makes it.
      request.set(http::field::connection, "Upgrade");
      request.set(http::field::upgrade, "websocket");
      request.set(http::field::sec_websocket_version, "13");
      request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> response;
    http::read_header(stream, buffer, response);
    return response.get().result_int();
  }

  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverCrossSiteTest, AWebPageOfAnotherSiteCannotReport) {
  const std::string host = "127.0.0.1:" + std::to_string(receiver_->port());
  EXPECT_EQ(request("/ws", host, "https://evil.example", true), 403);
  EXPECT_EQ(request("/ws", host, "null", true), 403);
  // Nor one of the receiver's own origin: its page opens no WebSocket.
  EXPECT_EQ(request("/ws", host, "http://" + host, true), 403);
  EXPECT_EQ(receiver_->fleet().size(), 0U);
  // An agent sends no Origin, and is heard.
  const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
  auto agent =
      dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  ASSERT_TRUE(agent.value()->writeText(kReport).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (receiver_->metrics().reportsReceived() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(receiver_->metrics().reportsReceived(), 1U);
  EXPECT_EQ(receiver_->fleet().size(), 1U);
}

TEST_F(ReceiverCrossSiteTest, AReadUnderAnotherNameIsMisdirected) {
  const std::string port = ":" + std::to_string(receiver_->port());
  for (const std::string target : {"/api/instances", "/api/events", "/metrics", "/", "/healthz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(target, "rebind.evil.example" + port), 421);
    EXPECT_EQ(request(target, "127.0.0.1" + port), 200);
    EXPECT_EQ(request(target, "localhost" + port), 200);
    EXPECT_EQ(request(target, "fleet.example.com"), 200);
    EXPECT_EQ(request(target, "Receiver-1" + port), 200);
  }
}

// On a wildcard address the receiver cannot know the names it is reached by: it says which it
// answers to, once, at start.
TEST(ReceiverWildcardTest, WarnsOnceWhichNamesItAnswersTo) {
  testing::ChildProcess receiver({NIMBREL_RECEIVER_BINARY, "-listen", "0.0.0.0:0", "-quiet"});
  ASSERT_TRUE(receiver.waitForErrors("fleet page on", 10s)) << receiver.errors();
  const std::string warning =
      "listening on every address: the page, API and metrics answer to IP addresses, localhost, " +
      hostName(localHostName()).value_or("?") + " only; name others with -allowed-hosts\n";
  const std::string errors = receiver.errors();
  EXPECT_NE(errors.find(warning), std::string::npos) << errors;
  EXPECT_EQ(errors.find(warning), errors.rfind(warning));
  testing::ChildProcess named({NIMBREL_RECEIVER_BINARY, "-listen", "0.0.0.0:0", "-quiet",
                               "-allowed-hosts", "fleet.example.com"});
  ASSERT_TRUE(named.waitForErrors("fleet page on", 10s)) << named.errors();
  EXPECT_EQ(named.errors().find("listening on every address"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::receiver
