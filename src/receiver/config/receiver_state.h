#pragma once

#include "base/clock.h"
#include "receiver/config/receiver_options.h"
#include "receiver/fleet/fleet.h"
#include "receiver/fleet/metrics.h"
#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

// What every part that serves reads: the settings, the fleet, the counters, the clocks.
struct ReceiverState {
  const ReceiverOptions& options;
  Fleet& fleet;
  Metrics& metrics;
  WallClock clock;
  SteadyClock steadyClock;

  Moment now() const { return {clock(), steadyClock()}; }
};

}  // namespace nimbrel::receiver
