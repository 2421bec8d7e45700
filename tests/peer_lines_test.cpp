// The lines a peer can cause (failed handshakes, refused openings, silent connections, refused
// messages): at most ten a second, the rest counted on the next line logged.

#include "receiver/net/peer_lines.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

TEST(PeerLinesTest, TenLinesASecondAndTheCountOfTheRest) {
  SteadyTime now{};
  PeerLines lines([&] { return now; });
  testing::LogCapture log;
  for (int i = 0; i < 25; ++i) lines.log("peer " + std::to_string(i) + ": TLS: wrong version");
  now += 999ms;
  lines.log("still the same second");
  now += 1ms;
  lines.log("the next second");
  const std::vector<std::string> logged = log.messages();
  ASSERT_EQ(logged.size(), 11U);
  EXPECT_EQ(logged[0], "peer 0: TLS: wrong version");
  EXPECT_EQ(logged[9], "peer 9: TLS: wrong version");
  EXPECT_EQ(logged[10],
            "the next second (16 more lines of peers left out before: at most 10 a second are "
            "logged)");
}

}  // namespace
}  // namespace nimbrel::receiver
