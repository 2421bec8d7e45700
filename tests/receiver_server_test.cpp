// The receiver in-process on 127.0.0.1: the agent's own WebSocket client and a Beast client on one
// side, the fleet, the API and the counters on the other, time from a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/websocket/websocket_client.h"
#include "receiver/receiver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/outside_world.h"
#include "support/receiver_environment.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace beast = boost::beast;
namespace asio = boost::asio;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

std::string reportJSON(const std::string& account, const std::string& id,
                       const std::string& type = "t3.micro") {
  return encodeReportJSON({id, type, "u1", account, "192.0.2.7", "eu-west-1",
                           "2024-05-01T13:45:07Z", "2024-05-01T13:46:07Z"});
}

// A report of exactly `size` bytes: an extra field pads it.
std::string paddedReportJSON(const std::string& account, const std::string& id, std::size_t size) {
  std::string report = reportJSON(account, id);
  report.insert(1, "\"pad\":\"" + std::string(size - report.size() - 9, 'p') + "\",");
  return report;
}

// One HTTP/1.1 GET (or another method) on a connection of its own: status and body.
std::pair<int, std::string> httpRequest(int port, const std::string& target,
                                        const std::string& method = "GET") {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(10s);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port)));
  beast::http::request<beast::http::empty_body> request(beast::http::string_to_verb(method), target,
                                                        11);
  request.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> response;
  response.skip(method == "HEAD");  // an answer to HEAD has a length but no body
  beast::http::read(stream, buffer, response);
  return {response.get().result_int(), response.get().body()};
}

