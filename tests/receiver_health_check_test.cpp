// nimbrel-receiver -health-check, as a container's health check runs it against a receiver in the
// same container: 0 for a 200 from /healthz, 1 with the reason otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// One receiver serves plain HTTP and the other TLS. Each case then runs the same binary again as a
// short-lived checker, judged by its exit status and what it writes to standard error.
TEST(ReceiverHealthCheck, ZeroForTheReceiversHealthzAndOneWithTheReasonOtherwise) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const int plainPort = testing::freeLoopbackPort();
  const int securePort = testing::freeLoopbackPort();
  // No receiver is started on this port, so the check that goes to it finds its connection
  // refused.
  const int closedPort = testing::freeLoopbackPort();
  ChildProcess plain(
      {NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(plainPort), "-quiet"});
  ChildProcess secure({NIMBREL_RECEIVER_BINARY, "-listen",
                       "127.0.0.1:" + std::to_string(securePort), "-quiet", "-cert",
                       tls.certificateFile, "-key", tls.keyFile});
  // Both receivers must be up before the first check: one still starting would refuse the
  // connection, and a case that expects 0 would get 1.
  ASSERT_TRUE(plain.waitForErrors("fleet page on", 10s)) << plain.errors();
  ASSERT_TRUE(secure.waitForErrors("fleet page on", 10s)) << secure.errors();
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plainPort);
  struct Case {
    std::string url;
    int status;
    std::string said;  // on standard error, empty for nothing
  };
  // The https case expects 0 although the check's command line carries only the URL and no CA
  // file. In the 404 case the receiver answers, which is not enough for a 0.
  const std::vector<Case> cases = {
      {plainBase + "/healthz", 0, ""},
      {"https://localhost:" + std::to_string(securePort) + "/healthz", 0, ""},
      {plainBase + "/no-such-page", 1,
       "health check of " + plainBase + "/no-such-page: answered 404\n"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/healthz", 1, "Connection refused"},
      {"ftp://127.0.0.1/healthz", 1, "not an http:// or https:// URL with a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ChildProcess check({NIMBREL_RECEIVER_BINARY, "-health-check", c.url});
    EXPECT_EQ(check.wait(10s), std::optional<int>(c.status));
    // Success must leave standard error empty; a failure need only have the reason somewhere in
    // it.
    if (c.said.empty()) {
      EXPECT_EQ(check.errors(), "");
    } else {
      EXPECT_NE(check.errors().find(c.said), std::string::npos) << check.errors();
    }
  }
  // Both are signalled before either is waited for, so they stop side by side.
  plain.signal(SIGTERM);
  secure.signal(SIGTERM);
  EXPECT_EQ(plain.wait(10s), 0);
  EXPECT_EQ(secure.wait(10s), 0);
}

}  // namespace
}  // namespace nimbrel::receiver
