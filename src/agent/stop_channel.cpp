/*
 * Turns a relative wait into a deadline on the channel's own clock.
 */
#include "agent/stop_channel.h"

namespace nimbrel {

bool waitOrStop(const StopChannel& stop, std::chrono::steady_clock::duration duration) {
  return stop.waitUntil(StopChannel::Clock::now() + duration);
}

}  // namespace nimbrel
