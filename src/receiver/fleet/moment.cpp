/*
 * Supplies a callable that reads std::chrono::steady_clock anew on each call.
 */
#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

SteadyClock systemSteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace nimbrel::receiver
