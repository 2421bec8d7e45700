#pragma once

#include <chrono>

namespace nimbrel {

// A fixed-rate ticker's schedule: ticks fall due at start + k * period. A tick that falls due
// while its taker is busy is held, but only one: the others that fall due meanwhile are dropped,
// so a slow report is followed at once by one more and the rhythm then resumes on the grid.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, Clock::duration period);

  // When the next tick is due, seen at `now`: `now` itself when one is held.
  Clock::time_point nextTick(Clock::time_point now) const;
  // Takes the tick that is due at `now`.
  void take(Clock::time_point now);

 private:
  long long ticksDueBy(Clock::time_point now) const;

  Clock::time_point start_;
  Clock::duration period_;
  long long taken_ = 0;  // ticks up to this index are taken or dropped
};

}  // namespace nimbrel
