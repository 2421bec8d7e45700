// The receiver under the pressure one client can put on it: slow readers holding every answer, an
// answer that takes long to build, report lines nobody reads, a stop in the middle of it all, and
// running out of descriptors. In-process where the fault shows there, as a process where it takes
// the process (its standard output, its signals, its descriptor limit).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <thread>

#include "net/websocket/websocket_client.h"
#include "receiver/receiver.h"
#include "support/child_process.h"
#include "support/http_get.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/outside_world.h"
#include "support/receiver_environment.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::httpGet;
namespace asio = boost::asio;
namespace beast = boost::beast;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A report of instance `id`; `padding`, when given, rides in a field of its own (the report's own
// fields are bounded) to make a long printed line.
std::string reportJSON(const std::string& id, const std::string& padding = "") {
  std::string json = encodeReportJSON(
      {id, "t3.micro", "u1", "a1", "192.0.2.7", "eu-west-1", "2024-05-01T13:45:07Z", ""});
  if (padding.empty()) return json;
  json.pop_back();
  return json + ",\"padding\":\"" + padding + "\"}";
}

// A client that asks for `target` and never reads: its receive buffer as small as the kernel
// allows, so that the answer stays on the receiver's side. -1 on failure.
int slowReader(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int smallest = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first line the peer sends on `fd` (without its line end), or "" when none came within
// `timeout`; "closed" when the peer closed first.
std::string firstLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  while (received.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return received.empty() ? "closed" : received;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received.substr(0, received.find("\r\n"));
}

std::size_t occurrences(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (std::size_t at = text.find(wanted); at != std::string::npos;
       at = text.find(wanted, at + 1)) {
    ++count;
  }
  return count;
}

class ServingTest : public ::testing::Test {
 protected:
  // The test's outside world, its wall clock standing at kStart.
  static ReceiverEnvironment atStart() {
    ReceiverEnvironment environment = testing::receiverEnvironment();
    environment.clock = [] { return kStart; };
    return environment;
  }

  void start(ReceiverOptions options = {}, ReceiverEnvironment environment = atStart()) {
    options.listen = "127.0.0.1:0";
    auto started = Receiver::start(options, std::move(environment));
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
    port_ = receiver_->port();
  }

  static ReceiverOptions quiet() {
    ReceiverOptions options;
    options.quiet = true;
    return options;
  }

  // Instances put straight into the fleet, each with a long user ID: a page of 10,000 of them
  // is over 3 MB.
  void fillFleet(int instances, std::size_t userBytes = 200) {
    const std::string user(userBytes, 'u');
    for (int i = 0; i < instances; ++i) {
      receiver_->fleet().record(
          {"i-" + std::to_string(i), "t3.micro", user, "a1", "192.0.2.7", "eu-west-1", "", ""},
          "127.0.0.1:1", Moment{kStart, std::chrono::steady_clock::now()});
    }
  }

  Result<std::unique_ptr<WebSocketConnection>> dial() {
    const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
    return dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
  }

  int port_ = 0;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ServingTest, SlowReadersOfALargeAnswerLeaveHealthzAndAgentsServed) {
  start(quiet());
  fillFleet(10000);
  std::vector<int> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(slowReader(port_, "/api/instances?limit=10000"));
    ASSERT_GE(readers.back(), 0);
  }
  // Every answer slot is held by a reader that does not read: one more is turned away.
  EXPECT_TRUE(eventually([&] { return httpGet(port_, "/api/instances").first == 503; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(port_, "/healthz").first, 200);
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE(connection.value()->writeText(reportJSON("i-agent")).ok());
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  for (const int fd : readers) close(fd);
}

TEST_F(ServingTest, SlowReadersHoldNoMoreThanTheAnswersBudgetBetweenThem) {
  start(quiet());
  // Pages larger than the kernel takes into a socket's send buffer (4 MiB at most by default), so
  // that an answer nobody reads stays in the receiver.
  fillFleet(2000, 2500);
  const std::string target = "/api/instances?limit=10000";
  const std::size_t pageBytes = httpGet(port_, target).second.size();
  ASSERT_GT(pageBytes, 5U << 20);
  std::vector<int> readers;
  // Fewer readers than answer slots, and more than the budget holds pages.
  for (int i = 0; i < 8; ++i) {
    readers.push_back(slowReader(port_, target));
    ASSERT_GE(readers.back(), 0);
  }
  std::size_t served = 0;
  std::size_t refused = 0;
  for (const int fd : readers) {
    // A deadline for the answer to begin, generous: under ThreadSanitizer on a loaded machine a
    // page of this size takes seconds to build, and the builders take the readers in turn.
    const std::string line = firstLine(fd, 60s);
    if (line == "HTTP/1.1 200 OK") ++served;
    if (line == "HTTP/1.1 503 Service Unavailable") ++refused;
  }
  EXPECT_EQ(served + refused, readers.size());
  EXPECT_GE(served, 1U);
  EXPECT_LE((served - 1) * pageBytes, std::size_t{32} << 20);
  EXPECT_GT(refused, 0U);
  for (const int fd : readers) close(fd);
  // Given back with their connections.
  EXPECT_TRUE(eventually([&] { return httpGet(port_, target).first == 200; }));
}

TEST_F(ServingTest, AnAnswerThatTakesLongLeavesTheNetworkThreadFree) {
  // One network thread, and a clock that holds the first answer to ask for it until released:
  // an answer built on the network thread would hold every other connection with it.
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  ReceiverEnvironment environment = atStart();
  environment.threads = 1;
  environment.sweepPeriod = std::chrono::hours(1);
  environment.clock = [&] {
    bool expected = true;
    if (armed.compare_exchange_strong(expected, false)) {
      held = true;
      while (!released) std::this_thread::yield();
    }
    return kStart;
  };
  start(quiet(), std::move(environment));
  armed = true;
  std::pair<int, std::string> slow;
  std::thread reader([&] { slow = httpGet(port_, "/api/instances", 60s); });
  // The checks in a function of their own: the clock is released however they end.
  const auto whileHeld = [&] {
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    EXPECT_EQ(httpGet(port_, "/healthz").first, 200);
    auto connection = dial();
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    ASSERT_TRUE(connection.value()->writeText(reportJSON("i-1")).ok());
    EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  };
  whileHeld();
  released = true;
  reader.join();
  EXPECT_EQ(slow.first, 200) << slow.second;
}

TEST_F(ServingTest, AStopTellsEveryAgentItIsGoingAwayWhileAnswersAreBuilt) {
  start(quiet());
  fillFleet(10000);
  // Agents waiting for what the receiver says, and a crowd of slow readers of large answers.
  constexpr int kAgents = 3;
  std::atomic<int> connected{0};
  std::vector<int> closeCodes(kAgents, -1);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      asio::io_context io;
      beast::websocket::stream<beast::tcp_stream> ws(io);
      beast::get_lowest_layer(ws).connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
      ws.handshake("127.0.0.1", "/ws");
      ws.write(asio::buffer(reportJSON("i-agent-" + std::to_string(i))));
      ++connected;
      beast::flat_buffer buffer;
      beast::error_code failed;
      ws.read(buffer, failed);
      if (failed == beast::websocket::error::closed) closeCodes[i] = ws.reason().code;
    });
  }
  std::vector<int> readers;
  for (int i = 0; i < 40; ++i) readers.push_back(slowReader(port_, "/metrics"));
  EXPECT_TRUE(eventually(
      [&] { return receiver_->metrics().reportsReceived() == kAgents && connected == kAgents; }));

  receiver_->stop();
  for (std::thread& agent : agents) agent.join();
  for (int i = 0; i < kAgents; ++i) EXPECT_EQ(closeCodes[i], 1001) << "agent " << i;
  for (const int fd : readers) close(fd);
}

