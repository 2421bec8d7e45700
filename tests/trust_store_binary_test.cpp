// The trust anchors as a real process meets them, in the test's own loopback-only namespace: a
// FIFO named like an anchor must never hold up a wss dial.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/fake_metadata_server.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// SSL_CERT_DIR holds a FIFO under the test CA's hash name (no writer ever opens it), alone or
// before the CA itself as the next link of the same hash. nimbrel-check must finish within its
// own limits: the FIFO counts as absent, and the CA behind it still serves.
TEST(TrustStoreBinary, AFifoNamedLikeAnAnchorIsSkippedNotWaitedFor) {
  testing::TemporaryDirectory directory;
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const std::string hashName = std::filesystem::directory_iterator(tls.caDirectory)
                                   ->path()
                                   .filename()
                                   .replace_extension()
                                   .string();
  const int port = testing::freeLoopbackPort();
  const auto server = testing::startPrintServer("127.0.0.1", port, &tls);
  ASSERT_TRUE(server->waitForOutput("listening\n", 20s)) << server->errors();
  testing::FakeMetadataServer metadata;

  const struct {
    std::string name;
    bool caBehindTheFifo;
    std::string outcome;
  } cases[] = {
      {"only a FIFO", false, R"("step":"server","outcome":"fail")"},
      {"a FIFO, then the CA", true, R"("step":"server","outcome":"ok")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string anchors = directory.path() + "/anchors-" + (c.caBehindTheFifo ? "1" : "0");
    std::filesystem::create_directory(anchors);
    ASSERT_EQ(mkfifo((anchors + "/" + hashName + ".0").c_str(), 0600), 0);
    if (c.caBehindTheFifo) std::filesystem::copy_file(tls.caFile, anchors + "/" + hashName + ".1");

    testing::ChildProcess check(
        {NIMBREL_CHECK_BINARY, "-json", "-timeout", "3", "-url",
         "wss://localhost:" + std::to_string(port) + "/", "-uid", "u", "-aid", "a"},
        {{"SSL_CERT_DIR", anchors},
         {"SSL_CERT_FILE", ""},
         {"HTTP_PROXY", metadata.proxyURL()},
         {"http_proxy", ""},
         {"NO_PROXY", ""},
         {"no_proxy", ""},
         {"BASE_URL", ""},
         {"WS_URL", ""}});
    ASSERT_TRUE(check.wait(30s).has_value()) << "nimbrel-check still waits on the FIFO";
    EXPECT_NE(check.output().find(c.outcome), std::string::npos) << check.output();
    EXPECT_NE(check.output().find(R"("trust_store":"SSL_CERT_DIR )" + anchors), std::string::npos)
        << check.output();
  }
}

}  // namespace
}  // namespace nimbrel
