// The receiver's WebSocket session run in-process over Beast's test stream: an agent scripted as
// the bytes it sends, and every operation of the session's stream made to fail in turn.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket/websocket_frame.h"
#include "receiver/net/websocket_session_impl.h"
#include "support/log_capture.h"
#include "support/simulated_clock.h"

namespace nimbrel::receiver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using TestStream = beast::test::stream;
using namespace std::chrono_literals;

const std::string kReport =
    R"({"instance_id":"i-0abc","instance_type":"t3.micro","user_id":"u1","account_id":"a1",)"
    R"("ipv4":"192.0.2.7","region":"eu-west-1","launch_time":"2024-05-01T13:45:07Z",)"
    R"("report_time":"2024-05-01T13:46:07Z"})";

// Far more operations than any scenario below takes: a loop that gets there never completed.
constexpr std::size_t kMaxSteps = 64;

std::string clientFrame(Opcode opcode, std::string payload) {
  return encodeFrame({true, false, opcode, std::move(payload)}, MaskingKey{1, 2, 3, 4});
}

std::string closeFrame(std::uint16_t code) {
  return clientFrame(Opcode::kClose,
                     {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
}

// The opening the HTTP session hands over, already read.
Request opening() {
  Request request{http::verb::get, "/ws", 11};
  request.set(http::field::host, "receiver.test");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  return request;
}

// What the session wrote back: whether it answered the opening, and the code of its close frame.
struct Answered {
  bool switched = false;
  std::optional<std::uint16_t> closeCode;
};

Answered read(const std::string& bytes) {
  Answered answered;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answered;
  answered.switched = bytes.starts_with("HTTP/1.1 101 ");
  // The only frame a server sends here is its close, unmasked and short.
  const std::string frame = bytes.substr(headEnd + 4);
  if (frame.size() >= 4 && static_cast<unsigned char>(frame[0]) == 0x88) {
    answered.closeCode = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[2]) << 8 |
                                                    static_cast<unsigned char>(frame[3]));
  }
  return answered;
}

class WebSocketSessionTest : public ::testing::Test {
 protected:
  struct Run {
    // The session met the failure it was given, or stopped one operation short of it: a probe of
    // the countdown after the run cannot tell these apart, so the loop goes one step further.
    bool mayHaveFailed = false;
    bool ended = false;  // it ended by itself, nothing left to run
    std::uint64_t reportsTaken = 0;
    Answered answered;
  };

  // Runs one session against an agent that sends `sent` (and then ends its side of the
  // connection when `hangUp`), with the session's `failAt`th operation failing.
  Run run(const std::string& sent, bool hangUp, std::size_t failAt) {
    const testing::LogCapture log;  // the session's lines, kept out of the test's output
    boost::asio::io_context context;
    beast::test::fail_count failures(failAt);
    TestStream server(context, failures);
    TestStream agent(context);
    server.connect(agent);
    server.append(sent);
    if (hangUp) server.close_remote();
    const std::uint64_t received = metrics_.reportsReceived();
    startWebSocketSession(std::move(server), opening(),
                          std::make_shared<ConnectionTicket>(metrics_, "peer"), shared_, nullptr,
                          std::weak_ptr<TLSSetup>());
    // Nothing here waits on the clock: a session that does not end by itself is a fault.
    context.run_for(10s);
    Run result;
    result.ended = context.stopped();
    result.reportsTaken = metrics_.reportsReceived() - received;
    result.answered = read(std::string(agent.str()));
    beast::error_code probe;
    result.mayHaveFailed = failures.fail(probe);
    return result;
  }

  // Reruns the session with its Nth operation failing, N = 0, 1, 2, ..., until it runs through
  // without a failure; after each run the session must have ended, closed its connection and left
  // the open sessions. Returns the last run, the one without a failure.
  Run runFailingEachStep(const std::string& sent, bool hangUp) {
    for (std::size_t failAt = 0; failAt < kMaxSteps; ++failAt) {
      SCOPED_TRACE("operation " + std::to_string(failAt) + " failing");
      const Run ran = run(sent, hangUp, failAt);
      EXPECT_TRUE(ran.ended);
      EXPECT_EQ(metrics_.connectionsOpen(), 0);
      EXPECT_TRUE(shared_.agents.list().empty());
      EXPECT_LE(ran.reportsTaken, 1U);
      if (!ran.mayHaveFailed) {
        // Failures were reached: the opening's answer, a read, a write at least.
        EXPECT_GE(failAt, 3U);
        return ran;
      }
    }
    ADD_FAILURE() << "the session never ran through without a failure";
    return {};
  }

  testing::SimulatedClock clock_;
  ReceiverOptions options_;
  Fleet fleet_{FleetSettings{}};
  Metrics metrics_;
  ReceiverContext receiver_{
      {options_, fleet_, metrics_, clock_.wallClock(), clock_.steadyClock()}, nullptr, false};
  ServerShared shared_{receiver_, nullptr};
};

TEST_F(WebSocketSessionTest, TakesAReportAndAnswersTheAgentsClose) {
  const Run ran =
      runFailingEachStep(clientFrame(Opcode::kText, kReport) + closeFrame(1000), /*hangUp=*/false);
  EXPECT_TRUE(ran.answered.switched);
  EXPECT_EQ(ran.answered.closeCode, 1000);
  EXPECT_EQ(ran.reportsTaken, 1U);
  EXPECT_EQ(fleet_.list(receiver_.now()).size(), 1U);
}

TEST_F(WebSocketSessionTest, TakesAReportFromAnAgentThatGoesWithoutClosing) {
  const Run ran = runFailingEachStep(clientFrame(Opcode::kText, kReport), /*hangUp=*/true);
  EXPECT_TRUE(ran.answered.switched);
  EXPECT_EQ(ran.answered.closeCode, std::nullopt);
  EXPECT_EQ(ran.reportsTaken, 1U);
  EXPECT_EQ(fleet_.list(receiver_.now()).size(), 1U);
}

// What is not a report is counted by its reason and the connection closed with its code; the
// agent's answering close ends the closing handshake.
TEST_F(WebSocketSessionTest, ClosesAfterWhatIsNotAReport) {
  const struct {
    const char* name;
    std::string sent;
    Rejection rejection;
  } cases[] = {
      {"binary", clientFrame(Opcode::kBinary, "abc"), Rejection::kBinary},
      {"not JSON", clientFrame(Opcode::kText, "{"), Rejection::kNotJSON},
      {"no report", clientFrame(Opcode::kText, "{}"), Rejection::kMissingField},
      // Failed by Beast itself, with the close codes it sends.
      {"text not UTF-8", clientFrame(Opcode::kText, "\xff"), Rejection::kNotJSON},
      {"too large", clientFrame(Opcode::kText, std::string(kMaxReportSize + 1, ' ')),
       Rejection::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = metrics_.rejected(c.rejection);
    const Run ran = runFailingEachStep(c.sent + closeFrame(closeCodeOf(c.rejection)), false);
    EXPECT_TRUE(ran.answered.switched);
    EXPECT_EQ(ran.answered.closeCode, closeCodeOf(c.rejection));
    EXPECT_GT(metrics_.rejected(c.rejection), before);
    EXPECT_EQ(ran.reportsTaken, 0U);
  }
  EXPECT_TRUE(fleet_.list(receiver_.now()).empty());
}

}  // namespace
}  // namespace nimbrel::receiver
