#pragma once

#include "base/clock.h"
#include "receiver/config/receiver_options.h"
#include "receiver/fleet/fleet.h"
#include "receiver/fleet/metrics.h"
#include "receiver/fleet/moment.h"
#include "receiver/fleet/state_samples.h"

namespace nimbrel::receiver {

// What every part that serves reads: the settings, the fleet, the counters, the clocks.
struct ReceiverState {
  const ReceiverOptions& options;
  Fleet& fleet;
  Metrics& metrics;
  WallClock clock;
  SteadyClock steadyClock;
  const StateSamples* samples = nullptr;  // the counts sampled for the chart; none in some tests

  Moment now() const { return {clock(), steadyClock()}; }
};

}  // namespace nimbrel::receiver
