/*
 * Computes due times from whole tick counts, so lateness does not add up.
 */
#include "agent/tick_schedule.h"

#include <algorithm>

namespace nimbrel {

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period) {}

long long TickSchedule::ticksDueBy(Clock::time_point now) const {
  if (now < start_) return 0;
  return (now - start_) / period_;
}

TickSchedule::Clock::time_point TickSchedule::nextTick(Clock::time_point now) const {
  if (ticksDueBy(now) > taken_) return now;
  return start_ + (taken_ + 1) * period_;
}

void TickSchedule::take(Clock::time_point now) {
  // With a 30 s period and taken_ at 0, taking at 95 s sets it to 3; the next tick is at 120 s.
  taken_ = std::max(taken_ + 1, ticksDueBy(now));
}

}  // namespace nimbrel
