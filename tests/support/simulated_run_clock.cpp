#include "support/simulated_run_clock.h"

#include <algorithm>

namespace nimbrel::testing {

RunClock SimulatedRunClock::runClock() {
  return {
      .now = [this] { return now_; },
      .waitUntil =
          [this](const StopChannel& stop, TimePoint deadline) {
            // Nothing else runs while the run waits, so a stop not given by now never comes.
            if (stop.isClosed()) return true;
            now_ = std::max(now_, deadline);
            return false;
          },
  };
}

}  // namespace nimbrel::testing