TEST_F(ServingTest, ReportLinesNobodyReadsAreDroppedNotWaitedFor) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  ReceiverOptions options;
  options.quiet = false;
  ReceiverEnvironment environment = atStart();
  environment.output = descriptorOutput(pipeEnds[1]);
  testing::LogCapture log;
  start(options, std::move(environment));

  // Far more lines than the pipe and the queue hold.
  constexpr int kReports = 300;
  auto connection = dial();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  for (int i = 0; i < kReports; ++i) {
    ASSERT_TRUE(connection.value()
                    ->writeText(reportJSON("i-" + std::to_string(i), std::string(8000, 'u')))
                    .ok());
  }
  ASSERT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == kReports; }));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportLinesDropped() > 0; }));
  EXPECT_EQ(httpGet(port_, "/healthz").first, 200);
  const auto [status, metrics] = httpGet(port_, "/metrics");
  EXPECT_NE(metrics.find("nimbrel_report_lines_dropped_total "), std::string::npos) << metrics;
  auto another = dial();
  ASSERT_TRUE(another.ok()) << another.error().message;
  ASSERT_TRUE(another.value()->writeText(reportJSON("i-late")).ok());
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == kReports + 1; }));
  EXPECT_EQ(occurrences(log.text(), "lines are dropped until it does"), 1U) << log.text();

  // Read again, the output takes what waited, and the episode ends with its count.
  fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  std::string lines;
  const auto readAll = [&] {
    char chunk[65536];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
      lines.append(chunk, static_cast<std::size_t>(n));
    }
  };
  const std::string ended = "the output keeps up again; " +
                            std::to_string(receiver_->metrics().reportLinesDropped()) +
                            " lines dropped";
  EXPECT_TRUE(eventually([&] {
    readAll();
    return log.text().find(ended) != std::string::npos;
  })) << log.text();
  receiver_->stop();
  readAll();
  EXPECT_EQ(occurrences(lines, "\n") + receiver_->metrics().reportLinesDropped(),
            static_cast<std::size_t>(kReports + 1));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(ServingProcessTest, AStandardOutputNobodyReadsHoldsUpNeitherServingNorTheStop) {
  testing::TemporaryDirectory directory;
  const std::string fifo = directory.path() + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading, and never read.
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int port = testing::freeLoopbackPort();
  testing::ChildProcess receiver({"/bin/sh", "-c", "exec \"$0\" -listen \"$1\" > \"$2\"",
                                  NIMBREL_RECEIVER_BINARY, "127.0.0.1:" + std::to_string(port),
                                  fifo});
  ASSERT_TRUE(receiver.waitForErrors("listening on ws://", 10s)) << receiver.errors();

  const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
  auto connection =
      dialWebSocket(parseURL("ws://127.0.0.1:" + std::to_string(port) + "/ws").value(),
                    WebSocketDialLimits{}, world);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(connection.value()
                    ->writeText(reportJSON("i-" + std::to_string(i), std::string(8000, 'u')))
                    .ok());
  }
  EXPECT_TRUE(receiver.waitForErrors("lines are dropped until it does", 20s)) << receiver.errors();
  EXPECT_EQ(httpGet(port, "/healthz").first, 200);
  std::string metrics;
  EXPECT_TRUE(eventually([&] {
    metrics = httpGet(port, "/metrics").second;
    return metrics.find("nimbrel_reports_received_total 300\n") != std::string::npos;
  })) << metrics;
  EXPECT_EQ(metrics.find("nimbrel_report_lines_dropped_total 0\n"), std::string::npos);

  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(20s), 0) << receiver.errors();
  close(held);
}