// Keeps the report lines it is given.
class CapturedLines : public LineOutput {
 public:
  bool write(std::string_view text) override {
    std::lock_guard guard(lock_);
    text_ += text;
    return true;
  }
  void interrupt() override {}
  std::string text() {
    std::lock_guard guard(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

class ReceiverServerTest : public ::testing::Test {
 protected:
  void start(ReceiverOptions options = {}, std::unique_ptr<FleetStore> store = nullptr) {
    options.listen = "127.0.0.1:0";
    options_ = std::move(options);
    ReceiverEnvironment environment = testing::receiverEnvironment();
    environment.clock = [this] { return now_.load(); };
    environment.steadyClock = [this] { return steadyNow_.load(); };
    environment.output = lines_;
    environment.store = std::move(store);
    auto started = Receiver::start(options_, std::move(environment));
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
  }

  Result<std::unique_ptr<WebSocketConnection>> dial() {
    const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
    return dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
  }

  // Sends `message` from a Beast client and reads until the receiver closes: the close code, or
  // 0 if the connection stayed open for a second report that went through.
  int sendAndReadClose(const std::string& message, bool binary = false) {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.handshake("127.0.0.1", options_.path);
    ws.binary(binary);
    beast::error_code failed;
    ws.write(asio::buffer(message), failed);
    if (failed) return -1;
    beast::flat_buffer buffer;
    ws.read(buffer, failed);
    return failed == beast::websocket::error::closed ? ws.reason().code : -2;
  }

  std::string output() { return lines_->text(); }

  // Both clocks move together unless a test steps the wall clock.
  void setTime(std::chrono::seconds sinceStart) {
    now_ = kStart + sinceStart;
    steadyNow_ = SteadyTime() + 1h + sinceStart;
  }

  std::atomic<SystemTime> now_{kStart};
  std::atomic<SteadyTime> steadyNow_{SteadyTime() + 1h};
  ReceiverOptions options_;
  std::shared_ptr<CapturedLines> lines_ = std::make_shared<CapturedLines>();
  // Last, so that it goes first: its threads write to the output until it has stopped.
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverServerTest, KeepsTheAgentsReportsAndServesThemAsJSON) {
  start();
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1")).ok());
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1", "t3.large")).ok());
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a2", "i-<2>")).ok());
  // A report is counted before its line is printed: wait for both.
  const auto lines = [&] {
    const std::string printed = output();
    return std::count(printed.begin(), printed.end(), '\n');
  };
  ASSERT_TRUE(
      eventually([&] { return receiver_->metrics().reportsReceived() == 3 && lines() >= 3; }));
  EXPECT_NE(output().find(" 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(lines(), 3);

  setTime(60s);
  auto [status, body] = httpRequest(receiver_->port(), "/api/instances?account=a1");
  ASSERT_EQ(status, 200) << body;
  const auto instances = nlohmann::json::parse(body);
  ASSERT_EQ(instances["instances"].size(), 1U);
  const auto& first = instances["instances"][0];
  EXPECT_EQ(first["account_id"], "a1");
  EXPECT_EQ(first["instance_id"], "i-1");
  EXPECT_EQ(first["instance_type"], "t3.large");
  EXPECT_EQ(first["region"], "eu-west-1");
  EXPECT_EQ(first["public_ipv4"], "192.0.2.7");
  EXPECT_EQ(first["user_id"], "u1");
  EXPECT_EQ(first["reports"], 2);
  EXPECT_EQ(first["first_seen"], 1'800'000'000);
  EXPECT_EQ(first["last_seen"], 1'800'000'000);
  EXPECT_EQ(first["state"], "reporting");
  EXPECT_TRUE(first["peer"].get<std::string>().starts_with("127.0.0.1:"));

  // Three missed reports make an instance stale, at once for every reader.
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1", "t3.large")).ok());
  ASSERT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 4; }));
  setTime(149s);
  body = httpRequest(receiver_->port(), "/api/instances?state=stale").second;
  const auto stale = nlohmann::json::parse(body);
  ASSERT_EQ(stale["instances"].size(), 1U) << body;
  EXPECT_EQ(stale["instances"][0]["instance_id"], "i-<2>");
  EXPECT_EQ(stale["counts"]["reporting"], 1);
  EXPECT_EQ(stale["counts"]["stale"], 1);
  const auto events = nlohmann::json::parse(httpRequest(receiver_->port(), "/api/events").second);
  ASSERT_EQ(events["events"].size(), 3U);
  EXPECT_EQ(events["events"][0]["kind"], "appeared");
  EXPECT_EQ(events["events"][0]["instance_id"], "i-<2>");
  EXPECT_EQ(events["events"][1]["kind"], "type_changed");
  EXPECT_EQ(events["events"][1]["before"], "t3.micro");

  const struct {
    std::string method;
    std::string target;
    int status;
  } answers[] = {
      {"GET", "/healthz", 200},
      {"HEAD", "/", 200},
      {"GET", "/missing", 404},
      {"POST", "/api/instances", 405},
      {"GET", "/ws", 400},
      {"GET", "/api/instances?state=asleep", 400},
      {"GET", "/api/events?limit=0", 400},
      {"GET", "/metrics", 200},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(httpRequest(receiver_->port(), c.target, c.method).first, c.status);
  }
}

TEST_F(ReceiverServerTest, RefusesWhatIsNotAReportWithACloseCodeAndCountsIt) {
  ReceiverOptions options;
  options.accounts = {"a1"};
  options.maxInstances = 1;
  start(options);
  testing::LogCapture log;
  const struct {
    std::string message;
    bool binary;
    Rejection rejection;
    int closeCode;
  } cases[] = {
      {reportJSON("a1", "i-1"), true, Rejection::kBinary, 1003},
      {"{\"pad\":\"" + std::string(kMaxReportSize, 'p') + "\"}", false, Rejection::kTooLarge, 1009},
      {"not json\n\x1b[2J", false, Rejection::kNotJSON, 1007},
      {"[]", false, Rejection::kNotObject, 1007},
      {R"({"instance_id":"i-1"})", false, Rejection::kMissingField, 1007},
      {reportJSON("a9\n<forged>", "i-1"), false, Rejection::kUnknownAccount, 1008},
      {reportJSON("a1", std::string(129, 'i')), false, Rejection::kFieldTooLong, 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rejectionName(c.rejection));
    EXPECT_EQ(sendAndReadClose(c.message, c.binary), c.closeCode);
    EXPECT_TRUE(eventually([&] { return receiver_->metrics().rejected(c.rejection) == 1; }));
  }
  // Text that is not UTF-8 is refused by the WebSocket layer, and counted all the same.
  EXPECT_EQ(sendAndReadClose("\xc3\x28"), 1007);
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().rejected(Rejection::kNotJSON) == 2; }));
  EXPECT_TRUE(log.waitFor("report refused: unknown_account (a9\\n<forged>)", 5s)) << log.text();
  for (const std::string& line : log.messages()) EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(receiver_->metrics().reportsReceived(), 0U);
  EXPECT_EQ(receiver_->fleet().size(), 0U);
  EXPECT_EQ(output(), "");
  // A good report after all that still goes through.
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1")).ok());
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  // One instance more than -max-instances is refused; the one held stays.
  EXPECT_EQ(sendAndReadClose(reportJSON("a1", "i-2")), 1008);
  EXPECT_TRUE(log.waitFor("report refused: fleet_full (-max-instances 1)", 5s)) << log.text();
  EXPECT_EQ(receiver_->metrics().rejected(Rejection::kFleetFull), 1U);
  EXPECT_EQ(receiver_->fleet().size(), 1U);
}

TEST_F(ReceiverServerTest, HalfOpenConnectionsDoNotHoldUpTheOthers) {
  ReceiverOptions options;
  options.idleTimeout = 1s;
  start(options);
  // A crowd that opened connections and sent part of a request head, or nothing.
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = testing::connectToLoopback(receiver_->port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      ASSERT_EQ(send(fd, "GET /ws HTTP/1.1\r\nHost:", 23, MSG_NOSIGNAL), 23);
    }
    idle.push_back(fd);
  }
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1")).ok());
  EXPECT_TRUE(eventually([&] { return receiver_->fleet().size() == 1; }));
  // Each is closed after the handshake deadline, and the count of open connections falls back.
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().connectionsOpen() <= 1; }));
  for (const int fd : idle) close(fd);
}

