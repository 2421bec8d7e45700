#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"
#include "base/timestamp.h"

namespace nimbrel::testing {

// The wall and steady clocks of base/clock.h that move only when told, together: `advance` stands
// for time passing. Safe to read from every thread of a receiver while the test moves it.
class SimulatedClock {
 public:
  explicit SimulatedClock(SystemTime wall = SystemTime(std::chrono::seconds(1'800'000'000)))
      : wall_(wall.time_since_epoch().count()) {}

  // Clocks reading this one; they must not outlive it.
  WallClock wallClock() {
    return [this] { return SystemTime(SystemTime::duration(wall_.load())); };
  }
  SteadyClock steadyClock() {
    return [this] { return SteadyTime(SteadyTime::duration(steady_.load())); };
  }
  void advance(std::chrono::nanoseconds duration) {
    wall_ += std::chrono::duration_cast<SystemTime::duration>(duration).count();
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(duration).count();
  }

 private:
  std::atomic<SystemTime::rep> wall_;
  std::atomic<SteadyTime::rep> steady_{0};
};

}  // namespace nimbrel::testing
