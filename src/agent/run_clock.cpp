#include "agent/run_clock.h"

namespace nimbrel {

RunClock processRunClock() {
  return {
      .now = systemSteadyClock(),
      .waitUntil = [](const StopChannel& stop,
                      RunClock::TimePoint deadline) { return stop.waitUntil(deadline); },
  };
}

bool waitOrStop(const RunClock& clock, const StopChannel& stop,
                std::chrono::steady_clock::duration duration) {
  return clock.waitUntil(stop, clock.now() + duration);
}

}  // namespace nimbrel
