#include "agent/tick_schedule.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using Clock = TickSchedule::Clock;
using std::chrono::seconds;

TEST(TickSchedule, TicksAtAFixedRateFromTheStart) {
  const Clock::time_point start{};
  TickSchedule ticks(start, seconds(30));
  EXPECT_EQ(ticks.nextTick(start + seconds(1)), start + seconds(30));
  // A report that took 2 s does not shift the grid.
  ticks.take(start + seconds(30));
  EXPECT_EQ(ticks.nextTick(start + seconds(32)), start + seconds(60));
}

TEST(TickSchedule, HoldsAtMostOneOverdueTick) {
  const Clock::time_point start{};
  TickSchedule ticks(start, seconds(30));
  ticks.take(start + seconds(30));
  // The report started at 30 s took until 125 s: ticks fell due at 60, 90 and 120 s. One is held
  // and taken at once; the others are dropped and the next is due on the grid at 150 s.
  EXPECT_EQ(ticks.nextTick(start + seconds(125)), start + seconds(125));
  ticks.take(start + seconds(125));
  EXPECT_EQ(ticks.nextTick(start + seconds(126)), start + seconds(150));
}

TEST(TickSchedule, ASlowFirstReportIsFollowedAtOnce) {
  const Clock::time_point start{};
  TickSchedule ticks(start, seconds(30));
  EXPECT_EQ(ticks.nextTick(start + seconds(31)), start + seconds(31));
  ticks.take(start + seconds(31));
  EXPECT_EQ(ticks.nextTick(start + seconds(40)), start + seconds(60));
}

}  // namespace
}  // namespace nimbrel