TEST_F(ReceiverServerTest, ServesWSSAndHTTPSWithACertificate) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  ReceiverOptions options;
  options.certificateFile = tls.certificateFile;
  options.keyFile = tls.keyFile;
  start(options);
  EXPECT_TRUE(receiver_->webSocketURL().starts_with("wss://127.0.0.1:"));
  EXPECT_TRUE(receiver_->pageURL().starts_with("https://127.0.0.1:"));
  const OutsideWorld world =
      testing::outsideWorldWith(testing::environmentOf({{"SSL_CERT_FILE", tls.caFile}}));
  auto connection = dialWebSocket(
      parseURL("wss://localhost:" + std::to_string(receiver_->port()) + "/ws").value(),
      WebSocketDialLimits{}, world);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1")).ok());
  EXPECT_TRUE(eventually([&] { return receiver_->fleet().size() == 1; }));
  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_ANY_THROW(httpRequest(receiver_->port(), "/healthz"));
}

TEST_F(ReceiverServerTest, ReportsUpToTheLimitArriveWholeOverWSAndWSS) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    ReceiverOptions options;
    if (secure) {
      options.certificateFile = tls.certificateFile;
      options.keyFile = tls.keyFile;
    }
    start(options);
    const OutsideWorld world =
        testing::outsideWorldWith(testing::environmentOf({{"SSL_CERT_FILE", tls.caFile}}));
    const std::string url = std::string(secure ? "wss" : "ws") +
                            "://localhost:" + std::to_string(receiver_->port()) + "/ws";
    auto connection = dialWebSocket(parseURL(url).value(), WebSocketDialLimits{}, world);
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    // Written back to back, so that one read from the socket may hold the end of one report and
    // the start of the next: the first byte of a message is read alone, then the rest.
    const std::string reports[] = {reportJSON("a1", "i-1"),
                                   paddedReportJSON("a1", "i-2", kMaxReportSize),
                                   paddedReportJSON("a1", "i-3", 1537), reportJSON("a1", "i-4")};
    for (const std::string& report : reports)
      ASSERT_TRUE(connection.value()->writeText(report).ok());
    EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 4; }));
    EXPECT_EQ(receiver_->fleet().size(), 4U);
    EXPECT_EQ(receiver_->metrics().rejected(Rejection::kTooLarge), 0U);
  }
}

// A store that fails while `failing` is set and keeps what it is given otherwise.
class FlakyStore : public FleetStore {
 public:
  explicit FlakyStore(std::atomic<bool>& failing) : failing_(failing) {}
  Result<FleetSnapshot> load(const FleetSettings&) override { return FleetSnapshot{}; }
  Status commit(const FleetChanges& changes) override {
    if (failing_) return Error{"fleet.db: database or disk is full", ErrorKind::kOther};
    written += changes.upserts.size();
    return {};
  }
  std::size_t written = 0;

 private:
  std::atomic<bool>& failing_;
};

TEST_F(ReceiverServerTest, KeepsServingFromMemoryWhileTheStoreFails) {
  std::atomic<bool> failing{true};
  auto store = std::make_unique<FlakyStore>(failing);
  FlakyStore& kept = *store;
  start({}, std::move(store));
  testing::LogCapture log;
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("a1", "i-1")).ok());
  ASSERT_TRUE(eventually([&] { return receiver_->fleet().size() == 1; }));
  EXPECT_FALSE(receiver_->commitNow());
  EXPECT_FALSE(receiver_->commitNow());
  EXPECT_GE(receiver_->metrics().storeErrors(), 2U);
  EXPECT_EQ(httpRequest(receiver_->port(), "/healthz").first, 200);
  EXPECT_NE(httpRequest(receiver_->port(), "/api/instances").second.find("i-1"), std::string::npos);
  failing = false;
  EXPECT_TRUE(receiver_->commitNow());
  EXPECT_EQ(kept.written, 1U);
  EXPECT_GE(receiver_->metrics().storeCommits(), 1U);
  // The failure was logged once, and the recovery too.
  std::size_t failures = 0;
  for (const std::string& line : log.messages()) {
    failures += line.find("store: fleet.db: database or disk is full") != std::string::npos;
  }
  EXPECT_EQ(failures, 1U) << log.text();
  EXPECT_TRUE(log.waitFor("store: written again", 1s));
}

}  // namespace
}  // namespace nimbrel::receiver
