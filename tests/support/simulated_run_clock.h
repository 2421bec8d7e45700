#pragma once

#include <chrono>

#include "agent/run_clock.h"

namespace nimbrel::testing {

// A steady clock that moves only when told: a wait that the stop does not end jumps to its
// deadline at once, and `advance` stands for work that takes time. For one thread.
class SimulatedRunClock {
 public:
  using TimePoint = RunClock::TimePoint;

  // The run's clock, reading and moving this one; it must not outlive it.
  RunClock runClock();
  TimePoint now() const { return now_; }
  void advance(std::chrono::steady_clock::duration duration) { now_ += duration; }

 private:
  TimePoint now_{};
};

}  // namespace nimbrel::testing