// Standard error a pipe nobody reads (a stalled journal, `2>&1 | something-slow`): thousands of
// clients whose TLS handshakes fail, each a line, hold up neither /healthz nor the stop.
TEST(ServingProcessTest, AStandardErrorNobodyReadsHoldsUpNeitherServingNorTheStop) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const std::string fifo = directory.path() + "/errors";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The smallest pipe there is: a few dozen lines fill it.
  fcntl(held, F_SETPIPE_SZ, 4096);
  const int port = testing::freeLoopbackPort();
  const std::string script = R"(exec "$0" -quiet -listen "$1" -cert "$2" -key "$3" 2> "$4")";
  testing::ChildProcess receiver({"/bin/sh", "-c", script, NIMBREL_RECEIVER_BINARY,
                                  "127.0.0.1:" + std::to_string(port), tls.certificateFile,
                                  tls.keyFile, fifo});
  // Its first lines are read, then nothing more.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (said.find("fleet page on") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable{held, POLLIN, 0};
    poll(&readable, 1, 100);
    char chunk[4096];
    const ssize_t n = read(held, chunk, sizeof chunk);
    if (n > 0) said.append(chunk, static_cast<std::size_t>(n));
  }
  ASSERT_NE(said.find("fleet page on"), std::string::npos) << said;

  const std::string notTLS = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3000; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(client, notTLS.data(), notTLS.size()), static_cast<ssize_t>(notTLS.size()));
    // The receiver's answer (an alert) or its close ends the handshake it tried.
    pollfd answered{client, POLLIN, 0};
    const int ready = poll(&answered, 1, 10000);
    close(client);
    ASSERT_EQ(ready, 1) << "client " << i << " got no answer in 10 s";
  }
  const std::string healthz = testing::runToEnd(
      {"/usr/bin/curl", "-sS", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
       tls.caFile, "https://localhost:" + std::to_string(port) + "/healthz"});
  EXPECT_EQ(healthz, "200");
  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(10s), 0);
  close(held);
}

