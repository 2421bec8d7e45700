#include "agent/stop_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/run_clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(StopChannel, IsTestedWithoutBlockingAndClosedOnce) {
  StopChannel stop;
  EXPECT_FALSE(stop.isClosed());
  EXPECT_FALSE(waitOrStop(processRunClock(), stop, 1ms));  // the time ran out
  stop.close();
  stop.close();
  EXPECT_TRUE(stop.isClosed());
  EXPECT_TRUE(waitOrStop(processRunClock(), stop, 0ms));
}

TEST(StopChannel, WakesAWaiterWhenClosedFromAnotherThread) {
  StopChannel stop;
  std::thread closer([&] { stop.close(); });
  // The deadline is only a bound: the close ends the wait.
  EXPECT_TRUE(waitOrStop(processRunClock(), stop, 60s));
  closer.join();
}

}  // namespace
}  // namespace nimbrel
