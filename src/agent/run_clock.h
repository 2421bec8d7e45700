#pragma once

#include <chrono>
#include <functional>

#include "agent/stop_channel.h"
#include "base/clock.h"

namespace nimbrel {

// The run's steady time: what it reads and how it waits. Every wait of the run (the start-up
// delay, the pause between attempts, the wait for the next report) goes through `waitUntil`, so a
// test's clock jumps to the deadline at once while the process's sleeps until it or the stop.
struct RunClock {
  using TimePoint = SteadyTime;

  SteadyClock now;
  // Waits until `deadline` or the stop, whichever comes first; true when the stop came first.
  std::function<bool(const StopChannel& stop, TimePoint deadline)> waitUntil;
};

// The process's steady clock; its waits are the stop's own, so a stop ends one at once.
RunClock processRunClock();

// Waits for `duration` on `clock` or for the stop, whichever comes first; true when the stop came
// first.
bool waitOrStop(const RunClock& clock, const StopChannel& stop,
                std::chrono::steady_clock::duration duration);

}  // namespace nimbrel