TEST(ServingProcessTest, OutOfDescriptorsClientsAreRefusedAndTheLogStaysShort) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks a type it has not seen through a pipe of its own: in a
  // process out of descriptors it finds none and reports a sound object as "invalid vptr".
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const int port = testing::freeLoopbackPort();
  testing::ChildProcess receiver({"/usr/bin/prlimit", "--nofile=48:48", NIMBREL_RECEIVER_BINARY,
                                  "-listen", "127.0.0.1:" + std::to_string(port), "-quiet"});
  ASSERT_TRUE(receiver.waitForErrors(
      "warning: the descriptor limit (48) is under -max-connections (20000)", 10s))
      << receiver.errors();

  // Clients that stay connected until the receiver has no descriptor left; each one beyond gets
  // a 503 at once rather than waiting in the queue.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> served;
  int refused = 0;
  for (int i = 0; i < 100 && refused < 5; ++i) {
    const int fd = testing::connectToLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // A deadline for the answer to begin, generous: under ThreadSanitizer on a loaded machine a
    // page of this size takes seconds to build, and the builders take the readers in turn.
    const std::string line = firstLine(fd, 60s);
    ASSERT_NE(line, "") << "connection " << i << " got no answer";
    if (line == "HTTP/1.1 200 OK") {
      served.push_back(fd);
      continue;
    }
    EXPECT_EQ(line, "HTTP/1.1 503 Service Unavailable") << "connection " << i;
    ++refused;
    close(fd);
  }
  EXPECT_EQ(refused, 5);
  EXPECT_GT(served.size(), 10U);

  for (const int fd : served) close(fd);
  EXPECT_TRUE(eventually([&] { return httpGet(port, "/healthz").first == 200; }));
  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(20s), 0) << receiver.errors();
  // Counted once the receiver has ended, when all it wrote has been read.
  EXPECT_EQ(occurrences(receiver.errors(), "accept: too many open files"), 1U) << receiver.errors();
}

}  // namespace
}  // namespace nimbrel::receiver
